#!/usr/bin/env bash
# End-to-end smoke run of the simulator: the main topology comes up with real DHCP, real
# bridges and real responders; the stand-ins answer; clients join, leave and move; 'down'
# leaves nothing, also after a crash halfway through 'up'. Needs root (exit 77 otherwise).
set -euo pipefail

# A simulation of our own, beside any a developer may be running.
export LRS_PREFIX=lrt- LRS_STATE_DIR=/run/lanroster-sim-e2e
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
stainfo=$build/sim/responders/lrs-stainfo
driver=$build/sim/standins/liblr_simdriver.so
topo=$src/sim/topologies/main.topo
need_built "$query" "$stainfo"

sim down >/dev/null 2>&1 || true

phase "topology files that must be refused, before anything is made"
bad_topos=(
    "port main eth1|unknown node"
    "node Main|bad node name"
    "node main lan=8.8.8.1/24|must be private"
    "node main lan=192.168.1.1/16|prefix /24"
    "node main pool=5-300|pool wants"
    $'node main\nport main ath0 band=band7|band'
    $'node main\nport main eth1\nport main eth1|given twice'
    $'node main\nport main eth1\nclient a main:eth9|no port eth9'
    $'node main\nport main eth1\nclient a main:eth1 mac=01:00:00:00:00:01|group address'
    $'node main\nport main eth1\nclient a main:eth1 hostname=bad;name|bad hostname'
    $'node main\nport main eth1\nclient a main:eth1 type=9|type'
    $'node main\nport main eth1 network=backhaul|only a radio port can be a backhaul'
    $'node main\nport main eth1\nclient a main:eth1 mesh=maybe|mesh'
    $'node main\nport main eth1\nclient a main:eth1\nclient b main:eth1|is taken by a'
    $'node main\nport main eth3 switch\nclient a main:eth3\nclient a main:eth3|given twice'
    "frobnicate x|unknown statement"
)
refused_topologies "${bad_topos[@]}"

phase "up"
up_start=$(date +%s%N)
ok "up" sim up
printf '   up took %s s\n' "$(since "$up_start")"
clients=$(cd "$state/clients" && ls)
eq "clients of the topology" "desktop laptop nas phone plug printer tv visitor" "$(echo $clients)"

phase "up again changes nothing"
comms() { local p; for p in $(ip netns pids "$1"); do cat "/proc/$p/comm" 2>/dev/null || true; done; }
# The node's long-lived processes: the commands the roster daemons run (every cycle, every
# second for the ARP refresher, every upload batch for cloudpush) and the client-type
# stand-in's pass every five seconds (its sleep, awk, mv) come and go on their own, and are
# left out.
passing_child() { # <pid>: 0 when a roster daemon or the client-type loop is among its
    # ancestors, 1 when not, 2 when the process or one of its ancestors ended while being
    # looked at (a passing command)
    local p=$1 i comm
    for i in 1 2 3 4 5 6 7 8; do
        p=$(awk '/^PPid:/ { print $2 }' "/proc/$p/status" 2>/dev/null)
        [ -n "$p" ] || return 2
        [ "$p" -gt 1 ] || return 1
        comm=$(cat "/proc/$p/comm" 2>/dev/null) || return 2
        case $comm in lanroster | lanroster_arpin* | cloudpush) return 0 ;; esac
        case $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) in */client-type.sh*) return 0 ;; esac
    done
    return 1
}
all_pids() {
    local n p rc
    for n in /run/netns/lrt-*; do
        for p in $(ip netns pids "${n##*/}"); do
            rc=0
            passing_child "$p" || rc=$?
            [ "$rc" != 1 ] || echo "$p/$(cat "/proc/$p/comm" 2>/dev/null)"
        done
    done | sort -n | tr '\n' ' '
}
declare -A addr_before
for c in $clients; do addr_before[$c]=$(client_addr "$c"); done
pids_before=$(all_pids)
ok "second up" sim up
for c in $clients; do eq "$c keeps its address" "${addr_before[$c]}" "$(client_addr "$c")"; done
eq "no process started or ended by the second up" "$pids_before" "$(all_pids)"
cmdlines() { local p; for p in $(ip netns pids "$1"); do tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null || true; echo; done; }
eq "one DHCP client in each client" "1 1 1 1 1 1 1 1" \
    "$(for c in $clients; do cmdlines "lrt-c-$c" | grep -c '^busybox udhcpc ' || true; done | tr '\n' ' ' | sed 's/ $//')"

