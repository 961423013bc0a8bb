#!/usr/bin/env bash
# End-to-end run of the faults a router lives through, on a simulated main AP and one range
# extender (faults.topo), every node running its roster daemon at debug level: every long-running
# program ended by SIGTERM, the broker killed (the daemon reconnects), the extender's backhaul
# flapping, a full "/tmp", platform files vanishing while cycles run, platform commands that fail
# or print garbage, and a management hook that keeps the cycle busy.  What counts is what the nodes' files, logs and bus
# show; the recovery times and delays are printed as figures, never asserted.  Needs root
# (exit 77).
set -euo pipefail

export LRS_PREFIX=${LRS_PREFIX:-lrf-} LRS_STATE_DIR=${LRS_STATE_DIR:-/run/lanroster-sim-faults}
export LR_SIM_DAEMON_ARGS=-d
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
need_built "$build/src/lanroster" "$build/src/lanroster_arping" "$build/src/cloudpush" \
    "$build/sim/responders/lrs-netbios-responder" "$build/sim/responders/lrs-mdns-responder"

node_root() { echo "$state/nodes/$1/root"; }
at() { local n=$1; shift; sim exec "$n" "$@"; } # <node> <cmd...>
console=$root/dev/console
superlog=$root/tmp/sim/supervise.log
child_pid() { cat "$(node_root "${2:-main}")/var/run/sim/$1.child.pid" 2>/dev/null; } # <service> [node]
dev_id() { sed -n 's/^DEV_ID=//p' "$(node_root "$1")/etc/sim/unitinfo"; }
# The main AP's roster (get, request type 0) as "<MAC> <device id>" lines, sorted; a client
# held twice shows twice.
roster() {
    at main ubus call lanroster get '{"request_type":0}' | awk -F'"' '
        $2 == "mac" { mac = $4 } $2 == "device_id" { print mac, $4 }' | sort
}
reports_from() { count "\"node\":\"$1\"" "$root/var/run/sim/sync/reports"; }
finished_lines() { count 'lanroster has been finished' "$console"; }
# What the supervisor logged of a program's end: "exited with status N" or "was killed ...".
end_of() { # <pid> [node]
    local log=$superlog
    [ -z "${2:-}" ] || log=$(node_root "$2")/tmp/sim/supervise.log
    sed -n "s/.*: pid $1 \(exited with status [0-9]*\|was killed by signal .*\)$/\1/p" "$log" | tail -n 1
}
ended() { [ -n "$(end_of "$@")" ]; }
# The service's program after the one whose pid is given: started again and running.
restarted() { local p; p=$(child_pid "$1" "${3:-main}") && [ "$p" != "$2" ] && kill -0 "$p"; }
serves() { at "${1:-main}" ubus -t 2 call lanroster get_ARP >/dev/null; }

sim down >/dev/null 2>&1 || true
phase "up: a main AP and a range extender, a daemon on each"
ok "up" sim up "$src/tests/e2e/sim/faults.topo"
for n in main re1; do
    ok "the daemon of $n is published" wait_for 150 at "$n" ubus list lanroster
done
declare -A mac
for c in desktop phone nas; do mac[$c]=$(dash_mac "$(conf "$c" mac)"); done
cycle re1
cycle main
cycle main
full_roster=$(printf '%s %s\n' "${mac[desktop]}" "$(dev_id main)" "${mac[phone]}" "$(dev_id main)" \
    "${mac[nas]}" "$(dev_id re1)" | sort)
eq "every client once, with its node" "$full_roster" "$(roster)"

