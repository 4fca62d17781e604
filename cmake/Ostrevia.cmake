# Shared build settings and the helpers every folder uses.

# g++ also warns about designated initializers that leave members to their defaults, which is
# how we name the options of a call.
add_compile_options(-Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wno-missing-field-initializers>)

if(OSTREVIA_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
elseif(OSTREVIA_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
elseif(NOT OSTREVIA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "OSTREVIA_SANITIZE must be empty, 'address' or 'thread'")
endif()

# ostrevia_library(NAME FOLDER DEPS...): one static library per subsystem folder,
# built from every .cpp below it. The repository root is the include root, so a
# header is included as "folder/header.h".
function(ostrevia_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER _sources EXCLUDE REGEX "/(main|[a-z_]+_main)\\.cpp$")
  set(_has_cpp FALSE)
  foreach(_s IN LISTS _sources)
    if(_s MATCHES "\\.cpp$")
      set(_has_cpp TRUE)
    endif()
  endforeach()
  if(_has_cpp)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# ostrevia_layer(SUBSYSTEM LAYER [ON LAYER...] [DEPS TARGET...]): the subfolder LAYER of the
# subsystem folder SUBSYSTEM as the library ostrevia_SUBSYSTEM_LAYER. A layer stands on the
# layers it names after ON and on what they stand on; an include of any other subfolder of the
# subsystem is refused when the build is configured, so that includes inside a subsystem point
# one way. DEPS are further targets (other subsystems) the layer links to.
function(ostrevia_layer subsystem layer)
  cmake_parse_arguments(ARG "" "" "ON;DEPS" ${ARGN})
  set(_allowed ${layer})
  set(_targets)
  foreach(_on IN LISTS ARG_ON)
    get_property(_below GLOBAL PROPERTY OSTREVIA_LAYERS_${subsystem}_${_on})
    if(NOT _below)
      message(FATAL_ERROR "${subsystem}/${layer} stands on ${subsystem}/${_on}, which is not "
                          "declared yet: declare the layers from the bottom up")
    endif()
    list(APPEND _allowed ${_on} ${_below})
    list(APPEND _targets ostrevia_${subsystem}_${_on})
  endforeach()
  list(REMOVE_DUPLICATES _allowed)
  set_property(GLOBAL PROPERTY OSTREVIA_LAYERS_${subsystem}_${layer} ${_allowed})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${layer}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${layer}/*.h)
  foreach(_source IN LISTS _sources)
    file(STRINGS ${_source} _includes REGEX "^#include \"${subsystem}/")
    foreach(_include IN LISTS _includes)
      string(REGEX REPLACE "^#include \"${subsystem}/([a-z_]+)/.*" "\\1" _used "${_include}")
      if(NOT _used IN_LIST _allowed)
        message(FATAL_ERROR "${_source}: ${subsystem}/${layer} may not include "
                            "${subsystem}/${_used}; it stands on: ${_allowed}")
      endif()
    endforeach()
  endforeach()
  set(_target ostrevia_${subsystem}_${layer})
  set(_cpp ${_sources})
  list(FILTER _cpp INCLUDE REGEX "\\.cpp$")
  if(_cpp)
    add_library(${_target} STATIC ${_sources})
    target_include_directories(${_target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${_target} PUBLIC ${_targets} ${ARG_DEPS} Threads::Threads)
  else()
    # A layer of headers only.
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${_target} INTERFACE ${_targets} ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# ostrevia_tests(NAME DEPS...): one GoogleTest executable from every *_test.cpp
# in the current folder and below, each test registered with CTest.
function(ostrevia_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Test code is compiled without optimisation or debug information: it halves the build of
  # the suites (the code under test keeps the flavour's flags), which is most of a CI run.
  target_compile_options(${name} PRIVATE -O0 -g0)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "OSTREVIA_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/data")
endfunction()

# Fuzz builds instrument every library for libFuzzer's coverage, not only the fuzz targets.
if(OSTREVIA_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
