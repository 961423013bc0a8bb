#!/usr/bin/env bash
# End-to-end run of this node's own roster: the default topology comes up and "get_myself" must
# list each of its eight clients once: the wired ones by port (both behind the switch too), the
# wireless ones with band, signal level, guest flag and network from the topology, addresses and
# host names from the DHCP hook's file. Then: a port marked as leading to another mesh node, the
# node's mesh level, a station roaming to the other band and one leaving. Needs root (exit 77).
set -euo pipefail

# A simulation of its own, beside the other e2e runs and any a developer may be running.
export LRS_PREFIX=lrm- LRS_STATE_DIR=/run/lanroster-sim-myself
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
daemon=$build/src/lanroster
need_built "$daemon"
command -v python3 >/dev/null || {
    echo "FAIL: python3 missing (it reads the daemon's replies)"
    exit 1
}

sim down >/dev/null 2>&1 || true
phase "up"
ok "up" sim up main
clients=$(cd "$state/clients" && ls)
for _ in $(seq 1 100); do
    in_node ubus list lanroster >/dev/null 2>&1 && break
    sleep 0.1
done
ok "the daemon's object is published" in_node ubus list lanroster

# The reply as "slot|mac|wire_type|ip|hostname|is_guest|network_type|source_type|connection_type|
# device_id|2g|5g|6g|device_level|client_type" lines in reply (slot) order.
myself() {
    in_node ubus call lanroster get_myself >"$tmp/myself" 2>&1 || return 1
    python3 - "$tmp/myself" <<'PY'
import json, sys
text = open(sys.argv[1]).read().strip()
if not (text.startswith("{") and text.endswith("}")):
    sys.exit("not a table: " + text[:200])
keys = ("mac", "wire_type", "ip", "hostname", "is_guest", "network_type", "source_type",
        "connection_type", "device_id", "signal_level_2g", "signal_level_5g", "signal_level_6g",
        "device_level", "client_type")
for i, e in enumerate(json.loads("[" + text[1:-1] + "]")):
    if list(e) != list(keys):
        sys.exit("members out of order: " + ",".join(e))
    print("|".join([str(i)] + [str(e[k]) for k in keys]))
PY
}
hook_field() { # <MAC with dashes> <member>: the DHCP hook file's view of a client
    python3 - "$root/tmp/dhcp_hook.file" "$1" "$2" <<'PY'
import json, sys
for e in json.load(open(sys.argv[1])):
    if e.get("mac") == sys.argv[2]:
        print(e.get(sys.argv[3], ""))
        break
PY
}
port_of() { sed -n "s/^$2=//p" "$state/nodes/main/ports/$(conf "$1" port)"; }
level_of() { # <signal figure>: the level the daemon derives
    local s=$1
    if [ "$s" -le 0 ]; then echo 0; elif [ "$s" -lt 15 ]; then echo 1; elif [ "$s" -le 30 ]; then echo 2; else echo 3; fi
}
devid=$(in_node unitinfo DEV_ID | head -n1)
want_line() { # <client>: the expected line without its slot
    local c=$1 mac wire=wired conn=wired guest=0 net=0 s2=0 s5=0 s6=0 host ip type
    mac=$(dash_mac "$(conf "$c" mac)")
    if [ "$(port_of "$c" type)" = radio ]; then
        wire=wireless
        conn=$(port_of "$c" band)
        case $(port_of "$c" network) in guest) guest=1 net=1 ;; iot) net=2 ;; esac
        # Only the radios of the driver's band table report bands and levels.
        case $(conf "$c" port) in
        ath0 | ath1 | ath2 | ath01 | ath11 | ath21 | ath08 | ath18)
            case $conn in
            band2_4) s2=$(level_of "$(conf "$c" signal)") ;;
            band5) s5=$(level_of "$(conf "$c" signal)") ;;
            band6) s6=$(level_of "$(conf "$c" signal)") ;;
            esac
            ;;
        *) conn=UNKNOWN ;;
        esac
    fi
    ip=$(hook_field "$mac" ip) host=$(hook_field "$mac" hostname) type=$(hook_field "$mac" client_type)
    echo "$mac|$wire|$ip|$host|$guest|$net|${3:-0}|$conn|$devid|$s2|$s5|$s6|${2:-0}|${type:-0}"
}
strip_slot() { cut -d'|' -f2-; }