phase "bridge and ports"
ok "br-lan has the LAN address" sh -c "ip -n $ns -4 -o addr show dev br-lan | grep -q ' 192.168.1.1/24 '"
eq "br-lan ports" "ath0 ath01 ath08 ath1 ath11 eth1 eth2 eth3 eth4" \
    "$(ip -n "$ns" -o link show master br-lan | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }' | sort | tr '\n' ' ' | sed 's/ $//')"
for c in $clients; do
    eq "$c learned on its port" "$(conf "$c" port)" "$(fdb_port "$(conf "$c" mac)")"
done
# A switch or radio bridge must not show up as a device of its own.
known=$(for c in $clients; do conf "$c" mac; done | sort)
eq "br-lan learned nothing but the clients" "$(echo $known)" \
    "$(bridge -n "$ns" fdb show br br-lan | awk '!/permanent/ && !/self/ { print $1 }' | sort -u | tr '\n' ' ' | sed 's/ $//')"

phase "leases in both forms and the hook file"
leases=$root/tmp/udhcpd_br-lan.leases
for c in $clients; do
    mac=$(conf "$c" mac) host=$(conf "$c" hostname) form=$(conf "$c" lease) type=$(conf "$c" type)
    addr=$(client_addr "$c")
    line=$(grep -F " $mac " "$leases" || true)
    if [ "$host" = none ]; then
        ok "$c: quoted lease with an empty name" sh -c "echo '$line' | grep -Eq '^[0-9]+ $mac $addr \"\" [^ ]+ $type\$'"
    elif [ "$form" = quoted ]; then
        ok "$c: quoted lease with type $type" sh -c "echo '$line' | grep -Eq '^[0-9]+ $mac $addr \"$host\" [^ ]+ $type\$'"
    else
        ok "$c: plain lease" sh -c "echo '$line' | grep -Eq '^[0-9]+ $mac $addr $host [^ \"]+\$'"
    fi
done
if command -v python3 >/dev/null; then
    python3 - "$root/tmp/dhcp_hook.file" >"$tmp/hook" <<'EOF'
import json, sys
for o in json.load(open(sys.argv[1])):
    print(o["mac"], o["ip"], o["hostname"] or "-", o["client_type"])
EOF
    for c in $clients; do
        host=$(conf "$c" hostname) type=$(conf "$c" type)
        [ "$host" != none ] || host=-
        [ "$(conf "$c" lease)" = quoted ] || type=0
        ok "$c in the hook file" grep -qx "$(dash_mac "$(conf "$c" mac)") $(client_addr "$c") $host $type" "$tmp/hook"
    done
else
    skip "python3 missing: hook file not parsed"
fi

nmblookup_has() { # <addr> <name>
    local i
    for ((i = 0; i < 5; i++)); do
        ip netns exec "$ns" nmblookup -A "$1" 2>/dev/null | grep -q "$2 *<00>" && return 0
    done
    return 1
}

phase "name responders answer real queries"
for c in $clients; do
    addr=$(client_addr "$c") name=$(conf "$c" respond_name) respond=$(conf "$c" respond)
    # Silence is waited for briefly; an expected answer is asked for again a few times, since
    # nmbd and avahi-daemon answer only once their start-up (name registration, probing) ends.
    nb_tries=1 md_tries=1
    case $respond in netbios | nmbd) nb_tries=10 ;; mdns | avahi) md_tries=10 ;; esac
    nb_got=$(ask "$nb_tries" netbios "$addr")
    md_got=$(ask "$md_tries" mdns "$addr" --bind 192.168.1.1)
    case $respond in
    netbios | nmbd)
        eq "$c answers NetBIOS as the daemon asks" "${name^^}" "$nb_got"
        eq "$c does not answer mDNS" "" "$md_got"
        ok "nmblookup -A $c" nmblookup_has "$addr" "${name^^}"
        ;;
    mdns | avahi)
        eq "$c answers mDNS as the daemon asks" "$name" "$md_got"
        eq "$c does not answer NetBIOS" "" "$nb_got"
        ;;
    none) eq "$c answers no name query" "" "$nb_got$md_got" ;;
    esac
