#!/usr/bin/env bash
# End-to-end run of the online reporting on the main AP (online.topo), with the roster daemon at
# debug level and cloudpush beside it, as the simulator runs them.  Check cycles run on demand
# ("trigger_check"); what counts is what the node's files show: the online device list
# <root>/tmp/online_devlist and the management layer's hook calls in <root>/tmp/sim/hooks.log.
#
# In AP work mode the daemon takes addresses from the DHCP hook file, and every client it holds
# counts as online: a device joins (associate event, upload) and a station leaves (disassociate
# at the next cycle, no upload), but a wired device unplugged behind the switch stays listed for
# as long as br-lan keeps its MAC and is reported gone at the first cycle after the bridge has
# forgotten it.  The missed-cycle count for wired devices belongs to liveness from the neighbour
# table, so the run then restarts the daemon on the same main AP with a work mode other than AP:
# unplugged, the device is out of the neighbour table but still in the bridge, and it is reported
# disassociated at its third missed cycle and not before.  Needs root (exit 77).
set -euo pipefail

export LRS_PREFIX=${LRS_PREFIX:-lro-} LRS_STATE_DIR=${LRS_STATE_DIR:-/run/lanroster-sim-online}
export LR_SIM_DAEMON_ARGS=-d
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
need_built "$build/src/lanroster" "$build/src/cloudpush"

console=$root/dev/console
hooks=$root/tmp/sim/hooks.log
devlist=$root/tmp/online_devlist

# The hook calls, one a line: <hook>|<action>|<mac>|<name>|<guest>|<network_type>|<ip>, the
# end-of-batch call as <hook>|{}.
events() {
    python3 - "$hooks" <<'PY'
import json, sys
try:
    lines = open(sys.argv[1]).read().splitlines()
except FileNotFoundError:
    lines = []
for line in lines:
    hook, _, text = line.partition(" ")
    if hook not in ("access_client_func", "new_cloudpush_func"):
        continue
    o = json.loads(text)
    if not o:
        print(hook + "|{}")
        continue
    print("|".join([hook] + [str(o.get(k)) for k in ("action", "mac", "name", "guest", "network_type", "ip")]))
PY
}
events_of() { events | awk -F'|' -v h="$1" -v m="$2" '$1 == h && $3 == m' || true; } # <hook> <MAC>
nevents() { events_of "$1" "$2" | wc -l; }
# What the hook line of a client says once the action is known: <action>|<mac>|<name>|...
event_row() { events_of "$1" "$2" | awk -F'|' -v a="$3" '$2 == a { sub(/^[^|]*\|/, ""); print }' | tail -n 1; }
listed() { awk -v m="$1" '$1 == m' "$devlist" 2>/dev/null || true; } # <MAC>: its online list line

sim down >/dev/null 2>&1 || true
phase "up with the daemon and cloudpush"
ok "up" sim up "$src/tests/e2e/sim/online.topo"
ok "the daemon's object is published" wait_daemon
ok "cloudpush listens" wait_for 100 test -s "$root/var/run/sim/cloudpush.child.pid"
# The daemon started with the node, before the clients: started again on the settled LAN, its
# first pass sees all three at once, whenever its periodic cycle would have come.
ok "the daemon started again by its supervisor" restart_daemon
: >"$hooks"
# The node's kernel confirms its neighbours for a few seconds only, so that an unplugged device's
# entry goes stale, is probed and fails within seconds rather than the better part of a minute.
ok "short neighbour confirmation on br-lan" ip netns exec "$ns" sh -c \
    'sysctl -qw net.ipv4.neigh.br-lan.base_reachable_time_ms=2000 net.ipv4.neigh.br-lan.delay_first_probe_time=1'
declare -A mac addr
for c in desk nas phone; do
    mac[$c]=$(dash_mac "$(conf "$c" mac)")
    addr[$c]=$(client_addr "$c")
done
neigh_dump='dbg: [get_neigh_table_period] fill neigh client list periodically'

phase "the first pass reports every online client once, and uploads it"
cycle
for c in desk nas phone; do
    wire=wired
    [ "$c" != phone ] || wire=wireless
    eq "$c in the online list" "${mac[$c]} ${addr[$c]} $c $wire HOST" "$(listed "${mac[$c]}")"
    eq "$c reported associated once" 1 "$(nevents access_client_func "${mac[$c]}")"
    eq "the access hook's event for $c" "associate|${mac[$c]}|$c|NON_GUEST|0|${addr[$c]}" \
        "$(event_row access_client_func "${mac[$c]}" associate)"
