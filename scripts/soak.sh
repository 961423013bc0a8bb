#!/usr/bin/env bash
# soak.sh [debug|asan] [cycles] [seed]: the main AP's soak test at full length (10,000 check
# cycles by default; CTest runs it with a few hundred).  In the asan build the leak check runs
# when it ends.  Prints RSS, descriptors and heap at cycles 1, 1,000, ... and the last.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-debug}
bash "$top/scripts/build.sh" "$kind"
dir=$top/build/$kind
export LR_SOURCE_DIR=$top LR_BINARY_DIR=$dir
export LR_SOAK_CYCLES=${2:-10000} LR_SOAK_SEED=${3:-17}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$dir/tests/soak/main_ap/soak_main_ap"