done
host_daemons() { # what installing samba or avahi-daemon may have started on the host
    local p pnet hostnet
    # This script runs on the host's own network; pid 1 may be out of sight in a sandbox.
    hostnet=$(readlink /proc/self/ns/net)
    # One name a call: pgrep warns about a pattern longer than a process name can be.
    for n in nmbd smbd samba avahi-daemon; do
        for p in $(pgrep -x "$n" || true); do
            # A process that has ended meanwhile (another run stopping its responders) has no
            # namespace left to read: it is nobody's host service.
            pnet=$(readlink "/proc/$p/ns/net" 2>/dev/null) || continue
            [ -z "$pnet" ] || [ "$pnet" != "$hostnet" ] || echo "$p $n"
        done
    done
}
eq "no samba or avahi service on the machine's own interfaces" "" "$(host_daemons)"
eq "nmbd is the real one" 1 "$(comms lrt-c-nas | grep -c '^nmbd$' || true)"
eq "avahi-daemon is the real one" 1 "$(comms lrt-c-laptop | grep -c '^avahi-daemon' || true)"

phase "stand-ins"
wireless="laptop phone plug tv visitor"
if [ -f "$src/sim/standins/node-services.sh" ]; then
    ok "broker answers" in_node ubus list
    # the services publish their objects while they start: give them a moment
    for _ in $(seq 1 50); do
        objects=$(in_node ubus list 2>/dev/null || true)
        [ -x "$build/src/lanroster" ] || break
        echo "$objects" | grep -qx lanroster && break
        sleep 0.2
    done
    for pair in "netifd-standin:network.interface.lan" "netifd-standin:network.device" "sync-standin:sync" "lanroster:lanroster"; do
        exe=${pair%%:*} obj=${pair#*:}
        if [ -n "$(find "$build" -maxdepth 3 -name "$exe" -type f -perm -u+x 2>/dev/null | head -1)" ]; then
            ok "object $obj published" sh -c "echo '$objects' | grep -qx '$obj'"
        else
            skip "$exe not built: $obj not checked"
        fi
    done
    if echo "$objects" | grep -qx network.interface.lan; then
        ok "network.interface.lan status names the LAN address" sh -c "ip netns exec $ns env LANROSTER_ROOT=$root PATH=$root/usr/bin:\$PATH ubus call network.interface.lan status | grep -q 192.168.1.1"
    fi
    if echo "$objects" | grep -qx sync; then
        ok "sync list answers" in_node ubus call sync list
    fi
    if [ -f "$root/var/run/sim/radiocfgd.pid" ]; then
        ok "radiocfgd listener records an event" sh -c "
            ip netns exec $ns env LANROSTER_ROOT=$root PATH=$root/usr/bin:\$PATH ubus send radiocfgd.configure '{}' &&
            for i in \$(seq 1 30); do grep -q radiocfgd.configure $root/tmp/sim/radiocfgd.log && exit 0; sleep 0.1; done; exit 1"
    else
        skip "no radiocfgd listener"
    fi
    if echo "$objects" | grep -qx lanroster && in_node ubus call lanroster get_ARP >"$tmp/arp" 2>&1; then
        for c in $clients; do
            ok "daemon's get_ARP lists $c" sh -c "grep -A1 '\"ip\": \"$(client_addr "$c")\"' $tmp/arp | grep -q '$(dash_mac "$(conf "$c" mac)")'"
        done
    else
        skip "the daemon's get_ARP does not answer: its neighbour view not checked"
    fi
    # The platform script the daemon runs, run the same way; then its file must list exactly
    # the stations, with the network of their port.
    ok "association list script" in_node sh "$root/usr/sbin/updateassoclist.sh"
    want=$(for c in $wireless; do
        case $(sed -n 's/^network=//p' "$state/nodes/main/ports/$(conf "$c" port)") in
        guest) m=guest ;; iot) m=iot ;; *) m=host ;;
        esac
        echo "$m $(dash_mac "$(conf "$c" mac)")"
    done | sort)
    eq "/tmp/stalist matches the stations" "$(echo $want)" "$(sort "$root/tmp/stalist" 2>/dev/null | tr '\n' ' ' | sed 's/ $//')"
    for p in ath0 ath1 ath01 ath11 ath08; do
        want=$(for c in $wireless; do
            if [ "$(conf "$c" port)" = "$p" ]; then echo "$(dash_mac "$(conf "$c" mac)") $(conf "$c" signal)"; fi
        done | sort)
        # a failing query shows up in the comparison, with its message and status
        got=$({ in_node "$src/sim/standins/with-driver" "$driver" "$stainfo" "$p" 2>&1 || echo "exit $?"; } | sort)
        eq "driver's stations on $p" "$(echo $want)" "$(echo $got)"
    done
    for c in $wireless; do
        ok "access event sent for $c" grep -q "access associate $(dash_mac "$(conf "$c" mac)") $(conf "$c" port)" "$root/tmp/sim/radio.log"
    done
    if grep -rqs 'assocaite by if' "$root/dev/console" "$root/tmp/sim/lanroster.log"; then
        for c in $wireless; do
            ok "daemon saw $c associate" grep -rqs "client($(dash_mac "$(conf "$c" mac)")) assocaite by if($(conf "$c" port))" "$root/dev/console" "$root/tmp/sim/lanroster.log"
        done
    else
        skip "the daemon logs no association yet: its view of the access events not checked"
    fi
