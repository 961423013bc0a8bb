#!/usr/bin/env bash
# Bus benchmark: invoke round trips per second (1 and 8 callers, small reply and a 512-client
# get_myself list), the broker's RSS with 200 idle clients, its own CPU per forwarded call
# (user and system time over --calls N calls, 20000 by default, a tenth of that for the large
# reply) and the client library's time per reply on bursts of 10, 100 and 1,000 queued replies.
# Builds a release tree first; further arguments go to the benchmark (a quick run:
# --calls 200 --benchmark_min_time=0.01).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=${BENCH_BUILD_DIR:-$top/build/bench-bus}
cmake -S "$top" -B "$dir" -G Ninja -DLR_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DLR_TESTS=OFF >/dev/null
cmake --build "$dir" --target bench_bus ubusd >/dev/null
exec "$dir/bench/bus/bench_bus" --ubusd "$dir/tools/ubusd/ubusd" --benchmark_min_time=1 "$@"
