#!/usr/bin/env bash
# End-to-end run of the merged client view on a simulated main AP and two range extenders
# (roster_clients.topo), every node running its roster daemon: the main AP's
# "lanroster.clients" "list" shows every client of every node with its node and port, its IPv4
# and IPv6 addresses, its name and where the name came from, and the vendor of the client whose
# MAC has a prefix of the node's vendor table; "ubus listen lanroster.client" sees exactly one
# event for a join, a roam between nodes, an address change and a leave, in that order, and
# none in the quiet rounds between; the history keeps "first_seen" across a restart, one cut
# short keeps its whole entries, and a file that is no history is set aside without keeping the
# daemon from starting; "show" and
# "forget" over the bus tool.  Check cycles run on demand ("trigger_check").  Needs root
# (exit 77).
set -euo pipefail

export LRS_PREFIX=lrv- LRS_STATE_DIR=/run/lanroster-sim-clients
export LR_SIM_DAEMON_ARGS=-d
# The view as the check cycles alone leave it, round by round; the live view between cycles is
# live_mesh.sh's.
export LR_SIM_REALTIME=0
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
need_built "$build/src/lanroster" "$build/tools/ubus/ubus"
command -v python3 >/dev/null || {
    echo "FAIL: python3 missing (it reads the replies and events)"
    exit 1
}

at() { local n=$1; shift; sim exec "$n" "$@"; } # <node> <cmd...>
node_root() { echo "$state/nodes/$1/root"; }
dev_id() { sed -n 's/^DEV_ID=//p' "$(node_root "$1")/etc/sim/unitinfo"; }
round() { # the extenders report, the main AP fetches and serves (a cycle later)
    cycle re1
    cycle re2
    cycle main
    cycle main
}
# The main AP also runs a cycle of its own every 15 s.  One that falls between a change on an
# extender and that extender's report sees the change half made (a new client of re1 as the
# main AP's own, a roaming one gone from re1 and not yet on re2) and tells it so.  A scripted
# change waits for the periodic cycle to have just run, so that its round is the first to see
# it, with the extenders reporting first.
periodic_end='dbg: [_client_update_timeout] timeout end('
after_periodic() {
    local n
    n=$(count "$periodic_end" "$root/dev/console")
    wait_for 200 more_than "$n" "$periodic_end" "$root/dev/console"
}
forget_fdb() { # <node> <mac aa:bb:..>: drops what the node's br-lan learned of the MAC
    local dev
    for dev in $(fdb_port "$2" "$1"); do
        bridge -n "${prefix}n-$1" fdb del "$2" dev "$dev" master
    done
}
ula=fd4c:5253:1
# The client's IPv6 addresses as the view lists them: sorted by their bytes.
client_v6() {
    ip -n "${prefix}c-$1" -6 -o addr show | awk '$2 != "lo" { sub(/\/.*/, "", $4); print $4 }' |
        python3 -c 'import ipaddress, sys
print(",".join(sorted(sys.stdin.read().split(), key=lambda a: ipaddress.ip_address(a).packed)))'
}
# The main AP's list, one client a line: mac|ipv4|ipv6,...|hostname|source|vendor|random|node|port|online
view() {
    at main ubus call lanroster.clients list | python3 -c 'import json, sys
for c in json.load(sys.stdin)["clients"]:
    print("|".join(str(x) for x in (c["mac"], c["ipv4"], ",".join(c["ipv6"]), c["hostname"],
          c["hostname_source"], c["vendor"], c["random_mac"], c["node"], c["port"], c["online"])))'
}
view_of() { view | awk -F'|' -v m="$1" '$1 == m'; }                # <MAC>
field() { view_of "$1" | cut -d'|' -f"$2"; }                        # <MAC> <column>
first_seen() { # "<MAC>=<first_seen>" for every client of the list
    at main ubus call lanroster.clients list | python3 -c 'import json, sys
print(" ".join("%s=%s" % (c["mac"], c["first_seen"]) for c in json.load(sys.stdin)["clients"]))'
}
named_all() { [ -z "$(view | awk -F'|' '$4 == "" || $2 == ""')" ] && [ "$(view | wc -l)" -eq "$1" ]; }
# Ends the main AP's daemon with no chance to write anything, and waits for its successor.
kill_daemon() {
    local old p
    old=$(cat "$root/var/run/sim/lanroster.child.pid")
    kill -KILL "$old"
    replaced() {
        p=$(cat "$root/var/run/sim/lanroster.child.pid" 2>/dev/null) && [ "$p" != "$old" ] && kill -0 "$p"
    }
    wait_for 100 replaced && wait_for 100 in_node ubus list lanroster.clients
}


