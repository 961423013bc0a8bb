#!/usr/bin/env bash
# End-to-end run of the ARP refresher on the main AP: the default topology comes up with
# lanroster_arping under its supervisor (lease pass every 2 s, debug output) and without the
# roster daemon, so nothing else on the node talks to the clients. A client whose neighbour
# entry is flushed from the node's table is probed, and its entry comes back with its MAC. Then,
# with the daemon running as well, a flushed client is probed back and stays in its roster.
# SIGTERM ends the refresher at once. Needs root (exit 77).
set -euo pipefail

export LRS_PREFIX=lra- LRS_STATE_DIR=/run/lanroster-sim-arping LR_SIM_DAEMON=0 \
    LR_SIM_ARPING_ARGS="-d -p 2"
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
arping=$build/src/lanroster_arping
need_built "$arping"

sim down >/dev/null 2>&1 || true
phase "up"
ok "up" sim up main
console=$root/dev/console
child_pid() { cat "$root/var/run/sim/arping.child.pid" 2>/dev/null || true; }
running() { local p; p=$(child_pid); [ -n "$p" ] && kill -0 "$p" 2>/dev/null; }
waitfor() { # <tenths> <command...>
    local n=$1
    shift
    while ! "$@" >/dev/null 2>&1; do
        n=$((n - 1))
        [ $n -gt 0 ] || return 1
        sleep 0.1
    done
}
ok "the refresher runs under its supervisor" waitfor 100 running
ok "it started" waitfor 50 grep -q 'lanroster_arping: INFO: init_arping' "$console"
ok "it reads the leases" waitfor 100 grep -q 'dbg: \[update_arp_table_by_dhcp\] ping dhcp lease items' "$console"

phase "a flushed neighbour entry is probed back"
c=desktop
addr=$(client_addr "$c")
mac=$(conf "$c" mac)
ok "$c has a lease" grep -q " $mac $addr " "$root/tmp/udhcpd_br-lan.leases"
entry() { ip -n "$ns" neigh show "$addr" dev br-lan | grep -i "lladdr $mac"; }
ok "the node learns $c" waitfor 100 sh -c "ip netns exec $ns ping -c 1 -W 1 $addr >/dev/null; ip -n $ns neigh show $addr dev br-lan | grep -qi 'lladdr $mac'"
ip -n "$ns" neigh flush to "$addr" dev br-lan
mark=$(wc -l <"$console")
probed() { tail -n "+$((mark + 1))" "$console" | grep -q "dbg: \[raw_ping\] _ping =====> $addr$"; }
ok "the lease pass probes $c" waitfor 100 probed
ok "ARP request first" sh -c "tail -n +$((mark + 1)) '$console' | grep -m1 -e '_arping =====> $addr\$' -e '_ping =====> $addr\$' | grep -q _arping"
ok "the entry of $c is back with its MAC" waitfor 100 entry
ok "the next pass finds it and resets its state" waitfor 100 sh -c "tail -n +$((mark + 1)) '$console' | grep -qi 'updated \[ping state\] mac:$mac ip: $addr, missing cnt: 0, interval left: 0'"

phase "with the roster daemon, the probed-back client stays in its roster"
ok "down" sim down
ok "up with the daemon" env LR_SIM_DAEMON=1 "$src/sim/sim" up main
ok "the daemon is on the bus" waitfor 100 in_node ubus list lanroster
ok "the refresher runs again" waitfor 100 running
ok "the node learns $c" waitfor 100 sh -c "ip netns exec $ns ping -c 1 -W 1 $addr >/dev/null; ip -n $ns neigh show $addr dev br-lan | grep -qi 'lladdr $mac'"
ip -n "$ns" neigh flush to "$addr" dev br-lan
ok "the entry of $c is probed back" waitfor 100 entry
dmac=$(dash_mac "$mac")
ok "get_ARP shows $c" sh -c "ip netns exec $ns env LANROSTER_ROOT='$root' PATH='$root/usr/bin:$root/usr/sbin:$PATH' ubus call lanroster get_ARP | grep -q '\"mac\": \"$dmac\"'"
in_node ubus call lanroster trigger_check >/dev/null 2>&1 || true
sleep 1
in_node ubus call lanroster trigger_check >/dev/null 2>&1 || true
sleep 1
ok "the roster (get) lists $c at its address" sh -c "ip netns exec $ns env LANROSTER_ROOT='$root' PATH='$root/usr/bin:$root/usr/sbin:$PATH' ubus call lanroster get '{\"request_type\":0}' | tr -d '\n\t ' | grep -q '\"ip\":\"$addr\",\"hostname\":\"[^\"]*\",\"mac\":\"$dmac\"'"

phase "SIGTERM"
pid=$(child_pid)
kill -TERM "$pid"
ok "the refresher ends" waitfor 50 sh -c "! kill -0 $pid 2>/dev/null || grep -q '^State:.*Z' /proc/$pid/status"
ok "and says so" grep -q 'lanroster_arping: ERR: lanroster arping has been finished' "$console"

finish
