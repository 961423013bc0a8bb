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
#   BENCH_ROUNDS=N  rounds per view (default 50; with BENCH_QUICK=1 only when given, and without
#                   random starts)
# A prefix and state folder of its own (lry-, /run/lanroster-sim-presence).  Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
export LR_BUILD_DIR=${BENCH_BUILD_DIR:-$top/build/bench}
export LRS_PREFIX=${LRS_PREFIX:-lry-} LRS_STATE_DIR=${LRS_STATE_DIR:-/run/lanroster-sim-presence}
export SIM_QUIET=1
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
[ "$quick" = 0 ] || rounds=${BENCH_ROUNDS:-1}
[[ $rounds =~ ^[1-9][0-9]{0,3}$ ]] || { echo "bench presence: BENCH_ROUNDS wants 1..9999" >&2; exit 2; }
leave_after=20
nodes="main re1 re2"

sim() { "$top/sim/sim" "$@"; }
work=$(mktemp -d -t lr-bench-presence.XXXXXX)
listeners=()
stop_listeners() {
  local p
  for p in "${listeners[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${listeners[@]}"; do wait "$p" 2>/dev/null || true; done
  listeners=()
}
trap 'stop_listeners; sim down >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
sim down >/dev/null 2>&1 || true
t_up=$(date +%s%N)
sim up "$here/presence.topo"
echo "presence.topo up in $((($(date +%s%N) - t_up) / 1000000)) ms; $rounds round(s) per view"

node_root() { echo "$LRS_STATE_DIR/nodes/$1/root"; }
published() { sim exec "$1" ubus list lanroster.clients >/dev/null 2>&1; }
wait_for() { # <tenths> <cmd...>
  local n=$1
  shift
  until "$@"; do
    n=$((n - 1))
    [ "$n" -gt 0 ] || return 1
    sleep 0.1
  done
}
# The daemon of every node with the view of the mode, started again so that it reads it.
configure() { # 1|0
  local n pidf old
  for n in $nodes; do
    [ -e "$(node_root "$n")/etc/config/lanroster" ] || : >"$(node_root "$n")/etc/config/lanroster"
    sim exec "$n" uci set lanroster.presence=presence
    sim exec "$n" uci set "lanroster.presence.realtime=$1"
    sim exec "$n" uci set "lanroster.presence.leave_after=$leave_after"
    sim exec "$n" uci commit lanroster
    pidf=$(node_root "$n")/var/run/sim/lanroster.child.pid
    old=$(cat "$pidf")
    kill "$old"
    restarted() { local p; p=$(cat "$pidf" 2>/dev/null) && [ "$p" != "$old" ] && kill -0 "$p" 2>/dev/null; }
    wait_for 300 restarted
  done
  for n in $nodes; do wait_for 300 published "$n"; done
}
# One "ubus listen" per node, its lines stamped as they arrive.
listen() { # <events dir>
  local n fifo
  mkdir -p "$1"
  for n in $nodes; do
    fifo=$1.$n.fifo
    mkfifo "$fifo"
    python3 "$here/latency.py" stamp "$1/$n" <"$fifo" &
    listeners+=($!)
    sim exec "$n" ubus listen lanroster.client >"$fifo" 2>/dev/null &
    listeners+=($!)
  done
  probe() {
    local m
    for m in $nodes; do
      sim exec "$m" ubus send lanroster.client '{"action":"probe"}' >/dev/null 2>&1
      grep -q probe "$1/$m" 2>/dev/null || return 1
    done
  }
  wait_for 100 probe "$1"
}

mac_of() { local m; m=$(sed -n 's/^mac=//p' "$LRS_STATE_DIR/clients/$1/conf"); m=${m^^}; echo "${m//:/-}"; }
actions=$work/actions
: >"$actions"
# Runs a simulator command and records the events it should cause: "<node>:<action>" each.
act() { # <mode> <scenario> <client> "<node:action>..." <sim args...>
  local mode=$1 scen=$2 client=$3 want=$4 t w mac
  shift 4
  t=$(date +%s%N)
  sim "$@" >/dev/null
  mac=$(mac_of "$client" 2>/dev/null || true)
  [ -n "$mac" ] || mac=${gone_mac[$client]}
  for w in $want; do
    echo "$t $mode $scen ${w%%:*} ${w#*:} $mac" >>"$actions"
  done
}
declare -A gone_mac
remember() { local c; for c in "$@"; do gone_mac[$c]=$(mac_of "$c"); done; }
pause() { # a random moment of the check period
  local top_s=15
  [ "$quick" = 0 ] || top_s=0
  sleep "$(python3 -c "import random; print('%.2f' % random.uniform(0, $top_s))")"
}
phase() { # <mode> <timeout s> <command lines...>: the actions, then their events
  local from
  from=$(wc -l <"$actions")
  "${@:3}"
  python3 "$here/latency.py" wait "$actions" "$events" "$from" "$2" ||
    echo "  (round $round, $1: an event did not come within $2 s)"
}
joins() {
  act "$1" wl-join w "main:join" add-client w main:ath0 hostname=w signal=30
  act "$1" wd-join-direct d "main:join" add-client d main:eth1 hostname=d
  act "$1" wd-join-switch s "main:join" add-client s main:eth3 hostname=s
  act "$1" re-join x "re1:join main:join" add-client x re1:ath1 hostname=x signal=30
}
roams() {
  act "$1" wl-roam-band w "main:roam" move-client w --band band5
  act "$1" wl-roam-node x "re2:join main:roam" move-client x re2:ath1
}
leaves() {
  remember w d s x
  act "$1" wl-leave w "main:leave" remove-client w
  act "$1" wd-unplug d "main:leave" unplug d
  act "$1" wd-silent s "main:leave" remove-client s --silent
  act "$1" re-leave x "re2:leave main:leave" remove-client x
}

for mode in realtime cycle; do
  configure "$([ "$mode" = realtime ] && echo 1 || echo 0)"
  events=$work/events-$mode
  listen "$events"
  t_mode=$(date +%s)
  for round in $(seq 1 "$rounds"); do
    pause
    phase "$mode" 60 joins "$mode"
    pause
    phase "$mode" 60 roams "$mode"
    pause
    phase "$mode" $((leave_after + 120)) leaves "$mode"
  done
  stop_listeners
  echo "the $mode view: $rounds round(s) in $(($(date +%s) - t_mode)) s"
  mkdir -p "$work/events"
  for n in $nodes; do cat "$events/$n" >>"$work/events/$n"; done
done

echo
python3 "$here/latency.py" report "$actions" "$work/events" "$here/targets.txt"
echo "NOTE|presence|the event-driven view asks lanroster.presence.realtime 1 and leave_after $leave_after s; a daemon without the option serves the cycle-only view in both columns"
