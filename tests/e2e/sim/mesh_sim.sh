#!/usr/bin/env bash
# End-to-end run of the simulated mesh: sim/topologies/mesh.topo (a main AP, a range extender
# on a cable and one on the backhaul radio) comes up as one LAN with one DHCP server; the mesh
# stand-ins carry reports and client lists between the nodes over the simulated links only;
# links are cut and restored, a station roams between nodes, and 'down' leaves nothing. The
# roster daemons are left out: this run checks the simulator, not them. Needs root (exit 77).
set -euo pipefail

# A simulation of its own, beside the other e2e runs and any a developer may be running.
export LRS_PREFIX=lrn- LRS_STATE_DIR=/run/lanroster-sim-mesh
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
export LR_SIM_DAEMON=0 LR_SIM_ARPING=0 LR_SIM_CLOUDPUSH=0
need_built "$build/sim/standins/sync-standin" "$build/sim/standins/sim-meshlink" "$build/tools/ubus/ubus"
command -v python3 >/dev/null || {
    echo "FAIL: python3 missing (it reads the JSON files and replies)"
    exit 1
}

sim down >/dev/null 2>&1 || true
nroot() { printf '%s/nodes/%s/root' "$state" "$1"; }
nconf() { sed -n "s/^$2=//p" "$state/nodes/$1/conf"; }
on() { # <node> <cmd...>: in the node's namespace with its tools
    local n=$1
    shift
    ip netns exec "${prefix}n-$n" env LANROSTER_ROOT="$(nroot "$n")" PATH="$(nroot "$n")/usr/bin:$(nroot "$n")/usr/sbin:$PATH" "$@"
}
# JSON text in one canonical line (sorted keys), or the text itself when it is no JSON
canon() { python3 -c 'import json,sys
t=sys.stdin.read()
try: print(json.dumps(json.loads(t), sort_keys=True, separators=(",", ":")))
except ValueError: print(t.strip())'; }

phase "topology files that must be refused, before anything is made"
head=$'node main\nport main eth4\nport main eth3 switch\nport main ath0\nport main ath04'
bad_topos=(
    "$head"$'\nnode re1 kind=re|needs uplink'
    "$head"$'\nnode re1 kind=re uplink=ghost:eth4|unknown node'
    "$head"$'\nnode re1 kind=re uplink=main:eth9|unknown port'
    "$head"$'\nnode re1 kind=re uplink=main:eth3|switch port'
    "$head"$'\nnode re1 kind=re uplink=main:ath0|no backhaul radio'
    "$head"$'\nnode re1 kind=re uplink=main:eth4 lan=10.0.0.2/24|outside the main AP'
    "$head"$'\nnode re1 kind=re uplink=main:eth4 lan=192.168.1.150/24|DHCP pool'
    "$head"$'\nnode re1 kind=re uplink=main:eth4 pool=10-20|no DHCP server'
    "$head"$'\nnode re1 kind=re uplink=main:eth4\nnode re2 kind=re uplink=main:eth4|taken by re1'
    "$head"$'\nnode re1 kind=re uplink=main:eth4\nclient a main:eth4|taken by re1'
    "$head"$'\nnode re1 kind=re uplink=main:eth4\nport re1 eth4|is its uplink'
    "$head"$'\nnode two|one main AP'
    "$head"$'\nnode main2 uplink=main:eth4|no uplink'
    $'node main ula=2001:db8::/64|unique local prefix'
    $'node main ula=fd4c:5253:1::/48|unique local prefix'
    $'node main ipv6=loud|quiet or talk'
    "$head"$'\nnode re1 kind=re uplink=main:eth4 ula=fd00:1::/64|belong on the main AP'
    "$head"$'\nclient a main:ath0 ipv6=fd4c:5253:2::1|LAN\'s prefix'
    "$head"$'\nclient a main:ath0 ipv6=fd4c:5253:1::|LAN\'s prefix'
    "$head"$'\nclient a main:ath0 ipv6=fd4c:5253:1::1::2|LAN\'s prefix'
)
refused_topologies "${bad_topos[@]}"

phase "up"
ok "up" sim up mesh
clients=$(cd "$state/clients" && ls)
declare -A addr_before
for c in $clients; do addr_before[$c]=$(client_addr "$c"); done
long_lived() { # the simulator's services and DHCP clients: pids of their files
    cat "$state"/nodes/*/run/*.pid "$state"/nodes/*/root/var/run/sim/*.pid "$state"/clients/*/run/*.pid 2>/dev/null | sort -n | tr '\n' ' '
}
pids_before=$(long_lived)
ok "second up" sim up mesh
eq "no service or DHCP client started or ended by the second up" "$pids_before" "$(long_lived)"
for c in $clients; do eq "$c keeps its address" "${addr_before[$c]}" "$(client_addr "$c")"; done
sim status >"$tmp/status"
ok "status names re1, its uplink and link" grep -Eq '^  uplink main:eth4 via eth4  link up  level 1$' "$tmp/status"
ok "status names re2, its uplink and link" grep -Eq '^  uplink main:ath04 via ath15  link up  level 1$' "$tmp/status"
ok "status gives the node kinds" grep -Eq '^node re2  kind re ' "$tmp/status"

phase "one LAN, one DHCP server"
eq "re1's uplink in its br-lan" br-lan "$(ip -n ${prefix}n-re1 -o link show eth4 | grep -o 'master [^ ]*' | cut -d' ' -f2)"
eq "re2's uplink in its br-lan" br-lan "$(ip -n ${prefix}n-re2 -o link show ath15 | grep -o 'master [^ ]*' | cut -d' ' -f2)"
ok "no DHCP server on a range extender" test ! -e "$state/nodes/re1/run/dnsmasq.pid" -a ! -e "$state/nodes/re2/run/dnsmasq.pid"
leases=$root/tmp/udhcpd_br-lan.leases
for c in $clients; do
    node=$(conf "$c" node) mac=$(conf "$c" mac)
    ok "$c has a lease of the main AP" grep -qF " $mac ${addr_before[$c]} " "$leases"
    # where the main AP's bridge sees the client: its own port, or the uplink of its node
    case $node in main) want=$(conf "$c" port) ;; re1) want=eth4 ;; re2) want=ath04 ;; esac
    eq "main's br-lan learned $c on $want" "$want" "$(fdb_port "$mac")"
    if [ "$node" != main ]; then
        ok "$c's name in $node's DHCP hook file" python3 -c '
import json, sys
sys.exit(0 if any(e["mac"] == sys.argv[2] and e["hostname"] == sys.argv[3] for e in json.load(open(sys.argv[1]))) else 1)' \
            "$(nroot "$node")/tmp/dhcp_hook.file" "$(dash_mac "$mac")" "$(conf "$c" hostname)"
        ok "$c in $node's lease file" grep -qF " $mac " "$(nroot "$node")/tmp/udhcpd_br-lan.leases"
    fi
done
eq "wired backhaul bits (main, re1, re2)" "'8' '8' '0'" \
    "$(for n in main re1 re2; do awk '$2 == "eth_HasNeigh" { printf "%s ", $3 }' "$(nroot $n)/etc/config/repacd"; done | sed 's/ $//')"
eq "levels (main, re1, re2)" "0 1 1" \
    "$(for n in main re1 re2; do python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["level"])' "$(nroot $n)/tmp/work_mode"; done | tr '\n' ' ' | sed 's/ $//')"
eq "re1 is an RE in AP mode" "repacd.repacd.DeviceType='RE'|'AP'" \
    "$(cat "$(nroot re1)/var/state/repacd")|$(awk '$2 == "mode" { print $3 }' "$(nroot re1)/etc/config/sysmode")"
eq "onboarding after up" "0 0 0" "$(for n in main re1 re2; do cat "$(nroot $n)/tmp/onboarding"; done | tr '\n' ' ' | sed 's/ $//')"

phase "IPv6: the LAN's prefix announced, link-local and announced addresses, the nodes' tables"
ula=fd4c:5253:1
ok "the main AP announces the prefix" test -n "$(ps -o pid= -p "$(cat "$state/nodes/main/run/radvd.pid")")"
for n in main re1 re2; do
    host=$(nconf "$n" lan) host=${host%/*} host=${host##*.}
    eq "$n's br-lan: its address of the prefix" "$ula::$host/64" \
        "$(ip -n "${prefix}n-$n" -6 -o addr show dev br-lan scope global | awk '{ print $4 }')"
done
v6() { # <client> link|global: its addresses of that scope
    ip -n "${prefix}c-$1" -6 -o addr show scope "$2" | awk '$2 != "lo" { sub(/\/.*/, "", $4); print $4 }'
}
neigh6() { # <node> <address>: the MAC the node's neighbour table holds for it
    ip -n "${prefix}n-$1" -6 neigh show "$2" dev br-lan | awk '{ for (i = 1; i < NF; i++) if ($i == "lladdr") print $(i + 1) }'
}
for c in $clients; do
    node=$(conf "$c" node) mac=$(conf "$c" mac)
    ll=$(v6 "$c" link) g=$(v6 "$c" global)
    ok "$c has a link-local address" test "${ll%%:*}" = fe80 -a "$(wc -w <<<"$ll")" = 1
    ok "$c has one address of the prefix" python3 -c 'import ipaddress, sys
