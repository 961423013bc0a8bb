#!/usr/bin/env bash
# End-to-end run of lanroster_mqtt on the simulated main AP and two range extenders (mesh.topo)
# with a real MQTT broker: a home-automation box on the main AP's LAN (service=mqtt) runs
# mosquitto in its own namespace and the main AP's companion is pointed at it.  After a round,
# the broker holds every client of the main AP's view as a retained table, a home state and a
# discovery config, and the node's status "online"; a join, a roam between extenders and a
# leave each reach lanroster/event and the client's state (the delay from the round's start is
# printed, not judged).  Needs root (exit 77).
set -euo pipefail

export LRS_PREFIX=lrz- LRS_STATE_DIR=/run/lanroster-sim-mqtt
export LR_SIM_DAEMON_ARGS=-d LR_SIM_MQTT_ARGS=-d
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
need_built "$build/src/lanroster" "$build/src/lanroster_mqtt" "$build/tools/ubus/ubus"
for tool in mosquitto mosquitto_sub python3; do
    command -v "$tool" >/dev/null || {
        echo "FAIL: $tool missing (scripts/deps.sh installs it)"
        exit 1
    }
done

at() { local n=$1; shift; sim exec "$n" "$@"; } # <node> <cmd...>
round() { cycle re1; cycle re2; cycle main; cycle main; }
sub() { at main mosquitto_sub -h "$broker" -v "$@"; }
retained() { sub -t 'lanroster/#' -t 'homeassistant/#' --retained-only -W 1 2>/dev/null || true; }
view_macs() {
    at main ubus call lanroster.clients list | python3 -c 'import json, sys
for c in json.load(sys.stdin)["clients"]: print(c["mac"])' | sort
}
retained_macs() { # <suffix of the topic>
    retained | sed -n "s|^lanroster/client/\([0-9A-F-]*\)$1 .*|\1|p" | sort
}
config_macs() {
    retained | sed -n 's|^homeassistant/device_tracker/lanroster_\([0-9a-f]*\)/config .*|\1|p' |
        sed 's/\(..\)/\1-/g; s/-$//' | tr 'a-f' 'A-F' | sort
}
seen() { grep -qF -- "$1" "$tmp/mqtt.out"; } # <text>
alive() { kill -0 "$(cat "$1")" 2>/dev/null; } # <pid file>
status_online() { retained | grep -q '^lanroster/[^/]*/status online$'; }
all_home() { ! retained | grep '/state ' | grep -qv ' home$'; }
retained_has() { retained | grep -qxF -- "$1"; } # <whole line>

phase "up: mesh.topo, the box hab with its MQTT broker on the main AP's eth2"
sim up mesh >/dev/null
sim add-client hab main:eth2 hostname=hab service=mqtt >/dev/null
broker=$(cat "$state/clients/hab/ip")
ok "mosquitto runs in the box's namespace" alive "$state/clients/hab/run/mosquitto.pid"
ok "the main AP's settings name the box" grep -qF "option host '$broker'" "$root/etc/config/lanroster"
ok "the companion connects" wait_for 100 status_online

phase "retained: every client of the view, its state and its discovery config"
round
for _ in $(seq 50); do
    [ "$(retained_macs /state)" = "$(view_macs)" ] && break
    sleep 0.2
done
want=$(view_macs)
ok "the view holds the mesh's clients" test "$(echo "$want" | wc -l)" -ge 10
eq "a table for every client" "$want" "$(retained_macs '')"
eq "a state for every client" "$want" "$(retained_macs /state)"
eq "a discovery config for every client" "$want" "$(config_macs)"
ok "every state is home" all_home
ok "the node's status is online" retained_has "lanroster/$(sed -n 's/^DEV_ID=//p' "$root/etc/sim/unitinfo")/status online"

phase "a join, a roam and a leave on lanroster/event and the states"
sub -t lanroster/event -t 'lanroster/client/+/state' >"$tmp/mqtt.out" 2>/dev/null &
listener=$!
sleep 1
start=$(date +%s%N)
sim add-client pad re1:ath1 hostname=pad signal=45 >/dev/null
pad=$(dash_mac "$(conf pad mac)")
round
ok "join event" wait_for 50 seen "lanroster/event {\"action\":\"join\",\"client\":{\"mac\":\"$pad\""
ok "the pad is home" wait_for 50 seen "lanroster/client/$pad/state home"
echo "   join: on the broker $(since "$start") s after the change (a round of four cycles)"
start=$(date +%s%N)
tablet=$(dash_mac "$(conf tablet mac)")
sim move-client tablet re2:ath1 >/dev/null
round
ok "roam event" wait_for 50 seen "lanroster/event {\"action\":\"roam\",\"client\":{\"mac\":\"$tablet\""
echo "   roam: on the broker $(since "$start") s after the change"
start=$(date +%s%N)
pad_mac=$(conf pad mac)
sim remove-client pad >/dev/null
# Every bridge of the mesh forgets the pad at once (they would in minutes).
for n in main re1 re2; do
    for dev in $(fdb_port "$pad_mac" "$n"); do
        bridge -n "${prefix}n-$n" fdb del "$pad_mac" dev "$dev" master || true
    done
done
round
ok "leave event" wait_for 50 seen "lanroster/event {\"action\":\"leave\",\"client\":{\"mac\":\"$pad\""
ok "the pad is not_home" wait_for 50 seen "lanroster/client/$pad/state not_home"
echo "   leave: on the broker $(since "$start") s after the change"
kill "$listener" 2>/dev/null || true
wait "$listener" 2>/dev/null || true
ok "the pad that left stays, not_home (the roster remembers it)" retained_has "lanroster/client/$pad/state not_home"

phase "down"
sim down >/dev/null
ok "nothing left" nothing_left
finish