sim down >/dev/null 2>&1 || true
phase "up: three nodes, a daemon on each"
ok "up" sim up "$src/tests/e2e/sim/roster_clients.topo"
for n in main re1 re2; do
    ok "the client view of $n is published" wait_for 150 at "$n" ubus list lanroster.clients
done
: >"$tmp/events"
start_listener lanroster.client "$tmp/events"
declare -A node_id
for n in main re1 re2; do node_id[$n]=$(dev_id "$n"); done
clients="desktop printer laptop nas tablet tv speaker"
# name and where it comes from: a lease, a NetBIOS or an mDNS answer
declare -A want_name=([desktop]="desktop|dhcp" [printer]="PRINTER|netbios" [laptop]="laptop|mdns"
    [nas]="nas|dhcp" [tablet]="tablet|dhcp" [tv]="tv|dhcp" [speaker]="speaker|dhcp")
declare -A mac
for c in $clients; do mac[$c]=$(dash_mac "$(conf "$c" mac)"); done

phase "every client of every node in the main AP's list"
# the names that come from name queries may take a round more
for _ in 1 2 3 4 5; do
    round
    named_all 7 && break
done
ok "seven clients, each with an address and a name" named_all 7
eq "sorted by MAC" "$(printf '%s\n' "${mac[@]}" | sort | tr '\n' ' ')" "$(view | cut -d'|' -f1 | tr '\n' ' ')"
for c in $clients; do
    node=$(conf "$c" node) port=$(conf "$c" port)
    eq "$c: IPv4" "$(client_addr "$c")" "$(field "${mac[$c]}" 2)"
    eq "$c: IPv6, link-local included" "$(client_v6 "$c")" "$(field "${mac[$c]}" 3)"
    eq "$c: name and its source" "${want_name[$c]}" "$(field "${mac[$c]}" 4-5)"
    eq "$c: node" "${node_id[$node]}" "$(field "${mac[$c]}" 8)"
    if [ "$node" != main ] && [ "$(conf "$c" mac | cut -c1-2)" != 58 ] && [[ $port == eth* ]]; then
        # an extender's report names no port for its wired clients
        skip "$c: the port of a wired client of $node"
    else
        eq "$c: port" "$port" "$(field "${mac[$c]}" 9)"
    fi
    eq "$c: online" True "$(field "${mac[$c]}" 10)"
done
eq "speaker: vendor from the node's table, a registered MAC" "Lanroster Simulated Devices|False" \
    "$(field "${mac[speaker]}" 6-7)"
eq "the others: no vendor, random MACs" "$(for c in desktop printer laptop nas tablet tv; do printf '|True '; done)" \
    "$(for c in desktop printer laptop nas tablet tv; do printf '%s ' "$(field "${mac[$c]}" 6-7)"; done)"
eq "tv: its static address" "$ula::50" "$(field "${mac[tv]}" 3 | cut -d, -f1)"
eq "each client joined once on the way" "$(printf 'join %s\n' "${mac[@]}" | sort)" \
    "$(events_after 0 | awk '$1 == "join" { print $1, $2 }' | sort)"
eq "nothing else but name updates" "" "$(events_after 0 | awk '$1 != "join" && $1 != "update"')"