sys.exit(0 if sys.argv[1].split() and len(sys.argv[1].split()) == 1 and ipaddress.ip_address(sys.argv[1]) in ipaddress.ip_network(sys.argv[2]) else 1)' "$g" "$ula::/64"
    for n in $(printf '%s\n' main "$node" | sort -u); do
        eq "$n's neighbour table: $c at both addresses" "$mac $mac" "$(neigh6 "$n" "$ll") $(neigh6 "$n" "$g")"
    done
done
for n in re1 re2; do
    eq "$n's table holds no other node's client" "" "$(for c in $clients; do
        [ "$(conf "$c" node)" = "$n" ] || [ "$(conf "$c" node)" = main ] || neigh6 "$n" "$(v6 "$c" global)"
    done)"
done
old=$(v6 tv global)
ok "tv takes a static address" sim set-ipv6 tv "$ula::77"
eq "tv's only address of the prefix" "$ula::77" "$(v6 tv global)"
eq "the main AP has it" "$(conf tv mac)" "$(neigh6 main "$ula::77")"
eq "re2 has it" "$(conf tv mac)" "$(neigh6 re2 "$ula::77")"
eq "no node holds the old one" "" "$(for n in main re1 re2; do neigh6 "$n" "$old"; done)"
for bad in "$ula::1|node main" "$ula::77|taken by tv" "fd4c:5253:2::1|LAN's prefix" "$ula:0:1:2:3:4:5|LAN's prefix"; do
    if [ "${bad#*|}" = "taken by tv" ]; then who=laptop; else who=tv; fi
    if sim set-ipv6 "$who" "${bad%|*}" >"$tmp/err" 2>&1; then
        eq "set-ipv6 $who ${bad%|*} refused" refused accepted
    else
        ok "set-ipv6 $who ${bad%|*}: says '${bad#*|}'" grep -qF "${bad#*|}" "$tmp/err"
    fi
