#!/usr/bin/env bash
# Bus benchmark: invoke round trips per second (1 and 8 callers, small reply and a 512-client
# get_myself list) and the broker's RSS with 200 idle clients.  Builds a release tree first.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=${BENCH_BUILD_DIR:-$top/build/bench-bus}
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLR_TESTS=OFF >/dev/null
cmake --build "$dir" --target bench_bus ubusd >/dev/null
exec "$dir/bench/bus/bench_bus" --ubusd "$dir/tools/ubusd/ubusd" --benchmark_min_time=1 "$@"