done
ok "cloudpush hands the three records on" wait_for 100 at_least 3 new_cloudpush_func "$hooks"
for c in desk nas phone; do
    eq "the upload of $c" "associate|${mac[$c]}|$c|NON_GUEST|0|${addr[$c]}" \
        "$(event_row new_cloudpush_func "${mac[$c]}" associate)"
done
eq "the batch file is gone once read" "" "$(cd "$root/tmp" && ls -- *_upload_message 2>/dev/null || true)"
ok "the pass ends with the end-of-batch call" grep -qx 'access_client_func {}' "$hooks"

phase "a second pass with nothing changed reports nothing"
before=$(events | wc -l)
cycle
eq "no hook call" "$before" "$(events | wc -l)"
eq "the same three clients listed" 3 "$(wc -l <"$devlist")"

phase "a guest tablet joins on 5 GHz"
ok "tablet joins" sim add-client tablet main:ath11 hostname=tablet lease=quoted type=7 signal=30
tablet=$(dash_mac "$(conf tablet mac)")
tablet_addr=$(client_addr tablet)
cycle
eq "tablet in the online list as a guest" "$tablet $tablet_addr tablet wireless GUEST" "$(listed "$tablet")"
eq "tablet reported associated once" 1 "$(nevents access_client_func "$tablet")"
eq "its event names it a guest of network 1" "associate|$tablet|tablet|GUEST|1|$tablet_addr" \
    "$(event_row access_client_func "$tablet" associate)"
ok "cloudpush uploads it" wait_for 100 test "$(nevents new_cloudpush_func "$tablet")" -ge 1
eq "one upload, as a guest" "1|associate|$tablet|tablet|GUEST|1|$tablet_addr" \
    "$(nevents new_cloudpush_func "$tablet")|$(event_row new_cloudpush_func "$tablet" associate)"

phase "the tablet leaves: reported at the next cycle, with nothing uploaded"
ok "tablet leaves" sim remove-client tablet
ok "the daemon saw it disassociate" grep -qF "client($tablet) disassociate by if(ath11)." "$console"
cycle
eq "tablet off the online list" "" "$(listed "$tablet")"
ok "the pass says it disconnected" grep -qF "ERR: client($tablet) disconnected" "$console"
eq "tablet reported disassociated, as the guest it was" "disassociate|$tablet|tablet|GUEST|1" \
    "$(event_row access_client_func "$tablet" disassociate | cut -d'|' -f1-5)"
eq "one disassociate event" 1 "$(events_of access_client_func "$tablet" | grep -c '^[^|]*|disassociate|' || true)"

phase "AP work mode: unplugged behind the switch, nas stays listed while br-lan keeps its MAC"
# No link-layer address any more: a failed or incomplete entry, or none.
neigh_invalid() { ! ip -n "$ns" neigh show "$1" dev br-lan | grep -q lladdr; }
unplug() { # <client> <address>: unplugs it; the node keeps trying to reach it until its entry fails
    sim remove-client "$1"
    for _ in $(seq 1 40); do
        neigh_invalid "$2" && return 0
        in_node ping -c 1 -W 1 "$2" >/dev/null 2>&1 || true
    done
    ip -n "$ns" neigh show "$2" dev br-lan
    return 1
}
nas_mac=$(conf nas mac)
ok "nas unplugged, its neighbour entry failed" unplug nas "${addr[nas]}"
eq "br-lan still holds its MAC on eth3" eth3 "$(fdb_port "$nas_mac")"
for i in 1 2 3; do
    cycle
    eq "cycle $i: nas still in the online list" "${mac[nas]}" "$(listed "${mac[nas]}" | cut -d' ' -f1)"
done
eq "no missed-cycle count for it (every client held counts as online)" 0 \
    "$(count "client(${mac[nas]}) not found in arp table" "$console")"
eq "no disassociate event for it" 0 "$(events_of access_client_func "${mac[nas]}" | grep -c '|disassociate|' || true)"
ok "br-lan forgets the MAC (ageing)" bridge -n "$ns" fdb del "$nas_mac" dev eth3 master
cycle
eq "nas off the online list" "" "$(listed "${mac[nas]}")"
ok "the pass says it disconnected" grep -qF "ERR: client(${mac[nas]}) disconnected" "$console"
eq "nas reported disassociated at that cycle" "disassociate|${mac[nas]}|nas|NON_GUEST|0" \
    "$(event_row access_client_func "${mac[nas]}" disassociate | cut -d'|' -f1-5)"

