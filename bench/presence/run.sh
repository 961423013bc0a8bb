#!/usr/bin/env bash
# Presence latency on the simulated mesh (presence.topo): rounds of a wireless join, a roam
# between bands, a leave; a wired join on a direct port and behind the switch, a cable pulled
# on the direct port, a device vanishing behind the switch; an extender's wireless join, a roam
# between the extenders and a leave.  For each, the time from the simulator's action to the
# "lanroster.client" event that "ubus listen" prints on the node that holds the client, and on
# the main AP for the extenders' clients: p50 and p99, with the daemons' event-driven view
# ("lanroster.presence.realtime" 1) and the same rounds with the cycle-only view (0), beside
# the targets.  Each phase starts at a random moment of the 15 s check period.  A daemon that
# does not know the option serves today's view both times.  Printed, never asserted.
#
# A round takes 40-65 s per view (a minute and more under load), nearly all of it waiting (the random starts, the
# cycle-only view's cycles, the silent departure's grace and bridge ageing), so the rounds are
# shared out among several independent meshes run side by side (shard.sh), and their actions
# and events merged into one table.  Beside it: the shard count and the machine's load, since
# the meshes load it.
#
#   BENCH_ROUNDS=N         rounds per view (default 50; with BENCH_QUICK=1 only when given,
#                          and without random starts)
#   BENCH_SHARDS=N         meshes side by side (default 5; never more than the rounds)
#   BENCH_QUIET_SECONDS=S  one more mesh beside them: S seconds of a quiet LAN with the
#                          event-driven view, its events and cycles counted (default 600;
#                          0 in quick mode, and 0 leaves it out)
#   BENCH_PREFIX=P         the meshes' name stem (default lq), so that two runs can share a machine
#   BENCH_KEEP=DIR         the meshes' actions, events and logs are copied to DIR at the end
#                          (otherwise they go with the run's work folder)
# Mesh n has the prefix <P><n>- and the state folder /run/lanroster-sim-presence-<P><n> (the
# quiet one the next number after the shards'), at most ten in all.  Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
export LR_BUILD_DIR=${BENCH_BUILD_DIR:-$top/build/bench}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench presence: skipped, needs root"
  exit 0
fi
command -v python3 >/dev/null || { echo "bench presence: python3 missing" >&2; exit 1; }
quick=0
[ "${BENCH_QUICK:-0}" = 0 ] || quick=1
# A round takes minutes; CI's quick pass leaves it to the e2e scenarios, which drive the same
# simulator commands (sim_e2e_cli), unless rounds are asked for.
if [ "$quick" = 1 ] && [ -z "${BENCH_ROUNDS:-}" ]; then
  echo "bench presence: skipped in quick mode (BENCH_ROUNDS=1 runs one round)"
  exit 0
fi
rounds=${BENCH_ROUNDS:-50}
shards=${BENCH_SHARDS:-5}
quiet_s=${BENCH_QUIET_SECONDS:-$([ "$quick" = 1 ] && echo 0 || echo 600)}
[[ $rounds =~ ^[1-9][0-9]{0,3}$ ]] || { echo "bench presence: BENCH_ROUNDS wants 1..9999" >&2; exit 2; }
[[ $shards =~ ^([1-9]|10)$ ]] || { echo "bench presence: BENCH_SHARDS wants 1..10" >&2; exit 2; }
[[ $quiet_s =~ ^(0|[1-9][0-9]{0,4})$ ]] || { echo "bench presence: BENCH_QUIET_SECONDS wants 0..99999" >&2; exit 2; }
[ "$shards" -le "$rounds" ] || shards=$rounds
meshes=$shards
[ "$quiet_s" = 0 ] || meshes=$((shards + 1))
[ "$meshes" -le 10 ] || { echo "bench presence: at most 10 meshes (${pbase}0- to ${pbase}9-): fewer BENCH_SHARDS beside the quiet one" >&2; exit 2; }

