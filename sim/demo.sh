#!/usr/bin/env bash
# The demo: the main AP with a household of clients on the simulated LAN, the roster daemon's
# table of them, then one device joining and one leaving, in the roster, in the client events
# (lanroster-cli watch, each printed as it arrives with its delay after the action) and in the
# online list that the check cycle writes (cycles run on demand). Everything is torn down on exit, also on
# Ctrl-C.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sim=$here/sim
state=${LRS_STATE_DIR:-/run/lanroster-sim}
root=$state/nodes/main/root
export SIM_QUIET=1

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: run as root (the simulator makes network namespaces)" >&2
    exit 1
fi
if [ -f "$state/topology.path" ]; then
    echo "demo: a simulation is up already; 'sim/sim down' first (the demo tears down what it starts)" >&2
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

node() { "$sim" exec main "$@"; }
daemon_up() { node ubus list 2>/dev/null | grep -qx lanroster; }

# The daemon's roster of this node's clients (get_myself) as one tab-separated line a client:
# MAC, address, host name, wired or band, signal level, network.  The ubus tool prints the
# unnamed tables of the reply, which is no JSON a parser takes, so the members are read off
# its lines.
roster_view() {
    node ubus call lanroster get_myself 2>/dev/null | awk -F'"' '
        /^\t\{$/ { delete m; next }
        /^\t\t"/ { v = $4; if (v == "") { split($3, a, /[:,[:space:]]+/); v = a[2] } m[$2] = v }
        /^\t\}/ {
            band = m["wire_type"] == "wired" ? "wired" : m["connection_type"]
            sub(/^band2_4$/, "2.4 GHz", band); sub(/^band5$/, "5 GHz", band); sub(/^band6$/, "6 GHz", band)
            sig = m["wire_type"] == "wired" ? "-" : m["signal_level_2g"] + m["signal_level_5g"] + m["signal_level_6g"]
            net = m["network_type"] == 1 ? "guest" : m["network_type"] == 2 ? "IoT" : m["is_guest"] == 1 ? "guest" : "main"
            printf "%s\t%s\t%s\t%s\t%s\t%s\n", m["mac"], m["ip"], m["hostname"] == "" ? "-" : m["hostname"], band, sig, net
        }' | sort -t"$(printf '\t')" -k2,2V
}