phase "the roster of the default topology"
got=$(myself)
eq "eight clients" 8 "$(wc -l <<<"$got")"
for c in $clients; do
    mac=$(dash_mac "$(conf "$c" mac)")
    eq "$c once" 1 "$(grep -c "|$mac|" <<<"$got" || true)"
    eq "$c as the topology and the DHCP hook say" "$(want_line "$c")" \
        "$(grep "|$mac|" <<<"$got" | strip_slot || true)"
    eq "$c has the lease's address" "$(client_addr "$c")" "$(hook_field "$mac" ip)"
done
eq "both clients behind the switch" 2 "$(grep -c '|wired|' <<<"$(for c in nas printer; do grep "|$(dash_mac "$(conf "$c" mac)")|" <<<"$got"; done)")"
eq "the guest visitor is_guest/network_type" "1|1" \
    "$(grep "|$(dash_mac "$(conf visitor mac)")|" <<<"$got" | cut -d'|' -f6,7)"
eq "the IoT plug is_guest/network_type" "0|2" \
    "$(grep "|$(dash_mac "$(conf plug mac)")|" <<<"$got" | cut -d'|' -f6,7)"
# Its access point is named as the driver's band table names the 2.4 GHz IoT one: band and level.
eq "the IoT plug on ath08" ath08 "$(conf plug port)"
eq "the IoT plug's band and 2.4 GHz level" "band2_4|1" \
    "$(grep "|$(dash_mac "$(conf plug mac)")|" <<<"$got" | cut -d'|' -f9,11)"

phase "a port that leads to another mesh node"
# eth3 is the third port of the profile: bit 2.
ok "eth_HasNeigh set" sim exec main sh -c 'uci set repacd.repacd.eth_HasNeigh=4 && uci commit repacd'
got=$(myself)
for c in $clients; do
    st=0
    [ "$(conf "$c" port)" != eth3 ] || st=1
    eq "$c source_type" "$st" "$(grep "|$(dash_mac "$(conf "$c" mac)")|" <<<"$got" | cut -d'|' -f8)"
done
ok "eth_HasNeigh cleared" sim exec main sh -c 'uci set repacd.repacd.eth_HasNeigh=0 && uci commit repacd'

phase "the node's mesh level"
printf '{"level":2,"mode":"FAP"}' >"$root/tmp/work_mode"
got=$(myself)
eq "device_level of every client" 2 "$(cut -d'|' -f14 <<<"$got" | sort -u | tr '\n' ' ' | sed 's/ $//')"
rm -f "$root/tmp/work_mode"
eq "without the file" 0 "$(myself | cut -d'|' -f14 | sort -u | tr '\n' ' ' | sed 's/ $//')"

phase "a station roams to the other band, then leaves"
phone=$(dash_mac "$(conf phone mac)")
slot_before=$(myself | grep "|$phone|" | cut -d'|' -f1)
ok "move the phone to 2.4 GHz" sim move-client phone --band band2_4
got=$(myself)
eq "the phone keeps its slot" "$slot_before" "$(grep "|$phone|" <<<"$got" | cut -d'|' -f1)"
eq "the phone on band2_4" band2_4 "$(grep "|$phone|" <<<"$got" | cut -d'|' -f9)"
eq "the phone once" 1 "$(grep -c "|$phone|" <<<"$got")"
ok "the phone leaves" sim remove-client phone
eq "the phone is gone" 0 "$(myself | grep -c "|$phone|" || true)"
eq "seven clients left" 7 "$(myself | wc -l)"

finish
