#!/usr/bin/env bash
# The mesh demo: builds everything, brings up the simulated main AP with two range extenders
# (sim/topologies/mesh.topo: one on a cable, one on the backhaul radio), each node running its
# roster daemon, and shows the main AP's roster with the node every client hangs off and its
# merged client view (lanroster.clients: addresses, name and its source, vendor, node and
# port); then, with the main AP's client events printed as they arrive (lanroster-cli watch),
# each with its delay after the action, a pad joins an extender, a tablet roams from one
# extender to the other and the pad leaves.  A home-automation box on the main AP's LAN runs a real MQTT broker
# (mosquitto) that the main AP's lanroster_mqtt publishes to: its retained states and discovery
# configs, and the events and home/not_home states as `mosquitto_sub -v` prints them.
# Everything is torn down on exit, also on Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ "$(id -u)" -ne 0 ]; then
    echo "demo-mesh.sh: run as root (the simulator makes network namespaces)" >&2
    exit 1
fi
bash scripts/deps.sh
bash scripts/build.sh debug
export LR_BUILD_DIR="$top/build/debug" SIM_QUIET=1
sim=$top/sim/sim
state=${LRS_STATE_DIR:-/run/lanroster-sim}
if [ -f "$state/topology.path" ]; then
    echo "demo-mesh.sh: a simulation is up already; 'sim/sim down' first" >&2
    exit 1
