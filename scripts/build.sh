#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh release   g++, RelWithDebInfo, into build/release
#   scripts/build.sh asan      clang, AddressSanitizer + UndefinedBehaviorSanitizer, into build/asan
#   scripts/build.sh tsan      clang, ThreadSanitizer, into build/tsan
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
case "$flavour" in
  release) args=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++) ;;
  asan) args=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
              -DOSTREVIA_SANITIZE=address -DOSTREVIA_BUILD_BENCH=OFF) ;;
  tsan) args=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
              -DOSTREVIA_SANITIZE=thread -DOSTREVIA_BUILD_BENCH=OFF) ;;
  *) echo "build.sh: unknown flavour '$flavour' (release, asan, tsan)" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${args[@]}" >/dev/null
cmake --build "build/$flavour"
