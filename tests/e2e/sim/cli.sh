#!/usr/bin/env bash
# End-to-end run of lanroster-cli on a simulated main AP (cli.topo) with its roster daemon:
# the table of "list" (sorted by name, aligned, every column), "show" and "--json"; "watch"
# in text and JSON during a scripted join and leave, one line each in order; a cable pulled on
# a direct port ("sim unplug": the port stays and loses carrier) and a device vanishing behind
# the switch ("sim remove-client --silent": the bridge keeps its MAC until it ages it), each a
# leave; "list --all" with the departed clients offline, and "forget"; every error path with
# its exit status (no bus, no daemon, malformed and unknown MACs, bad usage).  Check cycles
# run on demand ("trigger_check").  Needs root (exit 77).
set -euo pipefail

export LRS_PREFIX=lrx- LRS_STATE_DIR=/run/lanroster-sim-cli
export LR_SIM_DAEMON_ARGS=-d
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
cli_bin=$build/src/lanroster-cli
need_built "$cli_bin" "$build/src/lanroster" "$build/tools/ubus/ubus" "$build/tools/ubusd/ubusd"
command -v python3 >/dev/null || {
    echo "FAIL: python3 missing (it reads the JSON output)"
    exit 1
}

cli() { in_node "$cli_bin" "$@"; }
status_of() { # <cmd...>: the exit status, output dropped
    local rc=0
    "$@" >/dev/null 2>&1 || rc=$?
    echo "$rc"
}
# The table's row of a client, its cells joined by '|' (cells are split by two spaces or more).
row_of() { # <name>
    cli list | awk -v n="$1" '$1 == n' | sed 's/   */|/g'
}
colon_mac() { local m=${1,,}; printf '%s\n' "${m//-/:}"; }

watchers=()
stop_watchers() {
    local p
    for p in "${watchers[@]}"; do kill "$p" 2>/dev/null || true; done
    watchers=()
}
own_broker=
trap 'stop_watchers; [ -z "$own_broker" ] || kill "$own_broker" 2>/dev/null; on_exit' EXIT

# Whether a line of the watcher's file holds all the words.
seen_line() { # <file> <word...>
    python3 - "$@" <<'PY'
import sys
f, words = sys.argv[1], sys.argv[2:]
sys.exit(0 if any(all(w in l.split() for w in words) for l in open(f)) else 1)
PY
}
# Waits for such a line, running a check cycle now and then: a daemon that tells changes only
# at the end of a cycle tells them sooner.
await_line() { # <file> <word...>
    local i
    for i in $(seq 1 60); do
        seen_line "$@" && return 0
        if [ $((i % 5)) -eq 0 ]; then cycle >/dev/null 2>&1 || true; fi
        sleep 0.5
    done
    return 1
}
# The watcher's lines as "<action> <name> <mac>", in order, joined by '|'.
actions() { awk '{ print $3, $4, $5 }' "$1" | paste -sd'|'; }
json_actions() {
    python3 -c 'import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    assert isinstance(e["time"], float), line
    print(e["action"], e["client"]["hostname"] or "-", e["client"]["mac"])' "$1" | paste -sd'|'
}

sim down >/dev/null 2>&1 || true
phase "error paths without a bus and without a daemon"
eq "no bus: exit 6" 6 "$(status_of "$cli_bin" -s "$tmp/no.sock" list)"
"$cli_bin" -s "$tmp/no.sock" list 2>"$tmp/err" || true
ok "no bus: the message says so" grep -q "cannot reach the bus at $tmp/no.sock" "$tmp/err"
"$build/tools/ubusd/ubusd" -s "$tmp/bare.sock" >/dev/null 2>&1 &
own_broker=$!
ok "a bare broker is up" wait_for 50 test -S "$tmp/bare.sock"
for c in list "show 00:11:22:33:44:55" "forget 00:11:22:33:44:55" watch; do
    # shellcheck disable=SC2086  # the words of the command
    eq "no daemon: $c exits 5" 5 "$(status_of "$cli_bin" -s "$tmp/bare.sock" $c)"
done
"$cli_bin" -s "$tmp/bare.sock" list 2>"$tmp/err" || true
ok "no daemon: the message says so" grep -q "the roster daemon is not running" "$tmp/err"
kill "$own_broker"
own_broker=

phase "up: the main AP, a daemon on it"
ok "up" sim up "$src/tests/e2e/sim/cli.topo"
ok "the client view is published" wait_for 150 in_node ubus list lanroster.clients
declare -A mac
for c in desk nas phone; do mac[$c]=$(dash_mac "$(conf "$c" mac)"); done
for _ in 1 2 3 4 5; do
    cycle
    [ "$(cli list | wc -l)" -ne 4 ] || break
