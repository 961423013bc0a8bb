#!/usr/bin/env bash
# One simulated mesh of the presence benchmark (presence.topo), under the LRS_PREFIX and
# LRS_STATE_DIR that run.sh gives it; run.sh runs several side by side and merges what they
# write into one table.
#
#   shard.sh rounds <dir> <N>   N rounds with the event-driven view, then N with the cycle-only
#                               view: the actions in <dir>/actions, each node's events in
#                               <dir>/events/<node>, one "<view> <round>" line in <dir>/done per
#                               round whose events were all awaited
#   shard.sh quiet <dir> <S>    the event-driven view with the benchmark's clients joined, then S
#                               seconds in which nothing changes: "<node> <events> <cycles>" per
#                               node in <dir>/quiet, the events' lines in <dir>/quiet-events
#
# BENCH_QUICK=1 drops the random starts.  Needs root; the mesh goes down at every exit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
job=$1 out=$2 amount=$3
export SIM_QUIET=1
quick=0
[ "${BENCH_QUICK:-0}" = 0 ] || quick=1
leave_after=20
nodes="main re1 re2"
period=15
# With the daemons at debug level each check cycle logs this line first: the quiet phase
# counts cycles by it.
start_line='dbg: [check_client_info] Start check updated client info.'
[ "$job" != quiet ] || export LR_SIM_DAEMON_ARGS=-d

# shellcheck source=SCRIPTDIR/../common/sim_bench.sh
. "$top/bench/common/sim_bench.sh"
mkdir -p "$out/events"
trap 'stop_listeners; sim down >/dev/null 2>&1 || true' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
sim down >/dev/null 2>&1 || true
topo=$here/presence.topo
# The rounds' bridges forget a silent MAC after 15 s so that a silent departure ends within a
# round; on a quiet LAN that would drop every wired client that has nothing to say from the
# check cycle's bridge table at every other cycle (a leave and a join each time), which is the
# shortcut's doing, not the view's.  The quiet mesh keeps the kernel's ageing.
if [ "$job" = quiet ]; then
  topo=$out/quiet.topo
  sed 's/ ageing=[0-9]*//' "$here/presence.topo" >"$topo"
fi
t_up=$(date +%s%N)
sim up "$topo"
echo "$LRS_PREFIX presence.topo up in $((($(date +%s%N) - t_up) / 1000000)) ms"

node_root() { echo "$LRS_STATE_DIR/nodes/$1/root"; }
published() { sim exec "$1" ubus list lanroster.clients >/dev/null 2>&1; }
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
actions=$out/actions
: >"$actions"
round=0
# Runs a simulator command and records the events it should cause: "<node>:<action>" each.
act() { # <mode> <scenario> <client> "<node:action>..." <sim args...>
  local mode=$1 scen=$2 client=$3 want=$4 t w mac
  shift 4
  t=$(date +%s%N)
  sim "$@" >/dev/null
  mac=$(mac_of "$client" 2>/dev/null || true)
  [ -n "$mac" ] || mac=${gone_mac[$client]}
  for w in $want; do
    echo "$t $mode $scen ${w%%:*} ${w#*:} $mac $round" >>"$actions"
  done
}
declare -A gone_mac
remember() { local c; for c in "$@"; do gone_mac[$c]=$(mac_of "$c"); done; }
pause() { # a random moment of the check period
  local top_s=$period
  [ "$quick" = 0 ] || top_s=0
  sleep "$(python3 -c "import random; print('%.2f' % random.uniform(0, $top_s))")"
}
phase() { # <mode> <timeout s> <command lines...>: the actions, then their events
  local from
  from=$(wc -l <"$actions")
  "${@:3}"
  python3 "$here/latency.py" wait "$actions" "$events" "$from" "$2" ||
    echo "  ($LRS_PREFIX round $round, $1: an event did not come within $2 s)"
}
joins() {
  act "$1" wl-join w "main:join" add-client w main:ath0 hostname=w signal=30
  act "$1" wd-join-direct d "main:join" add-client d main:eth1 hostname=d
  act "$1" wd-join-switch s "main:join" add-client s main:eth3 hostname=s
  act "$1" re-join x "re1:join main:join" add-client x re1:ath1 hostname=x signal=30
  # y is the main AP's station that roams to an extender
  act "$1" wl-join-y y "main:join" add-client y main:ath0 hostname=y signal=30
}
roams() {
  act "$1" wl-roam-band w "main:roam" move-client w --band band5
  act "$1" wl-roam-node x "re2:join main:roam" move-client x re2:ath1
  act "$1" wl-roam-fap-re y "re1:join main:roam" move-client y re1:ath1
}
leaves() {
  remember w d s x y
  act "$1" wl-leave w "main:leave" remove-client w
  act "$1" wd-unplug d "main:leave" unplug d
  act "$1" wd-silent s "main:leave" remove-client s --silent
  act "$1" re-leave x "re2:leave main:leave" remove-client x
  act "$1" re-leave-y y "re1:leave main:leave" remove-client y
}

console_cycles() {
  local n
  n=$(grep -cF -- "$start_line" "$(node_root "$1")/dev/console" 2>/dev/null || true)
  echo "${n:-0}"
}
more_cycles() { [ "$(console_cycles main)" -ge "$1" ]; }
if [ "$job" = quiet ]; then
  configure 1
  events=$out/events/quiet
  listen "$events"
  phase realtime 60 joins realtime
  # Settle first: the joins' own follow-ups (a name from the lease, the extenders' reports)
  # come with the next cycles.
  wait_for 900 more_cycles $(($(console_cycles main) + 3)) || true
  declare -A lines0 cycles0
  for n in $nodes; do
    lines0[$n]=$(wc -l <"$events/$n")
    cycles0[$n]=$(console_cycles "$n")
  done
  echo "$LRS_PREFIX quiet: $amount s from $(date -u +%H:%M:%S)"
  sleep "$amount"
  : >"$out/quiet"
  for n in $nodes; do
    tail -n +$((lines0[$n] + 1)) "$events/$n" | grep -v '"probe"' | sed "s/^/$n /" >>"$out/quiet-events" || true
    echo "$n $(grep -c "^$n " "$out/quiet-events" || true) $(($(console_cycles "$n") - cycles0[$n]))" >>"$out/quiet"
  done
  stop_listeners
  exit 0
fi

for mode in realtime cycle; do
  configure "$([ "$mode" = realtime ] && echo 1 || echo 0)"
  events=$out/events-$mode
  listen "$events"
  t_mode=$(date +%s)
  for round in $(seq 1 "$amount"); do
    pause
    phase "$mode" 60 joins "$mode"
    pause
    phase "$mode" 60 roams "$mode"
    pause
    phase "$mode" $((leave_after + 120)) leaves "$mode"
    echo "$mode $round" >>"$out/done"
  done
  stop_listeners
  echo "$LRS_PREFIX the $mode view: $amount round(s) in $(($(date +%s) - t_mode)) s"
  for n in $nodes; do cat "$events/$n" >>"$out/events/$n"; done
done
