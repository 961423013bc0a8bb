#!/usr/bin/env bash
# Builds the release flavour with benchmarks and prints every benchmark's figures.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLR_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)"
for b in build/bench/bench/*/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
for s in bench/*/run.sh; do
  [ -f "$s" ] || continue
  echo "== $s"
  LR_BUILD_DIR="$top/build/bench" bash "$s"
done