done

# the broker lists nothing a user without the access rules' grant may use
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
eq "a user without rights: exit 5" 5 "$(status_of in_node "${nobody[@]}" "$cli_bin" list)"
in_node "${nobody[@]}" "$cli_bin" list 2>"$tmp/err" || true
ok "a user without rights: the message says it may be the rights" grep -q "or this user may not use it" "$tmp/err"

phase "list: the table"
cli list >"$tmp/list"
eq "a header and three clients" 4 "$(wc -l <"$tmp/list")"
eq "the header" "NAME|MAC|IPV4|NODE|PORT/BAND|SIGNAL|ONLINE SINCE" "$(head -1 "$tmp/list" | sed 's/   */|/g')"
eq "sorted by name" "desk|nas|phone" "$(awk 'NR > 1 { print $1 }' "$tmp/list" | paste -sd'|')"
# the MAC column starts at the same place on every line
eq "aligned" 1 "$(awk '{ print index($0, $2) }' "$tmp/list" | sort -u | wc -l)"
node=$(sed -n 's/^DEV_ID=//p' "$root/etc/sim/unitinfo")
day=$(date +%Y-%m-%d)
# the node by the name the mesh device list gives it
eq "the desk's row" "desk|${mac[desk]}|$(client_addr desk)|main|eth1|-|$day" "$(row_of desk | sed 's/ [0-9:]*$//')"
eq "the nas's row (behind the switch)" "nas|${mac[nas]}|$(client_addr nas)|main|eth3|-|$day" \
    "$(row_of nas | sed 's/ [0-9:]*$//')"
eq "the phone's row (band, port, signal)" "phone|${mac[phone]}|$(client_addr phone)|main|5G ath1|3|$day" \
    "$(row_of phone | sed 's/ [0-9:]*$//')"
eq "list --json is the daemon's list" "$(printf '%s\n' "${mac[@]}" | sort | paste -sd' ')" \
    "$(cli --json list | python3 -c 'import json, sys
print(" ".join(sorted(c["mac"] for c in json.load(sys.stdin)["clients"])))')"

phase "show"
cli show "$(conf phone mac)" >"$tmp/show"
ok "show: the name and where it came from" grep -qx 'name: *phone (dhcp)' "$tmp/show"
ok "show: the link" grep -qx 'link: *wireless, 5G, signal 3' "$tmp/show"
ok "show: online" grep -q '^online: *yes, since ' "$tmp/show"
ok "show: the node by name and id" grep -qx "node: *main ($node)" "$tmp/show"
eq "show --json: the client's table" "${mac[phone]} phone" \
    "$(cli show --json "${mac[phone]}" | python3 -c 'import json, sys
c = json.load(sys.stdin); print(c["mac"], c["hostname"])')"

phase "error paths on the running daemon"
long=$(printf 'A%.0s' $(seq 1 200))
while IFS='|' read -r want words; do
    # shellcheck disable=SC2086  # the words of the command
    eq "exit $want: '$words'" "$want" "$(status_of cli $words)"
done <<CASES
4|show 02:00:00:00:00:99
4|forget 02-00-00-00-00-99
3|show 02:00:00:00:00
3|show 02:00:00:00:00:99:aa
3|show zz:00:00:00:00:99
3|show 02:00-00:00:00:99
3|forget $long
2|
2|frobnicate
2|show
2|show 02:00:00:00:00:99 02:00:00:00:00:98
2|list extra
2|show --all 02:00:00:00:00:99
2|list --colour
2|-t 0 list
CASES
cli show 02:00:00:00:00:99 2>"$tmp/err" || true
ok "unknown MAC: the message names it" grep -q "no client 02-00-00-00-00-99 in the roster" "$tmp/err"
cli show $'\e[2J02' 2>"$tmp/err" || true
ok "malformed MAC: the message shows it harmlessly" grep -qF "malformed MAC '?[2J02'" "$tmp/err"