done
eq "tv keeps its address" "$ula::77" "$(v6 tv global)"

phase "sync list"
for n in main re1 re2; do
    list=$(on "$n" ubus call sync list)
    got=$(python3 -c 'import json,sys; print(" ".join("%s/%s" % (d["mac"], d["self"]) for d in json.loads(sys.argv[1])["devices"]))' "$list")
    want="$(nconf "$n" mac)/True"
    for m in main re1 re2; do [ "$m" = "$n" ] || want+=" $(nconf "$m" mac)/False"; done
    eq "sync list on $n: itself first, then the other nodes" "$want" "$got"
    eq "sync list on $n: one member a line, mac first after each opening" 3 \
        "$(awk 'prev ~ /^\t\t\{$/ { n += ($0 ~ /^\t\t\t"mac": "/) } { prev = $0 } END { print n + 0 }' <<<"$list")"
done

phase "a report from re1 reaches the main AP"
report='{"opcode":50226,"target_type":"AP","data":{"params":{"conn_list":[{"mac":"AA-BB-CC-00-00-01","ip":"192.168.1.99","device_level":1}],"disconn_list":[{"mac":"AA-BB-CC-00-00-02","device_id":"X"}]}}}'
reports=$root/var/run/sim/sync/reports
marker=$root/tmp/lanroster/get_client_list_again
rm -f "$marker"
eq "request on re1 answers success and recv" '{"data":{"result":{"recv":1}},"success":1}' \
    "$(on re1 ubus -t 7 call sync request "$report" | canon)"
