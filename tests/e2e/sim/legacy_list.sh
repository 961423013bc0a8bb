#!/usr/bin/env bash
# End-to-end run of the legacy client list: legacy.topo comes up (the household, a PC behind
# the backhaul port ath04, a second mesh node, two nameless devices behind the real nmbd and
# avahi-daemon), the node leaves AP mode, and the roster daemon's "get" must list every client
# once with its name, type, wire type and guest text, leave out the backhaul's device and the
# mesh node, keep its list when the association list is missing, still answer without the
# lease file, and tell a guest by its address. Needs root (exit 77 otherwise).
set -euo pipefail

# A simulation of its own, beside the smoke run and any a developer may be running.
export LRS_PREFIX=lrl- LRS_STATE_DIR=/run/lanroster-sim-legacy
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
topo=$(cd "$(dirname "$0")" && pwd)/legacy.topo
daemon=$build/src/lanroster
member=$build/tests/e2e/sim/sim_bus_member
need_built "$query" "$member"
command -v python3 >/dev/null || {
    echo "FAIL: python3 missing (it reads the daemon's replies)"
    exit 1
}

sim down >/dev/null 2>&1 || true

phase "up"
ok "up" sim up "$topo"
clients=$(cd "$state/clients" && ls)
behind=den-pc peer=satellite
listed=$(for c in $clients; do [ "$c" = "$behind" ] || [ "$c" = "$peer" ] || echo "$c"; done)
eq "the peer is the topology's mesh node" yes "$(conf "$peer" mesh)"

phase "the backhaul port and the device behind it"
behind_mac=$(conf "$behind" mac)
bport=$(in_node brctl showstp br-lan | sed -n 's/^ath04 *(\([0-9]*\))$/\1/p')
ok "brctl showstp lists ath04 with its port number" test -n "$bport"
eq "brctl showmacs has $behind on the port of ath04" "$bport no" \
    "$(in_node brctl showmacs br-lan | awk -v m="$behind_mac" '$2 == m { print $1, $3 }')"
ok "$behind is no station of the node's radio" sh -c "! grep -q '^$behind_mac ' '$root/var/run/sim/radio/stations'"
ok "association list script" in_node sh "$root/usr/sbin/updateassoclist.sh"
ok "$behind is not in /tmp/stalist" sh -c "! grep -qi '$(dash_mac "$behind_mac")' '$root/tmp/stalist'"

phase "the mesh node in the sync list"
in_node ubus call sync list >"$tmp/sync"
eq "sync list: this node, then the peer" "$(in_node cat /sys/class/net/br-lan/address) $(conf "$peer" mac)" \
    "$(sed -n 's/^\t*"mac": "\([^"]*\)",$/\1/p' "$tmp/sync" | tr '\n' ' ' | sed 's/ $//')"
ok "the peer is not this node" grep -q '"self": false' "$tmp/sync"
ok "the peer's address" grep -q "\"ip\": \"$(client_addr "$peer")\"" "$tmp/sync"

phase "nameless clients answer real queries"
for c in $clients; do
    [ "$(conf "$c" hostname)" = none ] || continue
    addr=$(client_addr "$c") name=$(conf "$c" respond_name)
    case $(conf "$c" respond) in
    netbios | nmbd) eq "$c answers NetBIOS" "${name^^}" "$(ask 20 netbios "$addr")" ;;
    mdns | avahi) eq "$c answers mDNS" "$name" "$(ask 20 mdns "$addr" --bind 192.168.1.1)" ;;
    *) eq "$c has a responder" some none ;;
    esac
done

if [ ! -x "$daemon" ]; then
    eq "the daemon is built" "$daemon" "missing"
    finish
    exit
fi

phase "the node leaves AP mode"
ok "sysmode set to RE" sim exec main sh -c 'uci set sysmode.sysmode.mode=RE && uci commit sysmode'
eq "uci reads RE" RE "$(sim exec main uci get sysmode.sysmode.mode)"
# The daemon reads the package from the node's configuration folder.
ok "the node's sysmode file says RE" grep -qx "	option mode 'RE'" "$root/etc/config/sysmode"
for _ in $(seq 1 100); do
    in_node ubus list lanroster >/dev/null 2>&1 && break
    sleep 0.1
done
ok "the daemon's object is published" in_node ubus list lanroster

# Every client talks to the node, so the node's neighbour table holds them all.
traffic() {
    local c
    for c in $clients; do in_node ping -c 1 -W 1 "$(client_addr "$c")" >/dev/null 2>&1 || true; done
}
traffic
for c in $clients; do
    ok "$c in br-lan's neighbour table" sh -c "ip -n $ns neigh show dev br-lan | grep -q ' lladdr $(conf "$c" mac) '"