else
    skip "sim/standins/node-services.sh absent: stand-ins not checked"
fi

phase "clients join, leave and move"
phone_mac=$(conf phone mac)
ok "phone roams to the guest network" sim move-client phone --network guest
eq "phone now on ath11" ath11 "$(conf phone port)"
eq "br-lan learned it there" ath11 "$(fdb_port "$phone_mac")"
eq "phone keeps its address" "${addr_before[phone]}" "$(client_addr phone)"
if [ -f "$root/var/run/sim/radio/stations" ]; then
    eq "radio moved the station" ath11 "$(awk -v m="$phone_mac" '$1 == m { print $2 }' "$root/var/run/sim/radio/stations")"
    eq "driver reports it on ath11 only" "$(dash_mac "$phone_mac") 50|" \
        "$(in_node "$src/sim/standins/with-driver" "$driver" "$stainfo" ath11 | grep "$(dash_mac "$phone_mac")")|$(in_node "$src/sim/standins/with-driver" "$driver" "$stainfo" ath1 | grep "$(dash_mac "$phone_mac")" || true)"
fi
ok "desktop replugged into eth2" sim move-client desktop eth2
eq "br-lan learned desktop on eth2" eth2 "$(fdb_port "$(conf desktop mac)")"
ok "eth1 is an empty port again, without carrier" sh -c "ip -n $ns link show eth1 | grep -q NO-CARRIER && ip -n $ns -o link show master br-lan | grep -q ' eth1@'"
eq "desktop keeps its address" "${addr_before[desktop]}" "$(client_addr desktop)"

bad_moves=(
    "nas eth2|taken by desktop"
    "laptop eth4|cannot move"
    "desktop ath0|cannot move"
    "phone ath11|already"
    "phone --band band6|no radio port"
    "ghost eth4|no client"
    "phone|say where to"
    "phone --band band9|--band wants"
    "phone eth4 --band band5|not both"
)
for c in "${bad_moves[@]}"; do
    read -r -a args <<<"${c%|*}"
    if sim move-client "${args[@]}" >"$tmp/err" 2>&1; then
        eq "move refused: ${c%|*}" refused accepted
    else
        ok "move '${c%|*}' says '${c##*|}'" grep -q -- "${c##*|}" "$tmp/err"
    fi
done

