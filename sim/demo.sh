#!/usr/bin/env bash
# The demo: the main AP with a household of clients on the simulated LAN, what the roster
# daemon answers about them, then one device joining and one leaving. Everything is torn down
# on exit, also on Ctrl-C.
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

# The daemon's neighbour view as "ip mac" lines (the ubus tool prints unnamed tables, which
# is no JSON a parser takes; the pairs are read off the lines).
arp_view() {
    node ubus call lanroster get_ARP 2>/dev/null | awk -F'"' '
        /"ip":/ { ip = $4 } /"mac":/ { mac = $4 }
        /}/ && ip != "" && mac != "" { print ip, mac; ip = ""; mac = "" }' | sort -t. -k4,4n
}

# What the simulator knows about a MAC, to put a name to the daemon's rows.
sim_label() { # <MAC with dashes>
    local want=${1,,} f c
    want=${want//-/:}
    for f in "$state"/clients/*/conf; do
        [ -f "$f" ] || continue
        if grep -qx "mac=$want" "$f"; then
            c=${f%/conf}
            c=${c##*/}
            printf '%s on %s (%s)\n' "$c" "$(sed -n 's/^port=//p' "$f")" "$(port_kind "$(sed -n 's/^port=//p' "$f")")"
            return
        fi
    done
    echo "-"
}
port_kind() {
    local p=$state/nodes/main/ports/$1 t b n
    t=$(sed -n 's/^type=//p' "$p")
    b=$(sed -n 's/^band=//p' "$p")
    n=$(sed -n 's/^network=//p' "$p")
    case $t in
    radio) printf '%s, %s network' "${b/band2_4/2.4 GHz}" "$n" | sed 's/band5/5 GHz/; s/band6/6 GHz/' ;;
    switch) printf 'wired, behind a switch' ;;
    *) printf 'wired' ;;
    esac
}

print_table() { # <file of "ip mac" lines>
    printf '  %-15s  %-17s  %s\n' "IP" "MAC" "simulated device"
    printf '  %-15s  %-17s  %s\n' "---------------" "-----------------" "----------------"
    local ip mac
    while read -r ip mac; do
        printf '  %-15s  %-17s  %s\n' "$ip" "$mac" "$(sim_label "$mac")"
    done <"$1"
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

echo "== waiting for the daemon's first check cycle (it runs 15 s after the daemon starts)"
cycle_done() {
    local f
    for f in tmp/lanroster/myself_client_list tmp/lanroster/client_table tmp/online_devlist; do
        [ -s "$root/$f" ] && return 0
    done
    return 1
}
daemon_age() { # seconds since the daemon process started, or 0
    local pid
    pid=$(cat "$root/var/run/sim/lanroster.child.pid" 2>/dev/null || true)
    [[ $pid =~ ^[0-9]+$ ]] && ps -o etimes= -p "$pid" 2>/dev/null | tr -d ' ' || echo 0
}
for _ in $(seq 1 300); do
    cycle_done && break
    age=$(daemon_age)
    [ "${age:-0}" -ge 17 ] && break
    sleep 0.1
done
if cycle_done; then
    echo "   first cycle done"
else
    echo "   the daemon has run for $(daemon_age) s"
fi
echo
before=$(mktemp)
after=$(mktemp)
trap 'rm -f "$before" "$after"; cleanup' EXIT
arp_view >"$before"
echo "== the daemon's answer to 'ubus call lanroster get_ARP' ($(wc -l <"$before") neighbours)"
print_table "$before"
echo

echo "== a tablet joins the guest network on 5 GHz; the visitor's phone leaves"
"$sim" add-client tablet main:ath11 hostname=tablet lease=quoted type=7 respond=mdns signal=40
visitor_ip=$(cat "$state/clients/visitor/ip" 2>/dev/null || true)
visitor_label=$(sim_label "$(sed -n 's/^mac=//p' "$state/clients/visitor/conf" | tr 'a-f:' 'A-F-')")
"$sim" remove-client visitor
# Nothing tells the AP's kernel that a device is gone: its neighbour entry fails only once
# the AP tries to reach it (as the roster's ARP refresher does) and its reachable time has
# run out, which can take up to a minute. The demo knocks every few seconds meanwhile.
tablet_mac=$(sed -n 's/^mac=//p' "$state/clients/tablet/conf" | tr 'a-f:' 'A-F-')
echo "   waiting until the daemon's view shows both (the kernel may hold a neighbour up to a minute)"
start=$SECONDS
while [ $((SECONDS - start)) -lt 75 ]; do
    arp_view >"$after"
    if grep -q " $tablet_mac\$" "$after" && { [ -z "$visitor_ip" ] || ! grep -q "^$visitor_ip " "$after"; }; then
        break
    fi
    if [ -n "$visitor_ip" ] && [ $(((SECONDS - start) % 3)) -eq 0 ]; then
        node ping -c 1 -W 1 "$visitor_ip" >/dev/null 2>&1 || true
    else
        sleep 1
    fi
done
echo "   after $((SECONDS - start)) s"
echo
echo "== what changed in the daemon's answer"
joined=$(comm -13 <(sort "$before") <(sort "$after") || true)
left=$(comm -23 <(sort "$before") <(sort "$after") || true)
[ -n "$joined" ] || [ -n "$left" ] || echo "  (no change yet)"
if [ -n "$joined" ]; then
    while read -r ip mac; do printf '  + %-15s  %-17s  %s\n' "$ip" "$mac" "$(sim_label "$mac")"; done <<<"$joined"
fi
if [ -n "$left" ]; then
    while read -r ip mac; do printf '  - %-15s  %-17s  %s\n' "$ip" "$mac" "$(if [ "$ip" = "$visitor_ip" ]; then echo "$visitor_label, left"; else echo -; fi)"; done <<<"$left"
fi
echo
echo "== now ($(wc -l <"$after") neighbours)"
print_table "$after"