phase "SIGTERM ends every long-running program through its normal exit"
# The supervisor starts each again; the sanitizer build's leak check runs at each of these ends
# and its reports are counted at the end of the run.
for svc in main:lanroster main:arping main:cloudpush main:netifd main:sync \
    main:clienttype main:radiocfgd re1:lanroster; do
    node=${svc%%:*} name=${svc##*:}
    old=$(child_pid "$name" "$node")
    before=$(finished_lines)
    kill -TERM "$old"
    ok "$node $name: its end is logged" wait_for 100 ended "$old" "$node"
    eq "$node $name: exit status 0 after SIGTERM" "exited with status 0" "$(end_of "$old" "$node")"
    [ "$svc" != main:lanroster ] || eq "the daemon said it has finished" $((before + 1)) "$(finished_lines)"
    ok "$node $name: started again" wait_for 100 restarted "$name" "$old" "$node"
done
ok "the companions say they have finished" grep -qF 'lanroster arping has been finished' "$root/tmp/sim/arping.log" "$console"
for n in main re1; do ok "the daemon of $n serves again" wait_for 100 serves "$n"; done
# The name responders run in the clients' namespaces, outside any supervisor: started here.
dns=${prefix}c-desktop
for r in netbios mdns; do
    ip netns exec "$dns" "$build/sim/responders/lrs-$r-responder" --name lrfprobe --interface eth0 \
        >"$tmp/$r.out" 2>&1 &
    rpid=$!
    sleep 0.5
    kill -TERM "$rpid"
    rc=0
    wait "$rpid" || rc=$?
    eq "the $r responder: exit status 0 after SIGTERM" 0 "$rc"
done

phase "the broker killed and started again"
old_daemon=$(child_pid lanroster)
before=$(finished_lines)
t_kill=$(date +%s%N)
kill -KILL "$(child_pid ubusd)"
ok "it serves again" wait_for 150 serves
echo "   recovery: broker killed -> daemon serving again in $(since "$t_kill") s"
# It reconnects instead of ending: same process, nothing for its supervisor to do.
eq "the daemon is the same process" "$old_daemon" "$(child_pid lanroster)"
eq "it did not finish" "$before" "$(finished_lines)"
ok "it says it reconnected" grep -qF 'NOTE: Reconnected to ubus' "$console"
# The node's other services lost the broker too; the roster needs the mesh list of "sync".
ok "the sync stand-in is back" wait_for 100 at main ubus list sync
cycle main
cycle main
eq "the roster is whole after the restart" "$full_roster" "$(roster)"
ok "the extender's daemon was not touched" serves re1

phase "the extender's backhaul flaps: every report resent until confirmed, none doubled"
failed='Failed to send client info to FAP, need to resent again'
cut_and_join() { # <label> <client>: re1's link cut, and the client joining re1 meanwhile
    ok "$1: cut re1's link" sim link-down re1
    ok "$1: $2 joins re1 meanwhile" sim add-client "$2" re1:ath1 hostname="$2" dhcp=no signal=20
    mac[$2]=$(dash_mac "$(conf "$2" mac)")
}
resent_once() { # <label> <client> <reports before>: the link back, one report with the client
    ok "$1: restore re1's link" sim link-up re1
    cycle re1
    eq "$1: the resend reached the main AP once" $(($3 + 1)) "$(reports_from re1)"
    ok "$1: the resend carries $2" bash -c "tail -n 1 '$root/var/run/sim/sync/reports' | grep -qF '${mac[$2]}'"
    cycle re1
    eq "$1: nothing is sent twice" $(($3 + 1)) "$(reports_from re1)"
}
for i in 1 2 3; do
    cut_and_join "flap $i" "cam$i"
    before=$(reports_from re1)
    nfail=$(count "$failed" "$(node_root re1)/dev/console")
    cycle re1
    ok "flap $i: the report went unconfirmed" test "$(count "$failed" "$(node_root re1)/dev/console")" -gt "$nfail"
    eq "flap $i: none reached the main AP" "$before" "$(reports_from re1)"
    resent_once "flap $i" "cam$i" "$before"
done
# The extender's broker is killed while a report is still unconfirmed: its daemon, the same
# process on a new connection, reports what it holds once the link is back.
cut_and_join "restart" cam4
before=$(reports_from re1)
cycle re1
eq "restart: the report of cam4 is not confirmed" "$before" "$(reports_from re1)"
re_daemon=$(child_pid lanroster re1)
kill -KILL "$(child_pid ubusd re1)"
ok "it serves" wait_for 150 serves re1
eq "re1's daemon is the same process" "$re_daemon" "$(child_pid lanroster re1)"
ok "re1's sync stand-in is back" wait_for 100 at re1 ubus list sync
resent_once "restart" cam4 "$before"

# A link that comes back between two cycles of the extender: nothing to resend, nothing lost.
before=$(reports_from re1)
ok "a short cut" sim link-down re1
ok "and back" sim link-up re1
cycle re1
eq "a cut between cycles sends nothing" "$before" "$(reports_from re1)"
cycle main
cycle main
flapped_roster=$(
    printf '%s\n' "$full_roster"
    for i in 1 2 3 4; do printf '%s %s\n' "${mac[cam$i]}" "$(dev_id re1)"; done
)
eq "every client once, with its node, after the flaps" "$(sort <<<"$flapped_roster")" "$(roster)"

phase "a full /tmp: the state files keep their last whole content, the daemon goes on"
# The daemon and its stand-ins share one mount namespace; the small file system is mounted over
# the daemon's state folder there, with what the folder held, and filled up.
lr=$root/tmp/lanroster
in_daemon_ns() { nsenter -t "$(child_pid lanroster)" -m "$@"; }
hold=$tmp/hold
mkdir "$hold"
cp -a "$lr/." "$hold/"
ok "a 64 KiB tmpfs over tmp/lanroster" in_daemon_ns mount -t tmpfs -o size=64k,mode=0755 lrf-full "$lr"
in_daemon_ns cp -a "$hold/." "$lr/"
in_daemon_ns dd if=/dev/zero of="$lr/.fill" bs=4k >/dev/null 2>&1 || true
ok "the file system is full" bash -c "! nsenter -t $(child_pid lanroster) -m sh -c 'echo x >$lr/.probe'"
state_files=(myself_client_list history_wire_type)
declare -A sum
digest() { in_daemon_ns cat "$lr/$1" | md5sum; } # the file as the daemon sees it
for f in "${state_files[@]}"; do sum[$f]=$(digest "$f"); done
ok "tablet joins the main AP" sim add-client tablet main:ath1 hostname=tablet signal=30
mac[tablet]=$(dash_mac "$(conf tablet mac)")
nerr=$(count 'No space left on device' "$console")
cycle main
ok "the failed writes are logged" test "$(count 'No space left on device' "$console")" -gt "$nerr"
for f in "${state_files[@]}"; do
    eq "$f keeps its last whole content" "${sum[$f]}" "$(digest "$f")"
    ok "$f is still valid JSON" in_daemon_ns python3 -c "import json,sys; json.load(open(sys.argv[1]))" "$lr/$f"
done
eq "no half-written file is left beside them" "" "$(in_daemon_ns find "$lr" -name '.*-*' -type f)"
ok "the daemon still serves" serves
in_daemon_ns rm -f "$lr/.fill"
cycle main
holds() { roster | grep -qF "$1"; }
ok "the roster holds tablet" holds "${mac[tablet]}"
ok "with room again, myself_client_list is written with tablet" in_daemon_ns grep -qF "${mac[tablet]}" "$lr/myself_client_list"
ok "the tmpfs goes" in_daemon_ns umount "$lr"
flapped_roster=$(printf '%s\n%s %s\n' "$flapped_roster" "${mac[tablet]}" "$(dev_id main)" | sort)

phase "platform files vanish while cycles run"
# The files the platform and the stand-ins keep for the daemon, removed over and over while
# check cycles and method calls run; the daemon must neither crash nor stop serving.
vanishing=(tmp/stalist tmp/lanroster_clients tmp/udhcpd_br-lan.leases tmp/dhcp_hook.file tmp/work_mode
    tmp/meshkeeper/mesh_dev_list tmp/runtime_ip_info_lan tmp/onboarding tmp/lanroster/re_client_list
    tmp/lanroster/myself_client_list tmp/lanroster/history_wire_type var/run/sim/radio/stations
    proc/client-type/devices proc/dhcp_hook/dhcp_hook_dev_name)
saved=$tmp/saved
mkdir "$saved"
for f in "${vanishing[@]}"; do
    [ -e "$root/$f" ] && mkdir -p "$saved/$(dirname "$f")" && cp -a "$root/$f" "$saved/$f"
done
daemon_pid=$(child_pid lanroster)
(
    end=$(($(date +%s) + 8))
    while [ "$(date +%s)" -lt "$end" ]; do
        for f in "${vanishing[@]}"; do rm -f "$root/$f"; done
        sleep 0.05
    done
) &
remover=$!
cycles=0
while kill -0 "$remover" 2>/dev/null; do
    cycle main
    at main ubus -t 10 call lanroster get '{"request_type":0}' >/dev/null || true
    cycles=$((cycles + 1))
done
wait "$remover"
echo "   $cycles cycles ran while the files vanished"
ok "cycles ran meanwhile" test "$cycles" -ge 2
eq "the daemon is the same process" "$daemon_pid" "$(child_pid lanroster)"
ok "it still serves" serves
(cd "$saved" && find . -type f) | while read -r f; do
    [ -e "$root/$f" ] || cp -a "$saved/$f" "$root/$f"
done
cycle main
cycle main
eq "with the files back, the roster is whole again" "$flapped_roster" "$(roster)"

phase "platform commands that fail or print garbage"
# The node's PATH has its usr/bin first: each command the daemon runs is shadowed there by one
# that prints binary junk and an overlong line without a line end, then fails.
garbage=$tmp/garbage
{
    head -c 4096 /dev/urandom
    printf '\n'
    head -c 70000 /dev/zero | tr '\0' 'A'
} >"$garbage"
shadowed=(usr/bin/brctl usr/bin/ps usr/bin/unitinfo usr/bin/get_re_client_list usr/bin/uci
    usr/sbin/updateassoclist.sh usr/sbin/updateneigh.sh)
for f in "${shadowed[@]}"; do
    [ ! -e "$root/$f" ] || mv "$root/$f" "$root/$f.lrf-real"
    # shellcheck disable=SC2016 # "$0" is the shadow's own, expanded when it runs
    printf '#!/bin/sh\necho "$0" >>%s\ncat %s\nexit 3\n' "$tmp/ran" "$garbage" >"$root/$f"
    chmod 0755 "$root/$f"
done
# Started again among them too: the device identifier and the LAN come from commands as well.
ok "the daemon started again" restart_daemon
daemon_pid=$(child_pid lanroster)
cycle main
cycle main
for f in "${shadowed[@]}"; do
    ok "the daemon ran the failing ${f##*/}" grep -qF "$root/$f" "$tmp/ran"
done
ok "get answers" at main ubus -t 10 call lanroster get '{"request_type":0}'
ok "get_ARP answers" serves
eq "the daemon is the same process" "$daemon_pid" "$(child_pid lanroster)"
# A failed "unitinfo" gives no identifier: the main AP's own clients carry none, never its junk.
eq "no junk identifier on the main AP's clients" "" \
    "$(roster | awk -v re="$(dev_id re1)" '$2 != re && $2 != ""')"
ok "the station phone is served, without an identifier" bash -c "grep -qx '${mac[phone]} ' <<<'$(roster)'"
for f in "${shadowed[@]}"; do
    rm -f "$root/$f"
    [ ! -e "$root/$f.lrf-real" ] || mv "$root/$f.lrf-real" "$root/$f"
done
# The identifier is read at start-up.
ok "the daemon started again with the real commands" restart_daemon
cycle main
cycle main
eq "with the real commands back, the roster is whole again" "$flapped_roster" "$(roster)"

phase "a management hook that loops for 2 s"
hookfile=$root/usr/lib/lua/luci/model/app_lanroster.lua
cp "$hookfile" "$tmp/hook.lua"
# Baseline: a cycle that reports one join to the quick hook.
ok "slate joins" sim add-client slate main:ath1 hostname=slate dhcp=no signal=30
t=$(date +%s%N)
cycle main
quick=$(since "$t")
sed -i 's/^function M.access_client_func(json_text)$/&\n  local t0 = os.clock() while os.clock() - t0 < 2 do end/' "$hookfile"
ok "the hook now loops for 2 s" grep -qF 'os.clock() - t0 < 2' "$hookfile"
hooks=$root/tmp/sim/hooks.log
nhooks=$(count access_client_func "$hooks")
ok "kindle joins" sim add-client kindle main:ath1 hostname=kindle dhcp=no signal=30
n=$(count "$start_line" "$console")
t=$(date +%s%N)
at main ubus call lanroster trigger_check >/dev/null
# A method call made while the hook runs waits for the whole cycle.
ok "the cycle starts" wait_for 200 more_than "$n" "$start_line" "$console"
t_call=$(date +%s%N)
at main ubus -t 60 call lanroster get_ARP >/dev/null
call_wait=$(since "$t_call")
slow=$(since "$t")
ok "the hook ran for kindle's join" test "$(count access_client_func "$hooks")" -gt "$nhooks"
ok "the daemon still serves" serves
echo "   hook delay: cycle with one join to a quick hook $quick s, to a 2 s hook $slow s;" \
    "a get_ARP made meanwhile waited $call_wait s"
cp "$tmp/hook.lua" "$hookfile"

phase "SIGTERM to the supervisors: each ends its program and itself"
# In the order the node's stop takes; what they log goes with the state folder at down.
gone() { # <pid>: ended, also when only its reaper has yet to collect it
    local st
    st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1) || return 0
    [ -z "$st" ] || [ "$st" = Z ]
}
stops=
for name in cloudpush arping lanroster radiocfgd clienttype sync netifd ubusd; do
    sup=$(cat "$root/var/run/sim/$name.pid")
    prog=$(child_pid "$name")
    t=$(date +%s%N)
    kill -TERM "$sup"
    ok "$name's supervisor is gone" wait_for 100 gone "$sup"
    stops="$stops $name $(since "$t") s,"
    eq "$name ends with status 0" "exited with status 0" "$(end_of "$prog")"
    ok "$name's supervisor says it stopped" grep -qF "supervise[$name]: stopped" "$superlog"
done
echo "   stopped in:${stops%,}"

phase "down"
ok "down" sim down
ok "nothing left" nothing_left
finish
