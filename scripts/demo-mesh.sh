#!/usr/bin/env bash
# The mesh demo: builds everything, brings up the simulated main AP with two range extenders
# (sim/topologies/mesh.topo: one on a cable, one on the backhaul radio), each node running its
# roster daemon, and shows the main AP's roster with the node every client hangs off; then a
# tablet roams from one extender to the other and the main AP follows.  Everything is torn down
# on exit, also on Ctrl-C.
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
cleanup() {
    trap - EXIT INT TERM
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
echo "== the tablet roams from re1 to re2"
"$sim" move-client tablet re2:ath1
round
show
echo
echo "== the last reports the main AP took from the extenders (its var/run/sim/sync/reports)"
awk '{ print "  " substr($0, 1, 150) (length($0) > 150 ? "..." : "") }' \
    "$state/nodes/main/root/var/run/sim/sync/reports" | tail -n 4
