#!/usr/bin/env bash
# End-to-end run of the live client view on a simulated main AP and two range extenders
# (mesh_roster.topo): "ubus listen lanroster.client" on the main AP hears a station's join and
# leave before any check cycle of its own is asked for, one event each; the MAC that an
# extender's bridge still holds behind its uplink after the leave brings no roam and no ghost;
# a station that roams from the main AP to an extender is one roam, and its leave there one
# leave on the main AP, also while the main AP's own fetch of the extenders' lists backs off;
# a new IPv6 address is told from the neighbour table without a cycle; and while nothing
# changes, nothing is told (35 s of it, LIVE_QUIET_SECONDS=600 for ten minutes).  Needs root
# (exit 77).
set -euo pipefail

export LRS_PREFIX=${LRS_PREFIX:-lre-} LRS_STATE_DIR=${LRS_STATE_DIR:-/run/lanroster-sim-live}
export LR_SIM_DAEMON_ARGS=-d
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
need_built "$build/src/lanroster"

at() { local n=$1; shift; sim exec "$n" "$@"; } # <node> <cmd...>
dev_id() { sed -n 's/^DEV_ID=//p' "$state/nodes/$1/root/etc/sim/unitinfo"; }
round() {
    cycle re1
    cycle re2
    cycle main
    cycle main
}
told() { events_after "$1" | grep -qF -- "$2"; } # <line> <text>
online_in_view() { # <MAC>: "true", "false", or "absent"
    at main ubus call lanroster.clients show "{\"mac\":\"$1\"}" 2>/dev/null | python3 -c 'import json, sys
try:
    print("true" if json.load(sys.stdin)["online"] else "false")
except Exception:
    print("absent")'
}


sim down >/dev/null 2>&1 || true
phase "up: three nodes, a daemon on each"
ok "up" sim up "$src/tests/e2e/sim/mesh_roster.topo"
for n in main re1 re2; do
    ok "the client view of $n is published" wait_for 150 at "$n" ubus list lanroster.clients
done
: >"$tmp/events"
start_listener lanroster.client "$tmp/events"
main_id=$(dev_id main)
round

phase "a station joins the main AP: told at once"
n=$(seen)
cycles=$(count "$start_line" "$root/dev/console")
t0=$(date +%s%N)
ok "phone joins the main AP's 5 GHz radio" sim add-client phone main:ath1 hostname=phone
phone_mac=$(conf phone mac)
phone=$(dash_mac "$phone_mac")
ok "the join is told" wait_for 150 told "$n" "join $phone $main_id"
echo "  join told $(since "$t0") s after the client was added; check cycles meanwhile: $(($(count "$start_line" "$root/dev/console") - cycles))"
ok "re1's bridge learned the phone behind its uplink" test -n "$(fdb_port "$phone_mac" re1)"

phase "it leaves; re1's bridge still holds its MAC"
round
n=$(seen)
t0=$(date +%s%N)
ok "phone leaves" sim remove-client phone
ok "re1's bridge still holds it behind its uplink" test -n "$(fdb_port "$phone_mac" re1)"
ok "the leave is told" wait_for 150 told "$n" "leave $phone $main_id"
echo "  leave told $(since "$t0") s after the client was removed"
round
round
eq "one leave and nothing after it: no roam to re1, no ghost" "leave $phone $main_id" \
    "$(events_after "$n" | grep -F "$phone")"
ok "the view holds no online phone" test "$(online_in_view "$phone")" != true

phase "a station roams from the main AP to re1: one roam, no leave and join"
re1_id=$(dev_id re1)
n=$(seen)
ok "tablet joins the main AP" sim add-client tablet main:ath1 hostname=tablet
tablet=$(dash_mac "$(conf tablet mac)")
ok "its join is told" wait_for 150 told "$n" "join $tablet $main_id"
round
n=$(seen)
t0=$(date +%s%N)
ok "tablet roams to re1" sim move-client tablet re1:ath1
ok "the roam is told" wait_for 150 told "$n" "roam $tablet $re1_id"
echo "  roam told $(since "$t0") s after the move"
round
eq "one roam and nothing else" "roam $tablet $re1_id" "$(events_after "$n" | grep -F "$tablet")"