fi
listener=
mqtt_listener=
cleanup() {
    trap - EXIT INT TERM
    [ -z "$listener" ] || kill "$listener" 2>/dev/null || true
    [ -z "$mqtt_listener" ] || kill "$mqtt_listener" 2>/dev/null || true
    [ -z "${work:-}" ] || rm -rf "$work"
    echo
    echo "== tearing down"
    "$sim" down || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

at() { local n=$1; shift; "$sim" exec "$n" "$@"; }
nodes="main re1 re2"
declare -A node_of_id

# One check cycle on a node, on demand: the daemon answers the next call only once it is over.
cycle() {
    at "$1" ubus call lanroster trigger_check >/dev/null
    sleep 0.3
    at "$1" ubus -t 60 call lanroster get_ARP >/dev/null
}
# Every extender reports, then the main AP fetches their lists and serves them a cycle later.
round() {
    local n
    for n in re1 re2; do cycle "$n"; done
    cycle main
    cycle main
}
# The main AP's roster (get, request type 0): address, name, link, node.  The bus tool prints
# the reply's unnamed tables as no JSON parser takes them, so the members are read off its lines.
roster() {
    at main ubus call lanroster get '{"request_type":0}' | awk -F'"' '
        /^\t\{$/ { delete m; next }
        /^\t\t"/ { m[$2] = $4 }
        /^\t\}/ {
            link = m["wire_type"] == "wired" ? "wired" : m["connection_type"]
            sub(/^band2_4$/, "2.4 GHz", link); sub(/^band5$/, "5 GHz", link); sub(/^band6$/, "6 GHz", link)
            printf "%s\t%s\t%s\t%s\t%s\n", m["mac"], m["ip"], m["hostname"], link, m["device_id"]
        }' | sort -t"$(printf '\t')" -k2,2V
}
show() {
    local mac ip host link id
    printf '  %-17s  %-15s  %-10s  %-8s  %s\n' MAC address "host name" link node
    printf '  %-17s  %-15s  %-10s  %-8s  %s\n' ----------------- --------------- ---------- -------- ----
    while IFS=$'\t' read -r mac ip host link id; do
        printf '  %-17s  %-15s  %-10s  %-8s  %s\n' "$mac" "$ip" "$host" "$link" "${node_of_id[$id]:-$id}"
    done < <(roster)
}

# The merged view (lanroster.clients list) as a table: the announced IPv6 address stands for
# the client's list, link-local included.
node_names() { local id; for id in "${!node_of_id[@]}"; do printf '%s=%s\n' "$id" "${node_of_id[$id]}"; done; }
clients_table() {
    local names
    mapfile -t names < <(node_names)
    at main ubus call lanroster.clients list | python3 -c 'import json, sys
names = dict(a.split("=", 1) for a in sys.argv[1:])
rows = [("MAC", "IPv4", "IPv6", "name (source)", "vendor", "node:port", "online")]
for c in json.load(sys.stdin)["clients"]:
    v6 = [a for a in c["ipv6"] if not a.startswith("fe80:")]
    more = len(c["ipv6"]) - len(v6[:1])
    rows.append((c["mac"], c["ipv4"] or "-", (v6[0] if v6 else "-") + (" +%d" % more if more else ""),
                 "%s (%s)" % (c["hostname"], c["hostname_source"] or "-") if c["hostname"] else "-",
                 c["vendor"] or "-", "%s:%s" % (names.get(c["node"], c["node"][:8]), c["port"] or "?"),
                 "yes" if c["online"] else "no"))
widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
for r in rows:
    print("  " + "  ".join(x.ljust(w) for x, w in zip(r, widths)).rstrip())' "${names[@]}"
}
# Prints the main AP's client events as they arrive (lanroster-cli watch), one line each, with
# the delay after the action that caused them.
work=$(mktemp -d)
marks=$work/marks seen=$work/seen
: >"$marks"
: >"$seen"
events_follow() {
    local names
    mapfile -t names < <(node_names)
    "$sim" exec main "$LR_BUILD_DIR/src/lanroster-cli" --json watch 2>/dev/null > >(python3 -u \
        "$top/sim/lib/demo_events.py" "$marks" "$seen" "${names[@]}") &
    listener=$!
}
client_mac() { # <client>: its MAC as the roster writes it, nothing for a client not plugged in
    local m=
    [ ! -f "$state/clients/$1/conf" ] || m=$(sed -n 's/^mac=//p' "$state/clients/$1/conf")
    m=${m^^}
    echo "${m//:/-}"
}
# Runs a simulator verb on a client and marks when it began, for the event's delay.
act() { # <what> <verb> <client> [args...]
    local what=$1 t mac
    shift
    echo "-- $what"
    t=$(date +%s%N) mac=$(client_mac "$2")
    "$sim" "$@"
    [ -n "$mac" ] || mac=$(client_mac "$2")
    echo "$t $mac $what" >>"$marks"
}
# Waits a little for the event; a daemon that tells changes only at the end of its check cycle
# is then given the cycles on demand.
await() { # <action> <MAC>
    local _
    for _ in $(seq 30); do grep -qx "$1 $2" "$seen" && return 0; sleep 0.1; done
    echo "   (no event within 3 s: the check cycles on demand)"
    round
    for _ in $(seq 50); do grep -qx "$1 $2" "$seen" && return 0; sleep 0.1; done
}
dashed() { local m=${1^^}; echo "${m//:/-}"; }
# mosquitto_sub on the main AP against the box's broker; long payloads are cut for the screen.
mqtt_sub() { # <mosquitto_sub options...>
    at main mosquitto_sub -h "$broker_ip" -v "$@"
}
cut_lines() { awk '{ print "  " substr($0, 1, 140) (length($0) > 140 ? "..." : "") }'; }

forget_fdb() { # <mac aa:bb:..>: every bridge of the mesh forgets it (they would in minutes)
    local n dev
    for n in $nodes; do
        for dev in $(bridge -n "${LRS_PREFIX:-lrs-}n-$n" fdb show br br-lan | awk -v m="$1" '$1 == m && !/permanent/ { print $3 }'); do
            bridge -n "${LRS_PREFIX:-lrs-}n-$n" fdb del "$1" dev "$dev" master || true
        done
    done
}

echo "== bringing up the mesh (sim/topologies/mesh.topo)"
"$sim" up mesh
for n in $nodes; do
    for _ in $(seq 150); do at "$n" ubus list lanroster >/dev/null 2>&1 && break; sleep 0.1; done
    id=$(sed -n 's/^DEV_ID=//p' "$state/nodes/$n/root/etc/sim/unitinfo")
    node_of_id[$id]=$n
done
"$sim" status | sed -n '1,12p'

echo
echo "== the main AP's roster: every client of every node, with its node"
round
show

echo
echo "== the main AP's merged client view (ubus call lanroster.clients list)"
clients_table

echo
echo "== an MQTT broker on the main AP's LAN: the home-automation box hab runs mosquitto"
"$sim" add-client hab main:eth2 hostname=hab service=mqtt
broker_ip=$(cat "$state/clients/hab/ip")
for _ in $(seq 100); do
    mqtt_sub -t 'lanroster/+/status' --retained-only -W 1 2>/dev/null | grep -q ' online$' && break
done
round
sleep 0.5
echo "-- retained on the broker (mosquitto_sub -v -t 'lanroster/#' -t 'homeassistant/#' --retained-only)"
mqtt_sub -t 'lanroster/#' -t 'homeassistant/#' --retained-only -W 1 2>/dev/null | sort | cut_lines || true

echo
echo "== client events on the main AP (lanroster-cli watch), as they arrive, with their delay,"
echo "   and what reaches the MQTT broker (mosquitto_sub -v -t lanroster/event -t 'lanroster/client/+/state')"
events_follow
mqtt_log=$(mktemp -t lanroster-demo-mqtt.XXXXXX)
mqtt_sub -t lanroster/event -t 'lanroster/client/+/state' >"$mqtt_log" 2>/dev/null &
mqtt_listener=$!
mqtt_seen=0
# The broker's side of the step just shown: what mosquitto_sub printed since the last step.
mqtt_new() {
    local n
    sleep 0.3
    n=$(wc -l <"$mqtt_log")
    # The states retained before the subscription came first; they were shown above.
    tail -n +"$((mqtt_seen + 1))" "$mqtt_log" | head -n "$((n - mqtt_seen))" |
        awk '{ print "  mqtt  " substr($0, 1, 132) (length($0) > 132 ? "..." : "") }'
    mqtt_seen=$n
}
sleep 1
mqtt_seen=$(wc -l <"$mqtt_log")
act "a pad joins re1's 5 GHz radio" add-client pad re1:ath1 hostname=pad signal=45
pad_mac=$(sed -n 's/^mac=//p' "$state/clients/pad/conf")
await join "$(client_mac pad)"
mqtt_new
act "the tablet roams from re1 to re2" move-client tablet re2:ath1
await roam "$(client_mac tablet)"
mqtt_new
act "the pad leaves" remove-client pad
forget_fdb "$pad_mac"
await leave "$(dashed "$pad_mac")"
mqtt_new
kill "$listener" 2>/dev/null || true
listener=
kill "$mqtt_listener" 2>/dev/null || true
mqtt_listener=
rm -f "$mqtt_log"

echo
echo "== the main AP's roster after the roam"
show
echo
echo "== and its merged client view"
clients_table
echo
echo "== the last reports the main AP took from the extenders (its var/run/sim/sync/reports)"
awk '{ print "  " substr($0, 1, 150) (length($0) > 150 ? "..." : "") }' \
    "$state/nodes/main/root/var/run/sim/sync/reports" | tail -n 4
