#!/usr/bin/env bash
# Builds the release flavour with benchmarks and prints every benchmark's figures, then one
# table of the figures beside their floors (measured in the same run) and their targets.  Each
# folder of bench/ is run by its own run.sh when it has one (such benchmarks need arguments,
# e.g. a broker to talk to); otherwise every executable its build folder holds is run as it is.
#
#   BENCH_QUICK=1   a few iterations of each benchmark and no size breakdown: CI runs it so
#                   that every benchmark keeps working.  Nothing is asserted about any figure.
#   BENCH_ONLY=dir  only bench/<dir> (e.g. BENCH_ONLY=check)
# Needs root for the benchmarks that make a network namespace; without it they say "skipped".
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh
dir=${BENCH_BUILD_DIR:-$top/build/bench}
quick=${BENCH_QUICK:-0}
[ "$quick" = 0 ] && quick=
# The programs are measured as the router runs them: the C++ run-time linked in.
cmake -S . -B "$dir" -G Ninja -DLR_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DLR_TESTS=OFF \
  -DLR_STATIC_RUNTIME="${LR_BENCH_STATIC_RUNTIME:-ON}" >/dev/null
cmake --build "$dir" -j "${LR_JOBS:-$(nproc)}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
extra=()
[ -n "$quick" ] && extra=(--benchmark_min_time=0.01s)
status=0
ran=0
for src in bench/*/; do
  name=$(basename "$src")
  [ -n "${BENCH_ONLY:-}" ] && [ "$name" != "$BENCH_ONLY" ] && continue
  if [ -f "$src/run.sh" ]; then
    echo "== $src""run.sh"
    LR_BUILD_DIR="$dir" BENCH_BUILD_DIR="$dir" BENCH_QUICK="${quick:-0}" \
      bash "$src/run.sh" "${extra[@]}" 2>&1 | tee -a "$log" || status=1
    ran=$((ran + 1))
    continue
  fi
  for b in "$dir/bench/$name"/*; do
    [ -f "$b" ] && [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    # A benchmark's stderr carries the product's own console lines (a failed driver request
    # per interface and cycle, ...): counted, not shown.
    errs=$(mktemp)
    BENCH_QUICK="${quick:-0}" "$b" 2>"$errs" | tee -a "$log" || status=1
    if [ -s "$errs" ]; then
      echo "   ($(wc -l <"$errs") console lines of the product on stderr, first: $(head -1 "$errs"))"
    fi
    rm -f "$errs"
    ran=$((ran + 1))
  done
done
if [ "$ran" -eq 0 ]; then
  echo "bench.sh: no benchmark was built" >&2
  exit 1
fi

# Stripped sizes of the programs as they go on the router (this tree is -Os, unused sections
# dropped, stripped), beside their targets; the full run adds the per-library breakdown.
kib() { echo $((($(stat -c %s "$1") + 1023) / 1024)); }
# One program: lanroster_arping and cloudpush are links to it.
[ -f "$dir/src/lanroster" ] &&
  echo "FIGURE|size: lanroster (all three programs) stripped|$(kib "$dir/src/lanroster") KiB|-|<= 400 KiB" >>"$log"
if [ -z "$quick" ] && [ -z "${BENCH_ONLY:-}" ]; then
  echo "== scripts/size-report.sh"
  bash scripts/size-report.sh || status=1
fi

echo
echo "== figures (value | floor measured in this run | target)"
awk -F'|' '
  $1 == "FIGURE" { printf "  %-58s %14s   floor %-12s target %s\n", $2, $3, $4, $5 }
  $1 == "NOTE"   { printf "      %s: %s\n", $2, $3 }' "$log"
[ -n "$quick" ] && echo "  (BENCH_QUICK: a few iterations each; the figures are not meaningful)"
exit $status