phase "a quiet round, then a join, a roam between nodes, an address change and a leave"
# The clients' IPv6 addresses come from the main AP's neighbour table, and every change of them
# is an event: the count of events from here on hangs on those entries.
ok "the main AP's IPv6 neighbour entries of the clients pinned" pin_neigh -6 $clients
round
settled=$(seen)
round
eq "a quiet round: no event" "" "$(events_after "$settled")"
step_event() { # <what> <expected "action MAC node"> <command...>: one event for the change, none after
    local what=$1 want=$2 n got
    shift 2
    ok "the main AP's periodic cycle ran" after_periodic
    n=$(seen)
    ok "$what" "$@"
    round
    got=$(events_after "$n")
    eq "$what: one event" "$want" "$got"
    [ "$got" = "$want" ] || tail -n +$((n + 1)) "$tmp/events" | cut -c1-400 | sed 's/^/    /'
    n=$(seen)
    round
    eq "$what: none in the quiet round after" "" "$(events_after "$n")"
}
# (the join by hand: the MAC is known once the client is made)
ok "the main AP's periodic cycle ran" after_periodic
n=$(seen)
ok "pad joins re1's 5 GHz radio" sim add-client pad re1:ath1 hostname=pad signal=35
pad_mac=$(conf pad mac)
mac[pad]=$(dash_mac "$pad_mac")
round
eq "the join: one event" "join ${mac[pad]} ${node_id[re1]}" "$(events_after "$n")"
n=$(seen)
round
eq "the join: none in the quiet round after" "" "$(events_after "$n")"
eq "pad in the list with its addresses and name" "$(client_addr pad)|$(client_v6 pad)|pad|dhcp" \
    "$(field "${mac[pad]}" 2-5)"
step_event "pad roams to re2" "roam ${mac[pad]} ${node_id[re2]}" sim move-client pad re2:ath1
step_event "pad takes another IPv6 address" "update ${mac[pad]} ${node_id[re2]}" sim set-ipv6 pad "$ula::99"
eq "the list has the new address" "$(client_v6 pad)" "$(field "${mac[pad]}" 3)"
ok "the new address is pad's" grep -q "$ula::99" <<<"$(client_v6 pad)"
leave() {
    local n
    # re1, which pad roamed from, holds it behind its uplink: forgotten first, so that a cycle
    # between the steps (an extender's own periodic report asks the main AP for one) cannot
    # find pad gone from re2 and only behind re1's uplink, a half-made leave told as a roam
    forget_fdb re1 "$pad_mac" || return 1
    sim remove-client pad || return 1
    # every bridge of the mesh learned pad somewhere; they age it out in minutes, the run at once
    for n in main re1 re2; do forget_fdb "$n" "$pad_mac" || return 1; done
}
step_event "pad leaves" "leave ${mac[pad]} ${node_id[re2]}" leave
since=$(events_after "$settled" | awk '{ print $1, $2 }' | paste -sd'|')
eq "in that order, and nothing else since the list settled" \
    "join ${mac[pad]}|roam ${mac[pad]}|update ${mac[pad]}|leave ${mac[pad]}" "$since"
[ "$since" = "join ${mac[pad]}|roam ${mac[pad]}|update ${mac[pad]}|leave ${mac[pad]}" ] ||
    tail -n +$((settled + 1)) "$tmp/events" | cut -c1-600 | sed 's/^/    /'
stop_listener

