#!/usr/bin/env bash
# End-to-end run of a router clock that steps (clock_step.topo): the main AP's daemon starts
# with its wall clock in the year 2000 (libfaketime, its monotonic clock left real, as on a
# router without a battery-backed clock), its clients join and are listed with year-2000 times;
# then the clock is set to the real time, as NTP does once the uplink is up.  From the next
# cycle on, "first_seen" and "online_since" of the clients in "lanroster.clients" are the real
# times of their joins, within a few seconds, the daemon says once that the clock stepped, no
# client event comes from the step, the names stay (the host-name cache kept them), the
# periodic cycle keeps its 15 s, and a client that joins afterwards has the real time too.  A
# step back re-anchors the times again.  Needs root (exit 77).
set -euo pipefail

export LRS_PREFIX=lrk- LRS_STATE_DIR=/run/lanroster-sim-clock
export LR_SIM_DAEMON_ARGS=-d
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
need_built "$build/src/lanroster" "$build/tools/ubus/ubus"
command -v python3 >/dev/null || {
    echo "FAIL: python3 missing (it reads the replies)"
    exit 1
}
compgen -G '/usr/lib/*/faketime/libfaketime.so.1' >/dev/null || {
    echo "FAIL: libfaketime missing (Debian package faketime, scripts/deps.sh)"
    exit 1
}

console=$root/dev/console
y2000=946684800
y2001=978307200
# The daemon's wall clock: an offset from the real time, read by libfaketime at every call.
export LR_SIM_DAEMON_FAKETIME=$tmp/clock
set_clock() { printf '%s\n' "$1" >"$LR_SIM_DAEMON_FAKETIME.new" && mv "$LR_SIM_DAEMON_FAKETIME.new" "$LR_SIM_DAEMON_FAKETIME"; }
set_clock "-$(($(date +%s) - y2000))"

# The main AP's list, one client a line: mac first_seen online_since last_seen hostname|source
list() {
    in_node ubus call lanroster.clients list | python3 -c 'import json, sys
for c in json.load(sys.stdin)["clients"]:
    if c["online"]:
        print(c["mac"], c["first_seen"], c["online_since"], c["last_seen"], c["hostname"] + "|" + c["hostname_source"])'
}
col() { list | awk -v m="$1" -v f="$2" '$1 == m { print $f }'; } # <MAC> <column>
# <what> <lo> <hi> <got>: lo <= got <= hi, give or take the 2 s that whole seconds and the
# anchor's rounding leave
within() {
    if [ "$4" -ge $(($2 - 2)) ] && [ "$4" -le $(($3 + 2)) ]; then
        passes=$((passes + 1))
    else
        fails=$((fails + 1))
        printf 'FAIL: %s\n    expected: %s to %s\n    actual:   %s\n' "$1" "$2" "$3" "$4"
    fi
}
# Polls the list until the client is online in it.  Prints when, in real seconds, as "<lo> <hi>":
# the start of the last poll that missed it (or <since>, when none did) and the end of the one
# that found it, between which the cycle that first saw it ended, however slow the calls are.
seen_at() { # <MAC> <since>
    local i t lo=$2
    for ((i = 0; i < 600; i++)); do
        t=$(date +%s)
        if [ -n "$(col "$1" 1)" ]; then
            echo "$lo $(date +%s)"
            return 0
        fi
        lo=$t
        sleep 0.1
    done
    return 1
}
step_note='NOTE: Wall clock stepped by'
periodic_end='dbg: [_client_update_timeout] timeout end('


sim down >/dev/null 2>&1 || true
phase "up, the daemon's clock in the year 2000"
up_at=$(date +%s)
ok "up" sim up "$src/tests/e2e/sim/clock_step.topo"
ok "the client view is published" wait_for 150 in_node ubus list lanroster.clients
declare -A mac joined
for c in desk printer; do mac[$c]=$(dash_mac "$(conf "$c" mac)"); done
# The daemon started before the clients: each joins at the first cycle that sees it.
for c in desk printer; do
    joined[$c]=$(seen_at "${mac[$c]}" "$up_at") || joined[$c]="0 0"
    ok "$c: listed online" test "${joined[$c]}" != "0 0"
done
for c in desk printer; do
    first=$(col "${mac[$c]}" 2)
    ok "$c: first seen in the year 2000 ($first)" test "${first:-0}" -ge "$y2000" -a "${first:-0}" -lt "$y2001"
done
printer_named() { [ "$(col "${mac[printer]}" 5)" = "PRINTER|netbios" ]; }
ok "the printer's name came from NetBIOS" wait_for 400 printer_named
names_before=$(list | awk '{ print $1, $5 }')
: >"$tmp/events"
start_listener lanroster.client "$tmp/events"
sleep 1

phase "NTP sets the clock to the real time"
set_clock "+0"
stepped=$(date +%s)
ok "a cycle runs" cycle
ok "the daemon noticed the step" wait_for 100 at_least 1 "$step_note" "$console"
for c in desk printer; do
    read -r lo hi <<<"${joined[$c]}"
    within "$c: first_seen is the real time of its join" "$lo" "$hi" "$(col "${mac[$c]}" 2)"
    within "$c: online_since too" "$lo" "$hi" "$(col "${mac[$c]}" 3)"
    within "$c: last_seen is the real time of the last cycle" "$stepped" "$(date +%s)" "$(col "${mac[$c]}" 4)"
done
eq "the names stayed" "$names_before" "$(list | awk '{ print $1, $5 }')"
ok "two more periodic cycles within 35 s" wait_for 350 at_least "$(($(count "$periodic_end" "$console") + 2))" "$periodic_end" "$console"
eq "the step was noticed once" 1 "$(count "$step_note" "$console")"
for c in desk printer; do
    read -r lo hi <<<"${joined[$c]}"
    within "$c: first_seen stays" "$lo" "$hi" "$(col "${mac[$c]}" 2)"
done
eq "the names still stayed" "$names_before" "$(list | awk '{ print $1, $5 }')"

phase "a client joins after the step"
added_at=$(date +%s)
ok "phone joins the 2.4 GHz radio" sim add-client phone main:ath0 hostname=phone signal=40
mac[phone]=$(dash_mac "$(conf phone mac)")
joined[phone]=$(seen_at "${mac[phone]}" "$added_at") || joined[phone]="0 0"
read -r lo hi <<<"${joined[phone]}"
within "phone: first_seen is the real time of its join" "$lo" "$hi" "$(col "${mac[phone]}" 2)"
stop_listener
eq "the step caused no event for the clients that stayed" "" \
    "$(python3 -c 'import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)["lanroster.client"]
    print(e["action"], e["client"]["mac"])' "$tmp/events" | grep -e "${mac[desk]}" -e "${mac[printer]}" || true)"
ok "phone's join was told" grep -q "${mac[phone]}" "$tmp/events"

phase "the clock set back an hour"
set_clock "-3600"
ok "a cycle runs" cycle
ok "the daemon noticed the second step" wait_for 100 at_least 2 "$step_note" "$console"
for c in desk printer phone; do
    read -r lo hi <<<"${joined[$c]}"
    within "$c: first_seen follows the clock back" "$((lo - 3600))" "$((hi - 3600))" "$(col "${mac[$c]}" 2)"
done

finish
