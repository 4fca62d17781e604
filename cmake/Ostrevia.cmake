# Shared build settings and the helpers every folder uses.

add_compile_options(-Wall -Wextra)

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
