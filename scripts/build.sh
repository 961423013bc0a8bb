#!/usr/bin/env bash
# build.sh <kind>: configures and builds one flavour into build/<kind>.
#   debug    the normal developer build (default)
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer
#   fuzz     clang with libFuzzer targets
#   release  -Os, unused sections dropped and stripped: what goes on a router
# Installs the packages the build needs first (scripts/deps.sh).  LR_JOBS caps the parallel jobs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-debug}
bash "$top/scripts/deps.sh"
dir="$top/build/$kind"
case "$kind" in
  debug)   args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DLR_SANITIZE=ON -DLR_BENCH=OFF) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=Debug -DLR_FUZZ=ON -DLR_BENCH=OFF
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  release) args=(-DCMAKE_BUILD_TYPE=Release -DLR_TESTS=OFF) ;;
  *) echo "build.sh: unknown kind '$kind'" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" -G Ninja -DLR_WERROR=ON "${args[@]}" >/dev/null
cmake --build "$dir" -j "${LR_JOBS:-$(nproc)}"