# The port a MAC is plugged into, as the simulator wired it.
sim_port() { # <MAC with dashes>
    local want=${1,,} f
    want=${want//-/:}
    for f in "$state"/clients/*/conf; do
        [ -f "$f" ] || continue
        grep -qx "mac=$want" "$f" && { sed -n 's/^port=//p' "$f"; return; }
    done
    echo "-"
}

roster_row() { # <mark> <roster line>
    local mark=$1 mac ip host band sig net
    IFS=$'\t' read -r mac ip host band sig net <<<"$2"
    printf '%s %-17s  %-15s  %-16s  %-8s  %-6s  %-7s  %s\n' "$mark" "$mac" "$ip" "$host" "$band" "$sig" "$net" "$(sim_port "$mac")"
}
print_table() { # <file of roster lines>
    printf '  %-17s  %-15s  %-16s  %-8s  %-6s  %-7s  %s\n' "MAC" "address" "host name" "link" "signal" "network" "port"
    printf '  %-17s  %-15s  %-16s  %-8s  %-6s  %-7s  %s\n' "-----------------" "---------------" "----------------" "--------" "------" "-------" "-----"
    local line
    while IFS= read -r line; do roster_row " " "$line"; done <"$1"
}

# One check cycle on demand ("trigger_check"): the online list is rewritten by every cycle, and
# the daemon answers the next call only once the cycle is over.
online_list=$root/tmp/online_devlist
run_cycle() {
    local before i
    before=$(stat -c %y "$online_list" 2>/dev/null || true)
    node ubus call lanroster trigger_check >/dev/null 2>&1 || return 0
    for ((i = 0; i < 150; i++)); do
        [ "$(stat -c %y "$online_list" 2>/dev/null || true)" = "$before" ] || break
        sleep 0.1
    done
    node ubus -t 60 call lanroster get_ARP >/dev/null 2>&1 || true
}
# The online list's lines (MAC, address, host name, wired or wireless, HOST/GUEST/IOT) as one
# table row each, with the port the simulator plugged the MAC into.
online_row() { # <mark> <line>
    local mark=$1 mac ip host link list
    read -r mac ip host link list <<<"$2"
    printf '%s %-17s  %-15s  %-16s  %-8s  %-5s  %s\n' "$mark" "$mac" "$ip" "$host" "$link" "$list" "$(sim_port "$mac")"
}
print_online() { # <copy of the online list>
    printf '  %-17s  %-15s  %-16s  %-8s  %-5s  %s\n' "MAC" "address" "host name" "link" "list" "port"
    printf '  %-17s  %-15s  %-16s  %-8s  %-5s  %s\n' "-----------------" "---------------" "----------------" "--------" "-----" "-----"
    local line
    while IFS= read -r line; do online_row " " "$line"; done < <(sort -k2,2V "$1")
}

# The lines that came (+) and went (-) between two views, each shown by the given row printer.
show_changes() { # <row printer> <before> <after>
    local joined left line
    joined=$(comm -13 <(sort "$2") <(sort "$3") || true)
    left=$(comm -23 <(sort "$2") <(sort "$3") || true)
    [ -n "$joined" ] || [ -n "$left" ] || echo "  (no change yet)"
    if [ -n "$joined" ]; then
        while IFS= read -r line; do "$1" "+" "$line"; done <<<"$joined"
    fi
    if [ -n "$left" ]; then
        while IFS= read -r line; do "$1" "-" "$line"; done <<<"$left"
    fi
}

echo "== bringing up the main AP and its clients (sim/topologies/main.topo)"
"$sim" up main
echo
"$sim" status | sed 's/^/  /'
echo

if ! daemon_up; then
    echo "== the roster daemon is not running on the node (not built yet?): nothing more to show"
    echo "   leases written by the DHCP server:"
    sed 's/^/    /' "$root/tmp/udhcpd_br-lan.leases"
    exit 0
fi

before=$(mktemp)
after=$(mktemp)
online_before=$(mktemp)
online_after=$(mktemp)
trap 'rm -f "$before" "$after" "$online_before" "$online_after"; cleanup' EXIT
roster_view >"$before"
echo "== the roster: 'ubus call lanroster get_myself' ($(wc -l <"$before") clients of this node)"
print_table "$before"
echo

run_cycle
cp "$online_list" "$online_before" 2>/dev/null || true
hooks_seen=$(wc -l <"$root/tmp/sim/hooks.log" 2>/dev/null || echo 0)

# The client events as they arrive, each with its delay after the action that caused it.
marks=$(mktemp)
seen=$(mktemp)
watcher=
trap 'rm -f "$before" "$after" "$online_before" "$online_after" "$marks" "$seen"; [ -z "$watcher" ] || kill "$watcher" 2>/dev/null; cleanup' EXIT
cli=${LR_BUILD_DIR:-$here/../build/debug}/src/lanroster-cli
if [ -x "$cli" ]; then
    "$sim" exec main "$cli" --json watch 2>/dev/null > >(python3 -u "$here/lib/demo_events.py" "$marks" "$seen") &
    watcher=$!
    sleep 0.3
fi
client_mac() { # <client>: its MAC as the roster writes it, nothing for a client not plugged in
    [ ! -f "$state/clients/$1/conf" ] || sed -n 's/^mac=//p' "$state/clients/$1/conf" | tr 'a-f:' 'A-F-'
}
# Runs a simulator verb on a client and marks when it began, for the event's delay.
act() { # <what> <verb> <client> [args...]
    local what=$1 t mac
    shift
    t=$(date +%s%N) mac=$(client_mac "$2")
    "$sim" "$@"
    [ -n "$mac" ] || mac=$(client_mac "$2")
    echo "$t $mac $what" >>"$marks"
}

echo "== a tablet joins the guest network on 5 GHz; the visitor's phone leaves"
echo "   (client events, from 'lanroster-cli watch', show as they arrive)"
act "the tablet joins" add-client tablet main:ath11 hostname=tablet lease=quoted type=7 respond=mdns signal=40
visitor_mac=$(client_mac visitor)
act "the visitor leaves" remove-client visitor
tablet_mac=$(sed -n 's/^mac=//p' "$state/clients/tablet/conf" | tr 'a-f:' 'A-F-')
echo "   the radio reports both to the daemon (its \"access\" method); waiting for the roster to show it"
start=$SECONDS
while [ $((SECONDS - start)) -lt 30 ]; do
    roster_view >"$after"
    if grep -q "^$tablet_mac"$'\t' "$after" && ! grep -q "^${visitor_mac:-none}"$'\t' "$after"; then
        break
    fi
    sleep 1
done
echo "   after $((SECONDS - start)) s"
echo
echo "== what changed in the roster"
show_changes roster_row "$before" "$after"
echo
echo "== now ($(wc -l <"$after") clients)"
print_table "$after"

echo
echo "== the online list before they came and went: /tmp/online_devlist ($(wc -l <"$online_before") clients)"
print_online "$online_before"
echo
echo "== one check cycle later ('ubus call lanroster trigger_check')"
run_cycle
cp "$online_list" "$online_after" 2>/dev/null || true
show_changes online_row "$online_before" "$online_after"
# cloudpush uploads the tablet's record on its own, once the cycle's batch event reaches it
for ((i = 0; i < 50; i++)); do
    grep -q "^new_cloudpush_func .*$tablet_mac" "$root/tmp/sim/hooks.log" 2>/dev/null && break
    sleep 0.1
done
echo "   the hook calls since then (tmp/sim/hooks.log):"
tail -n +"$((hooks_seen + 1))" "$root/tmp/sim/hooks.log" 2>/dev/null | grep -v ' {}$' | sed 's/^/     /' || true
echo
echo "== the online list now ($(wc -l <"$online_after") clients)"
print_online "$online_after"
if [ -n "$watcher" ]; then
    # the events of both changes, should the last cycle have been the one to tell them
    for ((i = 0; i < 50; i++)); do
        grep -q "^join $tablet_mac\$" "$seen" && grep -q "^leave $visitor_mac\$" "$seen" && break
        sleep 0.1
    done
    kill "$watcher" 2>/dev/null || true
    watcher=
fi