eq "the main AP recorded it with re1's identifier" "$(nconf re1 dev_id) re1 $(canon <<<"$report")" \
    "$(tail -n1 "$reports" | python3 -c 'import json,sys; l=json.loads(sys.stdin.read()); print(l["from"], l["node"], json.dumps(l["report"], sort_keys=True, separators=(",", ":")))')"
ok "the main AP asks for the client lists again" test -e "$marker"
if on re1 ubus -t 7 call sync request '{"target_type":"AP"}' >"$tmp/refused" 2>&1; then
    eq "a request without opcode and data is refused" refused accepted
else
    ok "a request without opcode and data is refused" grep -q 'Invalid argument' "$tmp/refused"
fi

phase "the test knob changes the replies"
knobs=(
    'recv0|0|{"data":{"result":{"recv":0}},"success":1}'
    'nosuccess|0|{"data":{"result":{"recv":1}}}'
    'garbage|0|{"data":"garbage","success":1}'
    'none|0|'
    'fail|1|'
)
lines_before=$(wc -l <"$reports")
for k in "${knobs[@]}"; do
    IFS="|" read -r word want_fail want <<<"$k"
    echo "$word" >"$(nroot re1)/var/run/sim/sync/reply"
    rc=0
    got=$(on re1 ubus -t 7 call sync request "$report" 2>/dev/null | canon) || rc=$?
    eq "knob $word: reply" "$want" "$got"
    eq "knob $word: call fails" "$want_fail" "$([ "$rc" -eq 0 ] && echo 0 || echo 1)"