phase "the main AP in another work mode: liveness from the neighbour table"
# The role stays the main AP (repacd), the work-mode setting is no longer "AP": the daemon
# starts without the DHCP hook, and a client counts as online while the neighbour table holds it.
eq "the DHCP hook in use so far: no neighbour dump in any cycle" 0 "$(count "$neigh_dump" "$console")"
ok "work mode other than AP" sim exec main sh -c 'uci set sysmode.sysmode.mode=RE && uci commit sysmode'
ok "the daemon started again by its supervisor" restart_daemon
ok "nas plugged in again behind the switch" sim add-client nas main:eth3 hostname=nas lease=quoted type=2
addr[nas]=$(client_addr nas)
for c in desk nas phone; do ok "the node reaches $c" in_node ping -c 1 -W 2 "${addr[$c]}"; done
cycle
ok "the cycle reads the neighbour table now" grep -qF "$neigh_dump" "$console"
eq "nas online again" "${mac[nas]} ${addr[nas]}" "$(listed "${mac[nas]}" | cut -d' ' -f1-2)"
eq "reported associated again (a new daemon)" 2 "$(events_of access_client_func "${mac[nas]}" | grep -c '|associate|' || true)"

phase "unplugged, nas misses two cycles and is reported disassociated at the third"
ok "nas unplugged, its neighbour entry failed" unplug nas "${addr[nas]}"
eq "br-lan still holds its MAC" eth3 "$(fdb_port "$nas_mac")"
# Liveness is judged against the legacy client list, which is rebuilt on demand: here by the
# management layer's "update" (its "get" does the same).  From the first miss on, the cycle
# rebuilds it itself until every client is found again.
ok "the management layer refreshes the client list" in_node ubus call lanroster update
missed="ERR: client(${mac[nas]}) not found in arp table disconnect_counter="
gone() { events_of access_client_func "${mac[nas]}" | grep -c '|disassociate|' || true; }
gone0=$(gone)
early=0 seen=
for i in 1 2 3 4 5 6; do
    cycle
    # Read the hook log before the console: a disassociation seen here was logged after its
    # cycle's missed-count line, so that line is in the console read after it.
    d=$(($(gone) - gone0))
    k=$(count "$missed" "$console")
    seen+="$k:$d "
    [ "$d" -eq 0 ] || [ "$k" -ge 3 ] || early=1
    [ "$k" -ge 3 ] || eq "missed cycle $k of 2: nas off this pass's online list" "" "$(listed "${mac[nas]}")"
    [ "$d" -eq 0 ] || break
done
eq "no disassociation before the third missed cycle (missed:reported $seen)" 0 "$early"
eq "the missed counts 0, 1, 2" "0 1 2" "$(grep -F "$missed" "$console" | sed 's/.*=//' | tr '\n' ' ' | sed 's/ $//')"
eq "reported disassociated once" 1 "$(($(gone) - gone0))"
# Reported from the entry of its last missed cycle, which the client list no longer named.
eq "its event" "disassociate|${mac[nas]}|UNKNOWN|NON_GUEST|0" \
    "$(event_row access_client_func "${mac[nas]}" disassociate | cut -d'|' -f1-5)"
# The console alone orders it: no hook call in the cycles of counts 0 and 1, one in that of 2.
eq "hook calls in the cycles of counts 0, 1, 2" "0:0 1:0 2:1" "$(awk -v m="$missed" -v s="$start_line" '
    function flush() { if (c != "") out = out (out == "" ? "" : " ") c ":" n }
    index($0, s) { flush(); c = ""; n = 0; next }
    index($0, m) { c = substr($0, index($0, m) + length(m)) + 0 }
    /Free lua memory!/ { n++ }
    END { flush(); print out }' "$console")"
for c in desk phone; do
    eq "$c stays listed" "${mac[$c]}" "$(listed "${mac[$c]}" | cut -d' ' -f1)"
done
eq "nas not listed" "" "$(listed "${mac[nas]}")"

phase "cloudpush got connects only"
eq "no disassociate record ever uploaded" "" "$(events | awk -F'|' '$1 == "new_cloudpush_func" && $2 != "associate"')"

finish
