#!/usr/bin/env bash
# End-to-end run of the mesh roster on a simulated main AP and two range extenders
# (mesh_roster.topo), every node running its roster daemon: the extenders report their clients'
# joins and departures through "sync" "request", the main AP gathers their lists and serves
# every client with the device id of the node it hangs off.  Check cycles run on demand
# ("trigger_check") node by node, so the order of reports and fetches is the run's own.
# Needs root (exit 77).
set -euo pipefail

export LRS_PREFIX=${LRS_PREFIX:-lrr-} LRS_STATE_DIR=${LRS_STATE_DIR:-/run/lanroster-sim-mesh-roster}
export LR_SIM_DAEMON_ARGS=-d
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
need_built "$build/src/lanroster"

node_root() { echo "$state/nodes/$1/root"; }
at() { local n=$1; shift; sim exec "$n" "$@"; } # <node> <cmd...>
# The main AP's roster (get, request type 0) as "<MAC> <device id>" lines, sorted.  The bus tool
# prints the reply's unnamed tables as no parser takes them, so the members are read off its
# lines.
roster() {
    at main ubus call lanroster get '{"request_type":0}' | awk -F'"' '
        $2 == "mac" { mac = $4 } $2 == "device_id" { print mac, $4 }' | sort
}
forget_fdb() { # <node> <mac aa:bb:..>: drops what the node's br-lan learned of the MAC
    local dev
    for dev in $(fdb_port "$2" "$1"); do
        bridge -n "${prefix}n-$1" fdb del "$2" dev "$dev" master
    done
}
dev_id() { sed -n 's/^DEV_ID=//p' "$(node_root "$1")/etc/sim/unitinfo"; }
reports_from() { count "\"node\":\"$1\"" "$(node_root main)/var/run/sim/sync/reports"; }
# Every node: the extenders report, then the main AP fetches and serves (two cycles: a client
# is served once it is in the previous view too).
round() {
    cycle re1
    cycle re2
    cycle main
    cycle main
}

sim down >/dev/null 2>&1 || true
phase "up: three nodes, a daemon on each"
ok "up" sim up "$src/tests/e2e/sim/mesh_roster.topo"
for n in main re1 re2; do
    ok "the daemon of $n is published" wait_for 150 at "$n" ubus list lanroster
done
declare -A id mac
for n in main re1 re2; do id[$n]=$(dev_id "$n"); done
for c in desktop nas; do mac[$c]=$(dash_mac "$(conf "$c" mac)"); done

phase "each client with the device id of its node"
round
eq "main AP's roster" "$(printf '%s %s\n' "${mac[desktop]}" "${id[main]}" "${mac[nas]}" "${id[re1]}" | sort)" \
    "$(roster)"

phase "a client joins on re1"
ok "pad joins re1's 5 GHz radio" sim add-client pad re1:ath1 hostname=pad signal=35
pad_mac=$(conf pad mac)
mac[pad]=$(dash_mac "$pad_mac")
before=$(reports_from re1)
cycle re1
eq "re1 sent one report" $((before + 1)) "$(reports_from re1)"
ok "the report names pad in its conn_list" grep -q "\"conn_list\":\[[^]]*\"mac\":\"${mac[pad]}\"" \
    "$(node_root main)/var/run/sim/sync/reports"
ok "re1 counts the report confirmed" grep -qF '!!!sucess to send , update last_client_list!!!' \
    "$(node_root re1)/dev/console"
cycle main
cycle main
eq "pad is served with re1's device id within two main AP cycles" "${mac[pad]} ${id[re1]}" \
    "$(roster | grep -F "${mac[pad]}")"

phase "it roams to re2"
ok "pad moves to re2's radio" sim move-client pad re2:ath1
round
eq "pad is served once, with re2's device id" "${mac[pad]} ${id[re2]}" "$(roster | grep -F "${mac[pad]}")"
# re1 still sees it behind its uplink (its bridge learned it there from re2's side): a device
# of another mesh node, which the main AP does not take over its own station's node.

phase "it leaves"
ok "pad leaves" sim remove-client pad
# Every bridge of the mesh learned pad somewhere; they age it out in minutes, the run at once.
for n in main re1 re2; do
    ok "$n's bridge forgets pad" forget_fdb "$n" "$pad_mac"