bad_adds=(
    "desktop main:eth4|exists already"
    "newone main:eth9|no port"
    "newone main:eth2|taken by desktop"
    "newone main:ath0 mac=$(conf tv mac)|is taken by tv"
    "newone main:ath0 ip=10.1.1.5|not in"
    "newone main:ath0 ip=192.168.1.1|cannot be given"
    "newone nowhere:eth1|no node"
    "NewOne main:ath0|bad client name"
    "newone main:ath0 respond=smb|respond"
)
for c in "${bad_adds[@]}"; do
    read -r -a args <<<"${c%|*}"
    if sim add-client "${args[@]}" >"$tmp/err" 2>&1; then
        eq "add refused: ${c%|*}" refused accepted
    else
        ok "add '${c%|*}' says '${c##*|}'" grep -q -- "${c##*|}" "$tmp/err"
    fi
done
for c in "frob|usage:" "add-client lonely|usage: add-client" "remove-client|usage: remove-client" "exec main|usage: exec"; do
    read -r -a args <<<"${c%|*}"
    if sim "${args[@]}" >"$tmp/err" 2>&1; then
        eq "refused: sim ${c%|*}" refused accepted
    else
        ok "'sim ${c%|*}' says '${c##*|}'" grep -q -- "${c##*|}" "$tmp/err"
    fi
done
ok "no half-made client left by refused adds" sh -c "[ ! -e $state/clients/newone ] && [ ! -e /run/netns/lrt-c-newone ]"

ok "a guest joins on 5 GHz" sim add-client tablet main:ath11 hostname=tablet lease=quoted type=7 respond=mdns ip=192.168.1.77
tablet_mac=$(conf tablet mac)
eq "tablet got its reserved address" 192.168.1.77 "$(client_addr tablet)"
ok "tablet's quoted lease" grep -Eq "^[0-9]+ $tablet_mac 192.168.1.77 \"tablet\" [^ ]+ 7\$" "$leases"
eq "tablet answers mDNS" tablet "$(ask 10 mdns 192.168.1.77 --bind 192.168.1.1)"
if [ -f "$root/var/run/sim/radio/stations" ]; then
    ok "radio has the tablet" grep -q "^$tablet_mac ath11 " "$root/var/run/sim/radio/stations"
fi

visitor_mac=$(conf visitor mac)
ok "the visitor leaves" sim remove-client visitor
ok "its lease is released" sh -c "! grep -qF ' $visitor_mac ' $leases"
ok "and gone from the hook file" sh -c "! grep -qi '$(dash_mac "$visitor_mac")' $root/tmp/dhcp_hook.file"
ok "its namespace is gone" test ! -e /run/netns/lrt-c-visitor
ok "the printer leaves the switch for a port of its own" sim move-client printer eth4
eq "br-lan learned the printer on eth4" eth4 "$(fdb_port "$(conf printer mac)")"
ok "unplugging the printer leaves an empty eth4" sh -c "'$src/sim/sim' remove-client printer && ip -n $ns link show eth4 | grep -q NO-CARRIER"
eq "br-lan forgot it" "" "$(fdb_port "$visitor_mac")"
if [ -f "$root/var/run/sim/radio/stations" ]; then
    ok "radio dropped the station" sh -c "! grep -q '^$visitor_mac ' $root/var/run/sim/radio/stations"
fi
ok "status runs" sim status
ok "exec in a client" sh -c "'$src/sim/sim' exec desktop ip -4 -o addr show dev eth0 | grep -q '${addr_before[desktop]}/'"
ok "exec in the node sees the node's root" sh -c "'$src/sim/sim' exec main sh -c 'test \"\$LANROSTER_ROOT\" = $root'"
if sim exec ghost true >"$tmp/err" 2>&1; then eq "exec refused for an unknown name" refused accepted; else ok "exec names the unknown" grep -q "no node or client 'ghost'" "$tmp/err"; fi

phase "down"
ok "down" sim down
ok "nothing left after down" nothing_left

phase "down after a crash halfway through up"
down_after_killed_up main lrt-c-desktop "started clients"

finish
