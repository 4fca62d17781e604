#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh release [TARGET...]  g++, RelWithDebInfo, into build/release
#   scripts/build.sh asan [TARGET...]     clang, AddressSanitizer + UndefinedBehaviorSanitizer, with
#                                         the libFuzzer targets, into build/asan
#   scripts/build.sh tsan [TARGET...]     clang, ThreadSanitizer, into build/tsan
# Without targets every target of the flavour is built.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
# The sanitizer flavours build at -O1 with line tables only: the sanitizers' own advice, enough
# for symbolised reports, and about a tenth less compile time than -O2 -g.
sanitizer_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG"
                 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG")
case "$flavour" in
  release) args=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++) ;;
  asan) args=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "${sanitizer_flags[@]}"
              -DOSTREVIA_SANITIZE=address -DOSTREVIA_BUILD_BENCH=OFF -DOSTREVIA_BUILD_FUZZ=ON) ;;
  tsan) args=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "${sanitizer_flags[@]}"
              -DOSTREVIA_SANITIZE=thread -DOSTREVIA_BUILD_BENCH=OFF -DOSTREVIA_BUILD_APP=OFF) ;;
  *) echo "build.sh: unknown flavour '$flavour' (release, asan, tsan)" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${args[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "build/$flavour" --target "$@"
else
  cmake --build "build/$flavour"
fi