work=$(mktemp -d -t lr-bench-presence.XXXXXX)
pbase=${BENCH_PREFIX:-lq}
[[ $pbase =~ ^[a-z][a-z0-9]{0,3}$ ]] || { echo "bench presence: BENCH_PREFIX wants 1-4 letters or digits, a letter first" >&2; exit 2; }
prefix_of() { echo "$pbase$1-"; }
state_of() { echo "/run/lanroster-sim-presence-$pbase$1"; }
# Each mesh runs as a job of its own (its own process group): ended as a group, then taken down.
set -m
pids=()
sampler=
cleanup() {
  local i
  trap - INT TERM
  # A Ctrl-C under bench.sh takes its tee with it: a message must not end the clean-up.
  trap '' PIPE
  [ -z "$sampler" ] || kill -- "-$sampler" 2>/dev/null || true
  for i in "${!pids[@]}"; do kill -TERM -- "-${pids[$i]}" 2>/dev/null || true; done
  for i in "${!pids[@]}"; do wait "${pids[$i]}" 2>/dev/null || true; done
  for ((i = 0; i < meshes; i++)); do
    LRS_PREFIX=$(prefix_of "$i") LRS_STATE_DIR=$(state_of "$i") "$top/sim/sim" down >/dev/null 2>&1 ||
      echo "bench presence: sim down of $(prefix_of "$i") failed" >&2
  done
  if [ -n "${BENCH_KEEP:-}" ]; then
    mkdir -p "$BENCH_KEEP" && cp -a "$work/." "$BENCH_KEEP/" ||
      echo "bench presence: could not keep the work folder in $BENCH_KEEP" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start() { # <mesh> <job> <amount>
  local d=$work/$1
  mkdir -p "$d"
  LRS_PREFIX=$(prefix_of "$1") LRS_STATE_DIR=$(state_of "$1") BENCH_QUICK=$quick \
    bash "$here/shard.sh" "$2" "$d" "$3" >"$d/log" 2>&1 &
  pids[$1]=$!
}
# The machine's 1-minute load average every 10 s while the meshes run.
(while :; do cut -d' ' -f1 /proc/loadavg; sleep 10; done) >"$work/load" &
sampler=$!
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
t0=$(date +%s)
for ((i = 0; i < shards; i++)); do
  start "$i" rounds $((rounds / shards + (i < rounds % shards ? 1 : 0)))
done
[ "$quiet_s" = 0 ] || start "$shards" quiet "$quiet_s"
echo "presence: $rounds round(s) per view on $shards mesh(es) side by side$([ "$quiet_s" = 0 ] || echo ", and $quiet_s s of a quiet LAN on one more")"

failed=()
for ((i = 0; i < meshes; i++)); do
  rc=0
  wait "${pids[$i]}" || rc=$?
  unset "pids[$i]"
  grep -h "^$(prefix_of "$i") " "$work/$i/log" || true
  if [ "$rc" -ne 0 ]; then
    failed+=("$i")
    echo "bench presence: mesh $(prefix_of "$i") failed (exit $rc); the last lines of its log:"
    tail -n 15 "$work/$i/log" | sed 's/^/    /'
  fi
done
wall=$(($(date +%s) - t0))
kill -- "-$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
sampler=

echo
rounds_dirs=()
for ((i = 0; i < shards; i++)); do rounds_dirs+=("$work/$i"); done
python3 "$here/latency.py" report "$here/targets.txt" "${rounds_dirs[@]}"
[ "$quiet_s" = 0 ] || python3 "$here/latency.py" quiet "$work/$shards" "$quiet_s"
load=$(python3 -c 'import sys
v = [float(x) for x in open(sys.argv[1]).read().split()]
print("mean %.1f, max %.1f" % (sum(v) / len(v), max(v)) if v else "-")' "$work/load")
echo "NOTE|presence|$shards mesh(es) of rounds side by side$([ "$quiet_s" = 0 ] || echo " and one quiet"), $(nproc) CPUs; load average at the start $load_start, over the run (1 min, every 10 s) $load; wall time $wall s"
echo "NOTE|presence|the event-driven view asks lanroster.presence.realtime 1 and leave_after 20 s; a daemon without the option serves the cycle-only view in both columns"
if [ "${#failed[@]}" -ne 0 ]; then
  echo "NOTE|presence|FAILED: mesh(es) $(for i in "${failed[@]}"; do printf '%s ' "$(prefix_of "$i")"; done)- their finished rounds are in the table, the rest is missing"
  exit 1
fi
