#!/usr/bin/env bash
# End-to-end run of the main AP's bus broker going away (broker_restart.topo), with the roster
# daemon at debug level and cloudpush beside it.  The broker is killed and kept away for 60 s
# (its supervisor is held meanwhile), then started: the daemon and cloudpush are the same
# processes, both of the daemon's objects answer again, a listener hears nothing of the clients
# that stayed and one join of the pad that came meanwhile, and an upload after the return reaches
# the upload function.  Then the broker stops reading for a while (SIGSTOP): the daemon's cycle
# goes on, and it answers once the broker reads again.  How long the recoveries take is printed,
# never asserted.  Needs root (exit 77).
set -euo pipefail

export LRS_PREFIX=${LRS_PREFIX:-lrb-} LRS_STATE_DIR=${LRS_STATE_DIR:-/run/lanroster-sim-broker}
export LR_SIM_DAEMON_ARGS=-d LR_SIM_CLOUDPUSH_ARGS=-d
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
need_built "$build/src/lanroster" "$build/src/cloudpush"

outage_s=${LRB_OUTAGE_S:-60}
console=$root/dev/console
hooks=$root/tmp/sim/hooks.log
superlog=$root/tmp/sim/supervise.log
pidfile() { echo "$root/var/run/sim/$1.${2:-}pid"; } # <service> [child.]
child_pid() { cat "$(pidfile "$1" child.)" 2>/dev/null; }
serves_both() {
    in_node ubus -t 1 call lanroster get_myself >/dev/null &&
        in_node ubus -t 1 call lanroster.clients list >/dev/null
}
bus_back() { in_node ubus -t 1 list >/dev/null; }
listened() { cat "$tmp/listen.out" 2>/dev/null || true; }
# Events of the listener that name the MAC, and the joins among them.
heard() { listened | grep -cF "\"mac\":\"$1\"" || true; }
joins() { listened | grep -F "\"mac\":\"$1\"" | grep -cF '"action":"join"' || true; }
cycle_ends() { count 'timeout end(' "$console"; }

sim down >/dev/null 2>&1 || true
phase "up with the daemon and cloudpush"
ok "up" sim up "$src/tests/e2e/sim/broker_restart.topo"
ok "the daemon's object is published" wait_daemon
ok "cloudpush runs" wait_for 100 test -s "$(pidfile cloudpush child.)"
declare -A mac
for c in desk phone; do mac[$c]=$(dash_mac "$(conf "$c" mac)"); done
cycle
cycle
in_view() { in_node ubus call lanroster.clients list | grep -qF "\"$1\""; }
for c in desk phone; do ok "$c is in the merged view" wait_for 100 in_view "${mac[$c]}"; done
daemon=$(child_pid lanroster)
pusher=$(child_pid cloudpush)

phase "the broker killed and kept away for $outage_s s"
broker_super=$(cat "$(pidfile ubusd)")
old_broker=$(child_pid ubusd)
# Held, the supervisor cannot start the broker again until it is let go.
kill -STOP "$broker_super"
kill -KILL "$old_broker"
ok "the daemon hears of the loss" wait_for 100 more_than 0 'Lost the connection to ubus' "$console"
ok "a pad plugs in meanwhile" sim add-client pad main:eth2 hostname=pad
mac[pad]=$(dash_mac "$(conf pad mac)")
t_away=$(date +%s%N)
n=$(cycle_ends)
ok "the daemon's cycles go on without the broker" wait_for 400 more_than "$n" 'timeout end(' "$console"
ok "its calls fail at once meanwhile" grep -qF 'Failed to send lanroster.client event' "$console"
while [ $((($(date +%s%N) - t_away) / 1000000000)) -lt "$outage_s" ]; do sleep 1; done
eq "the daemon is the same process" "$daemon" "$(child_pid lanroster)"
eq "cloudpush is the same process" "$pusher" "$(child_pid cloudpush)"

phase "the broker started again"
kill -CONT "$broker_super"
new_broker() { local p; p=$(child_pid ubusd) && [ "$p" != "$old_broker" ]; }
ok "the supervisor starts the broker" wait_for 100 new_broker
t_back=$(date +%s%N)
ok "the broker is back" wait_for 100 bus_back
ok "both objects answer" wait_for 100 serves_both
echo "   broker back -> lanroster and lanroster.clients answer after $(since "$t_back") s"
eq "the daemon is still the same process" "$daemon" "$(child_pid lanroster)"
eq "cloudpush is still the same process" "$pusher" "$(child_pid cloudpush)"
ok "the daemon did not end" test "$(count 'lanroster has been finished' "$console")" -eq 0
ok "it logged its return" grep -qF 'lanroster: NOTE: Reconnected to ubus' "$console"
ok "so did cloudpush" grep -qF 'cloudpush: NOTE: Reconnected to ubus' "$console"
in_node ubus listen lanroster.client >"$tmp/listen.out" 2>&1 &
listener=$!
# The listener is registered once an event reaches it.
probe() { in_node ubus send lanroster.client '{"action":"probe"}'; listened | grep -q probe; }
ok "the listener hears" wait_for 100 probe
cycle
cycle
ok "the pad that joined during the outage is reported" wait_for 100 test "$(heard "${mac[pad]}")" -ge 1
cycle
eq "... as one join" 1 "$(joins "${mac[pad]}")"
eq "nothing for the desk, which stayed" 0 "$(heard "${mac[desk]}")"
eq "nothing for the phone, which stayed" 0 "$(heard "${mac[phone]}")"

phase "an upload after the broker came back"
ok "a tablet joins" sim add-client tablet main:ath1 hostname=tablet
mac[tablet]=$(dash_mac "$(conf tablet mac)")
cycle
uploaded() { grep -F "$1" "$hooks" 2>/dev/null | grep -q '^new_cloudpush_func '; }
ok "cloudpush hands the tablet's record on" wait_for 150 uploaded "${mac[tablet]}"
ok "its join is heard" wait_for 100 test "$(joins "${mac[tablet]}")" -ge 1
eq "... once" 1 "$(joins "${mac[tablet]}")"
kill "$listener" 2>/dev/null || true
wait "$listener" 2>/dev/null || true

phase "the broker stops reading (SIGSTOP), then reads again"
broker=$(child_pid ubusd)
n=$(cycle_ends)
kill -STOP "$broker"
ok "the daemon's next cycle runs" wait_for 600 more_than "$n" 'timeout end(' "$console"
kill -CONT "$broker"
t_cont=$(date +%s%N)
ok "get_myself is answered" wait_for 150 in_node ubus -t 1 call lanroster get_myself
echo "   broker reads again -> get_myself answered after $(since "$t_cont") s (wait limit 3 s)"
eq "the daemon is the same process after all" "$daemon" "$(child_pid lanroster)"
ok "no supervisor restart of the daemon" test "$(grep -c "pid $daemon exited\|pid $daemon was killed" "$superlog" || true)" -eq 0

finish