phase "it leaves re1: one leave at the main AP, though the main AP's bridge still holds it"
n=$(seen)
t0=$(date +%s%N)
ok "tablet leaves" sim remove-client tablet
ok "the leave is told" wait_for 150 told "$n" "leave $tablet $re1_id"
echo "  leave told $(since "$t0") s after the client was removed"
round
round
eq "one leave and nothing after it: no roam to the MAC behind re1's uplink" \
    "leave $tablet $re1_id" "$(events_after "$n" | grep -F "$tablet")"
ok "the view holds no online tablet" test "$(online_in_view "$tablet")" != true

phase "an extender's leave while the main AP's own fetch backs off: told at once"
# While a fetch stays due cycle after cycle (reports close together), the main AP's daemon runs
# get_re_client_list only in the first three cycles and then in every third: what the extender's
# report says must reach the list the daemon reads in every cycle all the same.
marker=$root/tmp/lanroster/get_client_list_again
n=$(seen)
ok "watch joins re1" sim add-client watch re1:ath1 hostname=watch signal=20
watch=$(dash_mac "$(conf watch mac)")
ok "its join is told" wait_for 150 told "$n" "join $watch $re1_id"
round
# Cycles with a fetch due until one ran at the sixth decision or a later third: the next two
# decisions do not fetch (a leave's reports may be two).
last_times() { grep -o 'get_client_list_times:[0-9]*' "$root/dev/console" | tail -n 1 | cut -d: -f2; }
fetched_late() {
    local t
    touch "$marker"
    cycle main
    t=$(last_times)
    [ "${t:-0}" -ge 6 ] && [ $((t % 3)) -eq 0 ]
}
ok "the main AP's own fetch backs off" wait_for 30 fetched_late
fetches() { count '!!!FAP get re_client_list!!!' "$root/dev/console"; }
n=$(seen)
fetched=$(fetches)
t0=$(date +%s%N)
ok "watch leaves" sim remove-client watch
ok "the leave is told" wait_for 150 told "$n" "leave $watch $re1_id"
eq "told from re1's report, with no fetch of the main AP's own meanwhile" "$fetched" "$(fetches)"
echo "  leave told $(since "$t0") s after the client was removed"
round
eq "one leave" "leave $watch $re1_id" "$(events_after "$n" | grep -F "$watch")"

phase "the desktop takes another IPv6 address: told from the neighbour table at once"
desktop=$(dash_mac "$(conf desktop mac)")
n=$(seen)
cycles=$(count "$start_line" "$root/dev/console")
t0=$(date +%s%N)
ok "desktop takes fd4c:5253:1::77" sim set-ipv6 desktop fd4c:5253:1::77
ok "the update is told" wait_for 150 told "$n" "update $desktop $main_id"
echo "  update told $(since "$t0") s after the change; check cycles meanwhile: $(($(count "$start_line" "$root/dev/console") - cycles))"
ok "it carries the new address" grep -qF '"fd4c:5253:1::77"' <(tail -n +$((n + 1)) "$tmp/events")
round
eq "one update" "update $desktop $main_id" "$(events_after "$n" | grep -F "$desktop")"

phase "quiet: nothing changes, nothing is told"
n=$(seen)
cycles=$(count "$start_line" "$root/dev/console")
sleep "${LIVE_QUIET_SECONDS:-35}"
round
echo "  check cycles on the main AP while quiet: $(($(count "$start_line" "$root/dev/console") - cycles))"
eq "no event" "" "$(events_after "$n")"

phase "down"
stop_listener
ok "down" sim down
ok "nothing left" nothing_left
finish