done

# The legacy list as "MAC|hostname|ip|wire_type|guest|client_type" lines, sorted by MAC; the
# reply's elements are unnamed tables, which the bus tool prints as bare values in braces.
roster() {
    in_node ubus call lanroster get '{"request_type":0}' >"$tmp/get" 2>&1 || return 1
    python3 - "$tmp/get" <<'EOF'
import json, sys
text = open(sys.argv[1]).read().strip()
if not (text.startswith("{") and text.endswith("}")):
    sys.exit("not a table: " + text[:200])
for e in sorted(json.loads("[" + text[1:-1] + "]"), key=lambda e: e["mac"]):
    print("|".join(str(e[k]) for k in ("mac", "hostname", "ip", "wire_type", "guest", "client_type")))
EOF
}
want_line() { # <client>
    local c=$1 name type=0 wire=wired guest=NON_GUEST
    name=$(conf "$c" hostname)
    if [ "$name" = none ]; then
        name=$(conf "$c" respond_name)
        case $(conf "$c" respond) in netbios | nmbd) name=${name^^} ;; esac
    fi
    # a nameless lease is always written quoted, with the client-type digit
    if [ "$(conf "$c" lease)" = quoted ] || [ "$(conf "$c" hostname)" = none ]; then type=$(conf "$c" type); fi
    if [ "$(sed -n 's/^type=//p' "$state/nodes/main/ports/$(conf "$c" port)")" = radio ]; then
        wire=WIRELESS
        [ "$(sed -n 's/^network=//p' "$state/nodes/main/ports/$(conf "$c" port)")" != guest ] || guest=GUEST
    fi
    echo "$(dash_mac "$(conf "$c" mac)")|$name|$(client_addr "$c")|$wire|$guest|$type"
}
want=$(for c in $listed; do want_line "$c"; done | LC_ALL=C sort)
macs() { cut -d'|' -f1 <<<"$1" | tr '\n' ' ' | sed 's/ $//'; }

phase "the legacy list"
# Name queries wait only briefly, and nmbd and avahi-daemon answer once their start-up ends:
# a name missing from one answer comes with a later one.
got=
for _ in $(seq 1 60); do
    got=$(roster || true)
    [ "$got" != "$want" ] || break
    sleep 1
done
for c in $listed; do
    line=$(want_line "$c")
    eq "$c listed once, with its name, address, wire type, guest text and type" "$line" \
        "$(grep "^${line%%|*}|" <<<"$got" || true)"
done
for c in $behind $peer; do
    eq "$c is left out" "" "$(grep -i "^$(dash_mac "$(conf "$c" mac)")|" <<<"$got" || true)"
done
eq "nothing else listed" "$(macs "$want")" "$(macs "$got")"
listed_before=$got

phase "no association list"
stations=$root/var/run/sim/radio/stations
mv "$stations" "$tmp/stations"
traffic
eq "the list is kept as it was" "$listed_before" "$(roster || true)"
ok "the association list was missing" test ! -e "$root/tmp/stalist"
ok "the daemon said why" grep -rqsF 'lanroster: open /tmp/stalist error.' "$root/dev/console" "$root/tmp/sim/lanroster.log"
mv "$tmp/stations" "$stations"
eq "with the station list back, the same clients" "$(macs "$want")" "$(macs "$(roster || true)")"

phase "guest answer by address"
# The daemon compares the address as it holds it: network byte order, read as a host integer.
addr_key() { python3 -c 'import socket, struct, sys; print(struct.unpack("=i", socket.inet_aton(sys.argv[1]))[0])' "$1"; }
# The answer is one byte, which the bus tool would print as true or false.
guest_of() { # <address>
    in_node "$member" lanroster get "{\"request_type\":1,\"ipv4_addr\":$(addr_key "$1")}" guest 2>&1 || true
}
traffic
eq "the visitor is a guest" 1 "$(guest_of "$(client_addr visitor)")"
eq "the phone is not" 0 "$(guest_of "$(client_addr phone)")"
eq "the device behind the backhaul is unknown" 2 "$(guest_of "$(client_addr "$behind")")"
eq "an unused address is unknown" 2 "$(guest_of 192.168.1.250)"

phase "no lease file"
leases=$root/tmp/udhcpd_br-lan.leases
mv "$leases" "$tmp/leases"
traffic
# Names that came from leases may stay through the daemon's host-name cache; the clients must.
eq "a list of the same clients" "$(macs "$want")" "$(macs "$(roster || true)")"
mv "$tmp/leases" "$leases"

phase "down"
ok "down" sim down
ok "nothing left after down" nothing_left

finish
