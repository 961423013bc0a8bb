#!/usr/bin/env bash
# Builds the release flavour with benchmarks and prints every benchmark's figures.  Each folder
# of bench/ is run by its own run.sh when it has one (such benchmarks need arguments, e.g. a
# broker to talk to); otherwise every executable its build folder holds is run as it is.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh
dir=$top/build/bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLR_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"
status=0
ran=0
for src in bench/*/; do
  name=$(basename "$src")
  if [ -f "$src/run.sh" ]; then
    echo "== $src""run.sh"
    LR_BUILD_DIR="$dir" BENCH_BUILD_DIR="$dir" bash "$src/run.sh" || status=1
    ran=$((ran + 1))
    continue
  fi
  for b in "$dir/bench/$name"/*; do
    [ -f "$b" ] && [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" || status=1
    ran=$((ran + 1))
  done
done
if [ "$ran" -eq 0 ]; then
  echo "bench.sh: no benchmark was built" >&2
  exit 1
fi
exit $status
