#!/usr/bin/env bash
# campaign.sh <build dir> <executions> <seconds> <target>...
#   Fuzzes each named target in turn (one process, one core) until it has run <executions>
#   inputs or <seconds> have passed, starting from its committed corpus.  New inputs collect in
#   <build dir>/fuzz-campaign/<target>/new and crashes in .../artifacts, never in the source tree;
#   'campaign.sh --merge' folds them back.  Prints "<target> <executions> <date>" per run and
#   appends the same line to <build dir>/fuzz-campaign/runs.txt.  Run several at once for more
#   cores, and point TMPDIR at a tmpfs: the targets that read files write one per input.
#
# campaign.sh --merge <build dir> <max files> <target>...
#   Merges the inputs a campaign found into each target's committed corpus, keeping only those
#   that add coverage (a greedy set cover, so few are added), and fails when a corpus passes
#   <max files>.  With MERGE_MAX_BYTES set, larger inputs are not considered: most targets reach
#   the same coverage with small inputs, and the corpus stays small.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

target_bin() { # <build dir> <target name, e.g. lease_file>
  local bin="$1/tests/fuzz/$2/fuzz_$2"
  [ -x "$bin" ] || { echo "campaign.sh: no fuzzer $bin (bash scripts/build.sh fuzz)" >&2; exit 2; }
  echo "$bin"
}

if [ "${1:-}" = "--merge" ]; then
  build=$2 cap=$3
  shift 3
  for t in "$@"; do
    bin=$(target_bin "$build" "$t")
    corpus="$top/tests/fuzz/$t/corpus"
    found="$build/fuzz-campaign/$t/new"
    [ -d "$found" ] || continue
    if [ -n "${MERGE_MAX_BYTES:-}" ]; then
      small=$(mktemp -d)
      find "$found" -type f -size -"$((MERGE_MAX_BYTES + 1))"c -exec cp {} "$small"/ \;
      found=$small
    fi
    "$bin" -set_cover_merge=1 -timeout=10 -rss_limit_mb=2048 "$corpus" "$found" >/dev/null 2>&1
    [ -z "${MERGE_MAX_BYTES:-}" ] || rm -rf "$found"
    n=$(find "$corpus" -type f | wc -l)
    echo "$t corpus $n files, $(cat "$corpus"/* | wc -c) bytes"
    [ "$n" -le "$cap" ] || { echo "campaign.sh: $t corpus over $cap files" >&2; exit 1; }
  done
  exit 0
fi

build=$1 runs=$2 secs=$3
shift 3
for t in "$@"; do
  bin=$(target_bin "$build" "$t")
  work="$build/fuzz-campaign/$t"
  mkdir -p "$work/new" "$work/artifacts"
  log="$work/run-$(date -u +%Y%m%dT%H%M%S)-$$.log"
  rc=0
  "$bin" -runs="$runs" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/new" "$top/tests/fuzz/$t/corpus" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # A run stopped from outside prints no totals: its last progress line is a lower bound.
  [ -n "$execs" ] || execs=$(grep -a -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  line="$t ${execs:-0} $(date -u +%Y-%m-%d) rc=$rc"
  echo "$line"
  echo "$line" >>"$build/fuzz-campaign/runs.txt"
done
