#!/usr/bin/env bash
# End-to-end run of the check cycle on the main AP: the default topology comes up with the
# daemon at debug level; "trigger_check" answers "re": 0 and then runs exactly one cycle; "get"
# in AP mode lists the clients the cycle saw twice, with their guest text, wire type and address;
# "get" by address tells guest, main and unknown apart. Then the daemon restarts as a node that
# does not use the DHCP hook, so the cycle works from the neighbour table: a client that takes
# another address is noticed, and the client table file is written. Needs root (exit 77).
set -euo pipefail

export LRS_PREFIX=lrc- LRS_STATE_DIR=/run/lanroster-sim-cycle LR_SIM_DAEMON_ARGS=-d
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
daemon=$build/src/lanroster
member=$build/tests/e2e/sim/sim_bus_member
need_built "$daemon" "$member"

sim down >/dev/null 2>&1 || true
phase "up"
ok "up" sim up main
clients=$(cd "$state/clients" && ls)
ok "the daemon's object is published" wait_daemon
console=$root/dev/console
cycles() { grep -c 'dbg: \[check_client_info\] Start check updated client info\.' "$console" || true; }
trigger() { # runs one cycle and waits for it to end
    local before
    before=$(grep -c 'dbg: \[trigger_client_info_check\] Trigger' "$console" || true)
    in_node ubus call lanroster trigger_check >"$tmp/trigger" 2>&1
    for _ in $(seq 1 100); do
        [ "$(grep -c 'dbg: \[trigger_client_info_check\] Trigger' "$console" || true)" -gt "$before" ] &&
            grep -q "$1" <(tail -n 5 "$console") && return 0
        sleep 0.1
    done
    return 1
}

phase "trigger_check runs one cycle"
n0=$(cycles)
in_node ubus call lanroster trigger_check >"$tmp/trigger" 2>&1
eq "trigger_check replies re 0" '{ "re": 0 }' "$(tr -d '\n\t' <"$tmp/trigger" | sed 's/{"re": 0}/{ "re": 0 }/')"
sleep 2
eq "exactly one cycle ran" 1 "$(($(cycles) - n0))"
ok "the messages of the method" grep -q 'dbg: \[trigger_client_check\] trigger to check client info immediately\.' "$console"

phase "get in AP mode"
in_node ubus call lanroster trigger_check >/dev/null 2>&1
sleep 1
in_node ubus call lanroster get '{"request_type":0}' >"$tmp/get" 2>&1
python3 - "$tmp/get" >"$tmp/got" <<'PY'
import json, sys
text = open(sys.argv[1]).read().strip()
for e in json.loads("[" + text[1:-1] + "]"):
    print("|".join(str(e[k]) for k in ("mac", "ip", "wire_type", "guest")))
PY
for c in $clients; do
    mac=$(dash_mac "$(conf "$c" mac)")
    wire=wired guest=NON_GUEST
    if [ "$(sed -n 's/^type=//p' "$state/nodes/main/ports/$(conf "$c" port)")" = radio ]; then
        wire=wireless
        [ "$(sed -n 's/^network=//p' "$state/nodes/main/ports/$(conf "$c" port)")" != guest ] || guest=GUEST
    fi
    eq "$c listed with address, wire type and guest text" "$mac|$(client_addr "$c")|$wire|$guest" \
        "$(grep "^$mac|" "$tmp/got" || true)"
done
eq "eight clients" 8 "$(wc -l <"$tmp/got")"

phase "get by address"
as_int() { # dotted address -> the signed 32-bit value of its bytes in network order
    python3 -c 'import socket,struct,sys; print(struct.unpack("=i", socket.inet_aton(sys.argv[1]))[0])' "$1"
}
guest_of() { in_node "$member" lanroster get "{\"request_type\":1,\"ipv4_addr\":$(as_int "$1")}" guest 2>&1 || true; }
eq "the guest visitor" 1 "$(guest_of "$(client_addr visitor)")"
eq "the phone" 0 "$(guest_of "$(client_addr phone)")"
eq "an unused address" 2 "$(guest_of 192.168.1.250)"

phase "the main AP without the DHCP hook: liveness from the neighbour table"
# The node's own role stays the main AP (repacd), but its work-mode setting is not "AP", so the
# daemon starts without the DHCP hook and the cycle reads the neighbour table.
ok "sysmode other than AP" sim exec main sh -c 'uci set sysmode.sysmode.mode=RE && uci commit sysmode'
pid=$(cat "$root/var/run/sim/lanroster.child.pid")
kill "$pid"
for _ in $(seq 1 100); do
    new=$(cat "$root/var/run/sim/lanroster.child.pid" 2>/dev/null || true)
    [ -n "$new" ] && [ "$new" != "$pid" ] && kill -0 "$new" 2>/dev/null && break
    sleep 0.1
done
ok "the supervisor started the daemon again" test "$new" != "$pid"
ok "the daemon's object is published again" wait_daemon
for c in $clients; do in_node ping -c 1 -W 1 "$(client_addr "$c")" >/dev/null 2>&1 || true; done
in_node ubus call lanroster trigger_check >/dev/null 2>&1
sleep 3
ok "the cycle read the neighbour table" grep -q 'dbg: \[get_neigh_table_period\] fill neigh client list periodically' "$console"

cns=${prefix}c-desktop
dev=$(ip -n "$cns" -o -4 addr show | awk '$2 != "lo" { print $2; exit }')
old=$(client_addr desktop)
new_addr=192.168.1.241
ok "desktop takes another address" sh -c "ip -n $cns addr flush dev $dev && ip -n $cns addr add $new_addr/24 dev $dev"
ip -n "$ns" neigh del "$old" dev br-lan 2>/dev/null || true
ok "the node reaches desktop at its new address" in_node ping -c 1 -W 2 "$new_addr"
in_node ubus call lanroster trigger_check >/dev/null 2>&1
mac=$(dash_mac "$(conf desktop mac)")
for _ in $(seq 1 50); do
    grep -q "ERR: client($mac) ip has changed:$old ===> $new_addr, need to update client table" "$console" && break
    sleep 0.1
done
ok "the address change is noticed" grep -q "ERR: client($mac) ip has changed:$old ===> $new_addr, need to update client table" "$console"
sleep 2
ok "the client table file is written" grep -q 'dbg: \[check_client_info\] update client table' "$console"
ok "it shows desktop at its new address" grep -q "\"ip\":\"$new_addr\",\"mac\":\"$mac\"" "$root/tmp/lanroster/client_table"

finish