done
rm -f "$(nroot re1)/var/run/sim/sync/reply"
eq "the main AP took every report the knobs answered wrongly" $((lines_before + ${#knobs[@]})) "$(wc -l <"$reports")"

phase "the mesh link refuses what it does not know"
ask_raw() { # <ns> <peer ip> <line file>: one exchange through bash's own TCP socket
    ip netns exec "$1" bash -c 'exec 3<>"/dev/tcp/$1/7681" && cat "$2" >&3 && head -c 300 <&3' _ "$2" "$3" 2>&1 || true
}
python3 -c 'import sys; sys.stdout.write("{\"op\":\"clients\",\"pad\":\"" + "x" * (2 << 20) + "\"}\n")' >"$tmp/long"
link_cases=(
    "${prefix}n-re1|garbage|not a JSON object"
    "${prefix}n-re1|[1,2]|not a JSON object"
    "${prefix}n-re1|{\"op\":\"frob\"}|unknown op"
    "${prefix}n-re1|{\"op\":\"report\",\"report\":[]}|no report"
    "${prefix}c-desktop|{\"op\":\"report\",\"report\":{}}|not a range extender of this mesh"
    "${prefix}n-re1|@long|line too long"
)
for c in "${link_cases[@]}"; do
    IFS='|' read -r cns line want <<<"$c"
    if [ "$line" = @long ]; then f=$tmp/long; else printf '%s\n' "$line" >"$tmp/line" && f=$tmp/line; fi
    got=$(ask_raw "$cns" 192.168.1.1 "$f")
    eq "link answer to '${line:0:30}' from ${cns#"$prefix"}" "{\"error\":\"$want\"}" "$got"
done
eq "refused reports are not recorded" $((lines_before + ${#knobs[@]})) "$(wc -l <"$reports")"

phase "the main AP gathers the extenders' client lists"
printf '[{"mac":"AA-BB-CC-00-01-01","wire_type":"wired","ip":"192.168.1.201","hostname":"one","extra":[1,{"a":null}]}]\n' \
    >"$(nroot re1)/tmp/lanroster/myself_client_list"
printf '[\n {"mac":"AA-BB-CC-00-02-01","wire_type":"wireless","ip":"192.168.1.202","hostname":"two/2","signal_level_5g":3},\n {"mac":"AA-BB-CC-00-02-02","wire_type":"wired","ip":"","hostname":""}\n]\n' \
    >"$(nroot re2)/tmp/lanroster/myself_client_list"
both=$(python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])) + json.load(open(sys.argv[2])), sort_keys=True, separators=(",", ":")))' \
    "$(nroot re1)/tmp/lanroster/myself_client_list" "$(nroot re2)/tmp/lanroster/myself_client_list")
touch "$marker"
ok "get_re_client_list" on main get_re_client_list
eq "both extenders' elements, in one array" "$both" "$(canon <"$root/tmp/lanroster/re_client_list")"
ok "every extender answered: the marker is gone" test ! -e "$marker"

phase "a cut backhaul link"
ok "link-down re1" sim link-down re1
ok "status shows the cut" sh -c "'$src/sim/sim' status | grep -q '^  uplink main:eth4 via eth4  link down '"
eq "request on re1 answers failure within the caller's timeout" '{"success":0}' \
    "$(on re1 ubus -t 7 call sync request "$report" | canon)"
touch "$marker"
if on main get_re_client_list 2>"$tmp/err"; then eq "gather without re1 reports the gap" 1 0; else passes=$((passes + 1)); fi
eq "re2's elements only" "$(python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True, separators=(",", ":")))' "$(nroot re2)/tmp/lanroster/myself_client_list")" \
    "$(canon <"$root/tmp/lanroster/re_client_list")"
ok "the marker stays while re1 is not heard" test -e "$marker"
ok "link-up re1" sim link-up re1
ok "status shows the link back" sh -c "'$src/sim/sim' status | grep -q '^  uplink main:eth4 via eth4  link up '"
eq "request on re1 answers success again" '{"data":{"result":{"recv":1}},"success":1}' \
    "$(on re1 ubus -t 7 call sync request "$report" | canon)"
ok "get_re_client_list with both" on main get_re_client_list
eq "both again" "$both" "$(canon <"$root/tmp/lanroster/re_client_list")"
ok "and the marker is gone" test ! -e "$marker"
ok "link-down re2 (radio backhaul)" sim link-down re2
if on re2 ubus -t 7 call sync request "$report" >"$tmp/re2reply" 2>&1; then
    eq "request on re2 answers failure" '{"success":0}' "$(canon <"$tmp/re2reply")"
else
    eq "request on re2 answers failure" answered failed
fi
ok "link-up re2" sim link-up re2
ok "re2's station reaches the main AP again" ip netns exec "${prefix}c-speaker" busybox arping -c 1 -w 3 -I wlan0 192.168.1.1
for c in "re1|link-down main|no range extender" "re1|link-down ghost|no node" "re1|link-up|usage: link-up"; do
    read -r -a args <<<"$(cut -d'|' -f2 <<<"$c")"
    if sim "${args[@]}" >"$tmp/err" 2>&1; then eq "refused: ${args[*]}" refused accepted; else ok "'${args[*]}' says '${c##*|}'" grep -q -- "${c##*|}" "$tmp/err"; fi
done

phase "a taken report is put into the main AP's list of the extenders' clients at once"
# The daemon's own fetch backs off after three cycles in a row that found one due; what a report
# says is in the file it reads every cycle all the same, with the other extenders' elements as
# they were, and the daemon is still asked for its own fetch.
re1_id=$(nconf re1 dev_id) re2_id=$(nconf re2 dev_id)
one=$(printf '{"mac":"AA-BB-CC-00-01-01","wire_type":"wireless","ip":"192.168.1.201","hostname":"one","device_id":"%s"}' "$re1_id")
two=$(printf '{"mac":"AA-BB-CC-00-02-01","wire_type":"wired","ip":"192.168.1.202","hostname":"two","device_id":"%s"}' "$re2_id")
echo "[$one]" >"$(nroot re1)/tmp/lanroster/myself_client_list"
echo "[$two]" >"$(nroot re2)/tmp/lanroster/myself_client_list"
touch "$marker"
ok "get_re_client_list" on main get_re_client_list
rm -f "$marker"
list_is() { [ "$(canon <"$root/tmp/lanroster/re_client_list")" = "$(canon <<<"$1")" ]; }
three() { # <ip>: the element of a station of re1 as the main AP's list should have it
    printf '{"mac":"AA-BB-CC-00-01-02","wire_type":"wireless","ip":"%s","hostname":"three","is_guest":0,"network_type":0,"source_type":0,"connection_type":"5G","device_id":"%s","signal_level_2g":0,"signal_level_5g":40,"signal_level_6g":0,"client_type":7}' "$1" "$re1_id"
}
# as a range extender's daemon sends it (device_level is no member of the list; the device id
# it claims counts for nothing), with a client that lacks members and one of re2's stations
station='{"mac":"AA-BB-CC-00-01-02","wire_type":"wireless","ip":"%s","hostname":"three","is_guest":0,"network_type":0,"connection_type":"5G","device_id":"forged","source_type":0,"signal_level_2g":0,"signal_level_5g":40,"signal_level_6g":0,"device_level":1,"client_type":7}'
roamed='{"opcode":50226,"target_type":"AP","data":{"params":{"conn_list":['"$(printf "$station" 192.168.1.203)"',{"mac":"AA-BB-CC-00-01-09","ip":"192.168.1.209"}],"disconn_list":[{"mac":"AA-BB-CC-00-01-01","device_id":"X"},{"mac":"AA-BB-CC-00-02-01","device_id":"X"}]}}}'
eq "re1 reports a station gone and another come" '{"data":{"result":{"recv":1}},"success":1}' \
    "$(on re1 ubus -t 7 call sync request "$roamed" | canon)"
ok "re1's elements changed in the main AP's list, re2's kept" wait_for 50 list_is "[$two,$(three 192.168.1.203)]"
ok "the daemon's own fetch is still asked for" test -e "$marker"
readdressed='{"opcode":50226,"target_type":"AP","data":{"params":{"conn_list":['"$(printf "$station" 192.168.1.204)"']}}}'
eq "re1 reports its station again" '{"data":{"result":{"recv":1}},"success":1}' \
    "$(on re1 ubus -t 7 call sync request "$readdressed" | canon)"
ok "the station's element is replaced in its place" wait_for 50 list_is "[$two,$(three 192.168.1.204)]"
ok "the sync log tells what each report changed" grep -qF "report: $(nconf re1 lan | cut -d/ -f1)'s changes in re_client_list: 1 in place, 1 gone, 1 left out" \
    "$root/tmp/sim/sync.log"

phase "a station roams from re2 to re1"
mac=$(conf speaker mac)
ok "move speaker to re1:ath0" sim move-client speaker re1:ath0
eq "speaker keeps its address" "${addr_before[speaker]}" "$(client_addr speaker)"
ok "re2 saw it disassociate" grep -q "access disassociate $(dash_mac "$mac") ath0" "$(nroot re2)/tmp/sim/radio.log"
ok "re1 saw it associate" grep -q "access associate $(dash_mac "$mac") ath0" "$(nroot re1)/tmp/sim/radio.log"
ok "re1's radio has the station" grep -q "^$mac ath0 " "$(nroot re1)/var/run/sim/radio/stations"
ok "re2's radio has it no more" sh -c "! grep -q '^$mac ' '$(nroot re2)/var/run/sim/radio/stations'"
eq "main's br-lan learned the new way" eth4 "$(fdb_port "$mac")"
eq "re1's br-lan learned it on ath0" ath0 "$(fdb_port "$mac" re1)"
ok "move desktop's cable to re2:ath0 is refused" sh -c "! '$src/sim/sim' move-client desktop re2:ath0 2>/dev/null"
ok "a wired client replugged into another node" sim move-client desktop re1:eth2
eq "main's br-lan learned desktop on eth4" eth4 "$(fdb_port "$(conf desktop mac)")"
ok "main's eth1 is an empty port again" sh -c "ip -n $ns link show eth1 | grep -q NO-CARRIER"
ok "and back" sim move-client desktop main:eth1
eq "desktop on eth1 again" eth1 "$(fdb_port "$(conf desktop mac)")"
ok "same-node moves keep working" sim move-client phone --band band2_4
eq "phone on main:ath0" "main:ath0" "$(conf phone node):$(conf phone port)"

phase "peerscan is seen on its own node only"
count_peerscan() { on "$1" sh -c 'ps | grep peerscan | grep -v grep | wc -l'; }
ok "peerscan start on re2" sim peerscan re2 start
eq "peerscan counts (main, re1, re2)" "0 0 1" "$(for n in main re1 re2; do count_peerscan $n; done | tr '\n' ' ' | sed 's/ $//')"
ok "ps has busybox's columns" sh -c "ip netns exec ${prefix}n-re2 '$(nroot re2)/usr/bin/ps' | head -n1 | grep -qx '  PID USER       VSZ STAT COMMAND'"
ok "peerscan stop on re2" sim peerscan re2 stop
eq "no peerscan left" "0 0 0" "$(for n in main re1 re2; do count_peerscan $n; done | tr '\n' ' ' | sed 's/ $//')"

phase "mesh device list and onboarding"
dev_list() { # <node>: "role/version" per node, in file order
    python3 -c 'import json,sys; print(" ".join("%s/%s" % (v["role"], v["lanroster_ver"]) for v in json.load(open(sys.argv[1])).values()))' \
        "$(nroot "$1")/tmp/meshkeeper/mesh_dev_list"
}
for n in main re1 re2; do eq "mesh_dev_list on $n" "CAP/1 RE/1 RE/1" "$(dev_list $n)"; done
ok "mesh-dev re2 role=UNBIND ver=0" sim mesh-dev re2 role=UNBIND ver=0
for n in main re1 re2; do eq "mesh_dev_list on $n after the change" "CAP/1 RE/1 UNBIND/0" "$(dev_list $n)"; done
ok "mesh-dev re2 role=RE ver=1" sim mesh-dev re2 role=RE ver=1
eq "mesh_dev_list back" "CAP/1 RE/1 RE/1" "$(dev_list main)"
ok "onboarding re1 1" sim onboarding re1 1
eq "re1 onboarding" 1 "$(cat "$(nroot re1)/tmp/onboarding")"
ok "a second up keeps it" sim up mesh
eq "re1 still onboarding" 1 "$(cat "$(nroot re1)/tmp/onboarding")"
ok "onboarding re1 0" sim onboarding re1 0
eq "re1 done onboarding" 0 "$(cat "$(nroot re1)/tmp/onboarding")"
for c in "mesh-dev re1 role=bad|capital letters" "mesh-dev re1 ver=x|ver wants" "onboarding re1 2|usage: onboarding" "peerscan re1 go|usage: peerscan"; do
    read -r -a args <<<"${c%|*}"
    if sim "${args[@]}" >"$tmp/err" 2>&1; then eq "refused: ${c%|*}" refused accepted; else ok "'${c%|*}' says '${c##*|}'" grep -q -- "${c##*|}" "$tmp/err"; fi
done

phase "down"
ok "down" sim down
ok "nothing left after down" nothing_left

phase "down after a crash halfway through up"
down_after_killed_up mesh "${prefix}n-re2" "started the extenders"

finish