phase "watch: a join and a leave"
in_node "$cli_bin" watch >>"$tmp/watch" 2>&1 &
watchers+=($!)
in_node "$cli_bin" --json watch >>"$tmp/watch.json" 2>&1 &
watchers+=($!)
# both are listening once a probe event reaches them
probe() {
    in_node ubus send lanroster.client '{"action":"probe"}'
    grep -q probe "$tmp/watch" && grep -q probe "$tmp/watch.json"
}
ok "the watchers are listening" wait_for 100 probe
: >"$tmp/watch"
: >"$tmp/watch.json"
ok "a tablet joins" sim add-client tablet main:ath0 hostname=tablet signal=20
mac[tablet]=$(dash_mac "$(conf tablet mac)")
ok "watch: the join" await_line "$tmp/watch" join tablet "${mac[tablet]}"
ok "the tablet leaves" sim remove-client tablet
ok "watch: the leave" await_line "$tmp/watch" leave tablet "${mac[tablet]}"
eq "watch: one line each, in order" "join tablet ${mac[tablet]}|leave tablet ${mac[tablet]}" "$(actions "$tmp/watch")"
ok "watch: every line starts with its date and time" \
    test -z "$(grep -Ev '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}  ' "$tmp/watch")"
ok "watch --json: the same" wait_for 50 test "$(wc -l <"$tmp/watch.json")" -ge 2
eq "watch --json: one object each, with the time" "join tablet ${mac[tablet]}|leave tablet ${mac[tablet]}" \
    "$(json_actions "$tmp/watch.json")"

phase "unplug: a cable pulled on a direct port"
ifindex() { ip -n "$ns" -o link show dev eth1 | cut -d: -f1; }
carrier() { ! ip -n "$ns" link show dev eth1 | grep -q NO-CARRIER; }
before=$(ifindex)
ok "unplug the desk" sim unplug desk
eq "the port stays" "$before" "$(ifindex)"
ok "the port lost its carrier" eval '! carrier'
eq "the bridge forgot the desk" "" "$(fdb_port "$(colon_mac "${mac[desk]}")")"
ok "watch: the desk leaves" await_line "$tmp/watch" leave desk "${mac[desk]}"
ok "the port takes a cable again" sim add-client desk2 main:eth1 hostname=desk2
ok "the port has carrier again" carrier
ok "desk2 goes" sim remove-client desk2

phase "remove-client --silent: a device vanishes behind the switch"
nas_mac=$(colon_mac "${mac[nas]}")
ok "the nas vanishes" sim remove-client nas --silent
eq "no release: its lease stays" 1 "$(grep -c " $nas_mac " "$root/tmp/udhcpd_br-lan.leases")"
eq "br-lan still holds it on the switch port" eth3 "$(fdb_port "$nas_mac")"
unlearned() { [ -z "$(fdb_port "$1")" ]; }
ok "the bridge ages it out" wait_for 300 unlearned "$nas_mac"
ok "watch: the nas leaves" await_line "$tmp/watch" leave nas "${mac[nas]}"
eq "watch: every change once, in order" \
    "join tablet ${mac[tablet]}|leave tablet ${mac[tablet]}|leave desk ${mac[desk]}|leave nas ${mac[nas]}" \
    "$(actions "$tmp/watch" | tr '|' '\n' | grep -E "${mac[tablet]}|${mac[desk]}|${mac[nas]}" | paste -sd'|')"

phase "the new commands' refusals"
while IFS='|' read -r words says; do
    # shellcheck disable=SC2086  # the words of the command
    if sim $words >/dev/null 2>"$tmp/err"; then
        eq "refused: $words" refused accepted
    else
        ok "'$words' says '$says'" grep -q -- "$says" "$tmp/err"
    fi
done <<'CASES'
unplug phone|no cable to pull
unplug ghost|no client 'ghost'
unplug|usage: unplug
remove-client phone --loud|usage: remove-client
remove-client ghost --silent|no client 'ghost'
CASES
ok "a device on a direct port" sim add-client box main:eth2 hostname=box
if sim remove-client box --silent >/dev/null 2>"$tmp/err"; then
    eq "refused: --silent on a direct port" refused accepted
else
    ok "--silent on a direct port points to unplug" grep -q "unplug box" "$tmp/err"
fi
ok "box goes" sim remove-client box

phase "list --all and forget"
stop_watchers
cli list >"$tmp/now"
cli list --all >"$tmp/all"
for c in desk nas tablet; do
    ok "list --all: $c offline" grep -qE "^$c +${mac[$c]} .*offline, seen " "$tmp/all"
    ok "list: no $c" eval "! grep -q '^$c ' '$tmp/now'"
done
ok "forget the tablet" cli forget "${mac[tablet]}"
eq "forget it again: unknown" 4 "$(status_of cli forget "${mac[tablet]}")"
cli list --all >"$tmp/all"
ok "list --all without the tablet" eval "! grep -q '^tablet ' '$tmp/all'"
ok "list --all still with the desk" grep -q '^desk ' "$tmp/all"

phase "down"
ok "down" sim down
ok "nothing left, the parked cable included" nothing_left
finish
