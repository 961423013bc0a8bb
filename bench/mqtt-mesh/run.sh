#!/usr/bin/env bash
# lanroster_mqtt on the simulated mesh (mqtt-mesh.topo: the main AP, an extender on a cable and
# one on the backhaul radio, the home's automation box running the real mosquitto on the main
# AP's LAN): rounds of a named station's wireless join on the main AP, a roam to re1, a roam on
# to re2 and a leave.  "ubus listen lanroster.client" on the main AP and "mosquitto_sub -v" on
# the box print the events and the messages; both are stamped on arrival by the same clock, and
# mqtt_latency.py gives, per change and per topic, the delay from the bus event to its message
# on lanroster/event, the client's state (home/not_home) and its table: p50, p99, max and
# messages missed, beside the target (1 s), and the delay from the simulator's command, for
# information.  Printed, never asserted.
#
#   BENCH_ROUNDS=N  rounds (default 30).  BENCH_QUICK=1 skips it unless rounds are asked for:
#                   two rounds take 40 to 60 s (the main AP holds an extender's leave for 9 to
#                   20 s), which CI's quick pass leaves to sim_e2e_mqtt; with BENCH_ROUNDS it
#                   pauses 1 s between changes instead of 1 to 4 s at random
# A prefix and state folder of its own (lru-, /run/lanroster-sim-mqttmesh).  Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
export LR_BUILD_DIR=${BENCH_BUILD_DIR:-$top/build/bench}
export LRS_PREFIX=${LRS_PREFIX:-lru-} LRS_STATE_DIR=${LRS_STATE_DIR:-/run/lanroster-sim-mqttmesh}
export SIM_QUIET=1
if [ "$(id -u)" -ne 0 ]; then
  echo "bench mqtt-mesh: skipped, needs root"
  exit 0
fi
for tool in python3 mosquitto mosquitto_sub; do
  command -v "$tool" >/dev/null || { echo "bench mqtt-mesh: $tool missing (scripts/deps.sh)" >&2; exit 1; }
done
[ -x "$LR_BUILD_DIR/src/lanroster_mqtt" ] || {
  echo "bench mqtt-mesh: $LR_BUILD_DIR/src/lanroster_mqtt not built" >&2
  exit 1
}
quick=0
[ "${BENCH_QUICK:-0}" = 0 ] || quick=1
if [ "$quick" = 1 ] && [ -z "${BENCH_ROUNDS:-}" ]; then
  echo "bench mqtt-mesh: skipped in quick mode (BENCH_ROUNDS=2 runs two rounds, 40 to 60 s)"
  exit 0
fi
rounds=${BENCH_ROUNDS:-30}
[[ $rounds =~ ^[1-9][0-9]{0,3}$ ]] || { echo "bench mqtt-mesh: BENCH_ROUNDS wants 1..9999" >&2; exit 2; }
# The companion's default topic prefix: the simulator's settings name only the broker.
prefix=lanroster
latency() { python3 "$here/mqtt_latency.py" "$@"; }

# shellcheck source=SCRIPTDIR/../common/sim_bench.sh
. "$top/bench/common/sim_bench.sh"
work=$(mktemp -d -t lr-bench-mqtt-mesh.XXXXXX)
trap 'stop_listeners; sim down >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
t_start=$(date +%s%N)
sim down >/dev/null 2>&1 || true
sim up "$here/mqtt-mesh.topo"
echo "mqtt-mesh.topo up in $((($(date +%s%N) - t_start) / 1000000)) ms; $rounds round(s)"

dev_id() { sed -n 's/^DEV_ID=//p' "$LRS_STATE_DIR/nodes/$1/root/etc/sim/unitinfo"; }
broker=$(cat "$LRS_STATE_DIR/clients/hab/ip")
bus=$work/bus mqtt=$work/mqtt actions=$work/actions
: >"$actions"
# Each listener's lines stamped as they arrive, by one clock for both.
stamp() { # <file> <who> <cmd...>
  local fifo=$1.fifo
  mkfifo "$fifo"
  python3 "$top/bench/presence/latency.py" stamp "$1" <"$fifo" &
  listeners+=($!)
  sim exec "${@:2}" >"$fifo" 2>/dev/null &
  listeners+=($!)
}
stamp "$bus" main ubus listen lanroster.client
stamp "$mqtt" hab mosquitto_sub -h "$broker" -v -t "$prefix/event" \
  -t "$prefix/client/+" -t "$prefix/client/+/state" -t "$prefix/+/status"
listening() {
  sim exec main ubus send lanroster.client '{"action":"probe"}' >/dev/null 2>&1
  grep -q probe "$bus" 2>/dev/null && grep -q "^[0-9]* $prefix/$(dev_id main)/status online$" "$mqtt"
}
wait_for 300 listening || {
  echo "bench mqtt-mesh: the listeners or the companion did not come up within 30 s" >&2
  exit 1
}

pause() { # a random moment, so that the changes fall anywhere in the daemons' 15 s cycles
  if [ "$quick" = 1 ]; then
    sleep 1
  else
    sleep "$(python3 -c 'import random; print("%.2f" % random.uniform(1, 4))')"
  fi
}
mac=
# Runs a simulator command for a change and waits until the main AP's view shows its end and
# every message of its bus events has come.
change() { # <round> <change> <node|offline> <timeout s> <sim args...>
  local r=$1 what=$2 until=$3 timeout=$4 t m
  shift 4
  t=$(date +%s%N)
  sim "$@" >/dev/null
  if [ -z "$mac" ]; then
    m=$(sed -n 's/^mac=//p' "$LRS_STATE_DIR/clients/w/conf")
    m=${m^^}
    mac=${m//:/-}
  fi
  [ "$until" = offline ] || until=$(dev_id "$until")
  echo "$t $r $what $mac $until" >>"$actions"
  latency wait "$actions" "$bus" "$mqtt" "$prefix" "$timeout" ||
    echo "  (round $r, $what: not in the main AP's view or not on the broker within $timeout s)"
  pause
}
t_rounds=$(date +%s)
for r in $(seq 1 "$rounds"); do
  change "$r" join main 30 add-client w main:ath0 hostname=w signal=30
  change "$r" roam-main-re1 re1 60 move-client w re1:ath1
  change "$r" roam-re1-re2 re2 60 move-client w re2:ath1
  # The main AP may hold an extender's leave until the bridges forget the station (15 s here).
  change "$r" leave offline 90 remove-client w
done
stop_listeners
echo "$rounds round(s) in $(($(date +%s) - t_rounds)) s, $((($(date +%s%N) - t_start) / 1000000000)) s in all"
echo
latency report "$actions" "$bus" "$mqtt" "$prefix"