done
round
eq "pad is no longer served" "" "$(roster | grep -F "${mac[pad]}" || true)"
eq "the others stay" "$(printf '%s %s\n' "${mac[desktop]}" "${id[main]}" "${mac[nas]}" "${id[re1]}" | sort)" \
    "$(roster)"

phase "re1 loses its backhaul, then gets it back"
ok "cut re1's link" sim link-down re1
ok "cam joins re1 meanwhile" sim add-client cam re1:ath1 hostname=cam dhcp=no signal=20
mac[cam]=$(dash_mac "$(conf cam mac)")
before=$(reports_from re1)
failed_before=$(count 'Failed to send client info to FAP, need to resent again' "$(node_root re1)/dev/console")
cycle re1
cycle re1
# (The periodic cycle may add an attempt of its own meanwhile.)
ok "both reports went unconfirmed" test "$(count 'Failed to send client info to FAP, need to resent again' "$(node_root re1)/dev/console")" \
    -ge $((failed_before + 2))
eq "none reached the main AP" "$before" "$(reports_from re1)"
ok "restore re1's link" sim link-up re1
cycle re1
eq "the resend reached the main AP once" $((before + 1)) "$(reports_from re1)"
ok "the resend carries cam" bash -c "tail -n 1 '$(node_root main)/var/run/sim/sync/reports' | grep -qF '${mac[cam]}'"
cycle re1
eq "nothing is sent twice" $((before + 1)) "$(reports_from re1)"
cycle main
cycle main
eq "every client once, with its node" "$(printf '%s %s\n' "${mac[desktop]}" "${id[main]}" "${mac[nas]}" "${id[re1]}" "${mac[cam]}" "${id[re1]}" | sort)" \
    "$(roster)"

phase "out of AP work mode, a lost backhaul keeps what the main AP's neighbour table holds"
# Without the DHCP hook the main AP judges liveness from its own tables: an extender whose
# list no longer comes in has its clients put back while the neighbour table still knows them.
ok "main AP: work mode other than AP" at main sh -c 'uci set sysmode.sysmode.mode=RE && uci commit sysmode'
ok "the main AP's daemon started again" restart_daemon
ok "watch joins re1 with a lease" sim add-client watch re1:ath1 hostname=watch signal=20
mac[watch]=$(dash_mac "$(conf watch mac)")
nas_ip=$(client_addr nas)
# what follows hangs on the main AP's entries of both
ok "the main AP's neighbour entries of nas and watch pinned" pin_neigh -4 nas watch
cycle re1
cycle main
cycle main
devlist=$(node_root main)/tmp/online_devlist
hooks=$(node_root main)/tmp/sim/hooks.log
listed() { awk -v m="$1" '$1 == m' "$devlist"; }
ok "nas is online on the main AP" test -n "$(listed "${mac[nas]}")"
ok "watch is online on the main AP" test -n "$(listed "${mac[watch]}")"
ok "cut re1's link" sim link-down re1
# The mesh notices the extender is gone, which has the main AP fetch the lists again.
ok "re1 leaves the bound mesh" sim mesh-dev re1 role=UNBIND
ok "the main AP's neighbour table forgets nas" ip -n "$ns" neigh del "$nas_ip" dev br-lan
: >"$hooks"
cycle main
console=$(node_root main)/dev/console
ok "nas is looked for and not found" grep -qF "fill_missed_re_client_list client(${mac[nas]}) found:false" "$console"
ok "watch is looked for and found" grep -qF "fill_missed_re_client_list client(${mac[watch]}) found:true" "$console"
ok "watch stays in the online list" test -n "$(listed "${mac[watch]}")"
eq "nas is gone from it" "" "$(listed "${mac[nas]}")"
ok "nas is reported disassociated at once" grep -q "^access_client_func .*\"mac\":\"${mac[nas]}\".*\"action\":\"disassociate\"" "$hooks"
eq "watch is not reported" 0 "$(grep -c "${mac[watch]}" "$hooks" || true)"
ok "restore re1's link" sim link-up re1
ok "re1 is bound again" sim mesh-dev re1 role=RE

phase "down"
ok "down" sim down
ok "nothing left" nothing_left
finish