phase "show and forget over the bus tool"
ok "show speaker: its table" sh -c "'$src/sim/sim' exec main ubus call lanroster.clients show '{\"mac\":\"${mac[speaker]}\"}' | grep -qF '\"vendor\": \"Lanroster Simulated Devices\"'"
lower=$(conf speaker mac)
ok "show speaker by its lower-case colon form" sh -c "'$src/sim/sim' exec main ubus call lanroster.clients show '{\"mac\":\"$lower\"}' | grep -qF '\"mac\": \"${mac[speaker]}\"'"
long=$(printf 'A%.0s' $(seq 200))
# "<method> <mac>|<what>|<expected>": ok, or "not found" (status 4) for what the view or the
# history does not hold, or cannot be a MAC at all
cases=(
    "show ${mac[desktop]}|known|ok"
    "show ${mac[pad]}|gone from the view|not found"
    "show 11-22-33-44-55-66|unknown|not found"
    "show 58-4C-52-00-00|short|not found"
    "show zz-4C-52-00-00-31|not hex|not found"
    "show 58-4C:52-00-00-31|mixed separators|not found"
    "show |empty|not found"
    "show $long|200 characters|not found"
    "forget ${mac[pad]}|in the history|ok"
    "forget ${mac[pad]}|forgotten already|not found"
    "forget 11-22-33-44-55-66|unknown|not found"
    "forget 58-4C-52-00-00-3|short|not found"
    "forget $long|200 characters|not found"
)
for c in "${cases[@]}"; do
    call=${c%%|*} rest=${c#*|}
    what=${rest%|*} want=${rest#*|}
    method=${call%% *} arg=${call#* }
    if at main ubus call lanroster.clients "$method" "{\"mac\":\"$arg\"}" >"$tmp/reply" 2>&1; then
        got=ok
    elif grep -qF '(Not found)' "$tmp/reply"; then
        got="not found"
    else
        got="failed: $(head -c 200 "$tmp/reply")"
    fi
    eq "$method, $what MAC" "$want" "$got"
done
if at main ubus call lanroster.clients show '{}' >"$tmp/reply" 2>&1; then got=ok; else got=$(grep -c '(Not found)' "$tmp/reply" || true); fi
eq "show without a MAC: not found" 1 "$got"
history=$root/etc/lanroster/history.json
ok "the daemon answers after all of it" at main ubus call lanroster.clients list

phase "a restart keeps first_seen"
before=$(first_seen)
ok "the main AP's daemon stopped and started again" restart_daemon
ok "it wrote the history as it stopped" python3 -c 'import json, sys
macs = {c["mac"] for c in json.load(open(sys.argv[1]))["clients"]}
sys.exit(0 if set(sys.argv[2:]) <= macs else 1)' "$history" "${mac[desktop]}" "${mac[nas]}" "${mac[speaker]}"
round
round
eq "every client keeps its first_seen" "$before" "$(first_seen)"

phase "a history cut short keeps its whole entries; one that is no history is set aside"
console=$root/dev/console
aside_msg="History file /etc/lanroster/history.json is damaged, set aside as /etc/lanroster/history.json.damaged"
lost_msg="of its entries lost"
head -c "$(($(wc -c <"$history") / 2))" "$history" >"$tmp/half"
head -c 3000 /dev/urandom >"$tmp/garbage"
# The first client of the half file, whole before the cut, and its first sighting.
first_whole=$(python3 -c 'import json, re, sys
m = re.search(r"\{\"mac\":[^{}]*\}", open(sys.argv[1]).read())
e = json.loads(m.group(0))
print("%s=%s" % (e["mac"], e["first_seen"]))' "$tmp/half")
for kind in half garbage; do
    rm -f "$history.damaged"
    said=$(count "$aside_msg" "$console") lost=$(count "$lost_msg" "$console")
    cp "$tmp/$kind" "$history"
    ok "$kind file: the daemon started again" kill_daemon
    if [ "$kind" = half ]; then
        ok "half file: kept in place" cmp -s "$tmp/half" "$history"
        eq "half file: its lost entries reported once" $((lost + 1)) "$(count "$lost_msg" "$console")"
    else
        ok "$kind file: set aside" cmp -s "$tmp/$kind" "$history.damaged"
        eq "$kind file: reported once" $((said + 1)) "$(count "$aside_msg" "$console")"
    fi
    round
    eq "$kind file: the list is whole" 7 "$(view | wc -l)"
    if [ "$kind" = half ]; then
        eq "half file: a whole entry keeps its first sighting" "$first_whole" \
            "$(first_seen | tr ' ' '\n' | grep -F -- "${first_whole%%=*}=")"
    fi
done

phase "down"
ok "down" sim down
ok "nothing left" nothing_left
finish
