#!/usr/bin/env bash
# One node's stand-ins in a namespace of their own, with a real br-lan and two clients behind
# it: broker, sync object, radio station list with driver replies and access events, bridge
# client list, radio service events, Lua hooks, supervisor restarts, and a stop that leaves
# nothing running.  A small "lanroster" object stands in for the daemon and records its calls.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (network namespaces): skipped"
  exit 77
fi
src=${LR_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}
bin=${LR_BINARY_DIR:-$src/build/debug}
standins=$src/sim/standins
ubus=$bin/tools/ubus/ubus
probe=$bin/tests/unit/standins/simdriver_probe
fake=$bin/tests/e2e/standins/fake_lanroster
driver=$bin/sim/standins/liblr_simdriver.so

tag=lrse$$
ns=$tag-n
wired_ns=$tag-w
guest_ns=$tag-g
work=$(mktemp -d -t lr-standins-e2e.XXXXXX)
root=$work/node
fake_pid=
# The services' own logs end with the node: a sanitizer build's reports are kept apart, to be
# shown and counted.
san=$work/sanitizer
mkdir "$san"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$san/asan:log_exe_name=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$san/ubsan:log_exe_name=1"
sanitizer_reports() {
  local f
  for f in "$san"/*; do
    [ -f "$f" ] || continue
    echo "---- ${f##*/}"
    cat "$f"
  done
}

passed=0
failed=0
ok() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }
check() { # <description> <command...>
  local what=$1
  shift
  if "$@"; then ok; else fail "$what"; fi
}
wait_for() { # <tenths> <command...>: polls, bounded
  local n=$1
  shift
  until "$@" >/dev/null 2>&1; do
    n=$((n - 1))
    [ $n -gt 0 ] || return 1
    sleep 0.1
  done
}
in_ns() { ip netns exec "$ns" env LANROSTER_ROOT="$root" LR_BUILD_DIR="$bin" "$@"; }
services() { in_ns bash "$standins/node-services.sh" "$1" "$root" br-lan; }
bus() { LANROSTER_ROOT=$root "$ubus" "$@"; }

# Processes that run with this node's root: whatever the node started.
node_processes() {
  local p pid
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [ "$pid" != $$ ] && [ "$pid" != "$BASHPID" ] || continue
    if tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "LANROSTER_ROOT=$root"; then
      printf '%s ' "$pid"
    fi
  done
}

# set -e ends the run at the first unexpected failure: say where, and what the sanitizers saw.
step=start finished=0 err_at=
set -E
trap '[ "$BASH_SUBSHELL" -ne 0 ] || err_at="line $LINENO: $BASH_COMMAND"' ERR
cleanup() {
  local rc=$?
  set +e
  if [ "$finished" != 1 ]; then
    echo "FAIL: stopped early in step '$step' (exit $rc)${err_at:+ at $err_at}" >&2
    sanitizer_reports | sed 's/^/    /' >&2
  fi
  [ -z "$fake_pid" ] || kill "$fake_pid" 2>/dev/null
  if ip netns list | grep -qw "$ns"; then services stop >/dev/null 2>&1; fi
  for n in "$ns" "$wired_ns" "$guest_ns"; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
phase() { step=$1; echo "== $1"; }

phase "network: node with br-lan, a wired client on eth1 and a guest station on ath01"
for n in "$ns" "$wired_ns" "$guest_ns"; do
  ip netns add "$n"
  ip -n "$n" link set lo up
done
ip -n "$ns" link add br-lan type bridge stp_state 0 forward_delay 0
ip -n "$ns" link set br-lan address 02:5e:00:00:00:01
ip -n "$ns" addr add 192.168.91.1/24 dev br-lan
ip -n "$ns" link set br-lan up
client() { # <ns> <node port> <mac> <address>
  ip -n "$ns" link add "$2" type veth peer name c0 netns "$1"
  ip -n "$ns" link set "$2" master br-lan up
  ip -n "$1" link set c0 address "$3"
  ip -n "$1" addr add "$4/24" dev c0
  ip -n "$1" link set c0 up
}
client "$wired_ns" eth1 02:5e:00:00:00:10 192.168.91.10
client "$guest_ns" ath01 02:5e:00:00:00:20 192.168.91.20
check "wired client reaches the node" wait_for 50 ip netns exec "$wired_ns" ping -c1 -W1 192.168.91.1
check "guest station reaches the node" wait_for 50 ip netns exec "$guest_ns" ping -c1 -W1 192.168.91.1

phase "node root and services"
LR_BUILD_DIR=$bin bash "$standins/node-root.sh" "$root" main >/dev/null
LR_SIM_DAEMON=0 services start >/dev/null
check "broker answers" wait_for 50 bus -t 1 list
in_ns "$fake" "$work/calls.log" >>"$work/fake.log" 2>&1 &
fake_pid=$!
check "test object published" wait_for 50 bus -t 1 list lanroster
objects=$(bus list)
check "sync object listed" grep -qx sync <<<"$objects"
if [ -x "$bin/sim/netifd/netifd-standin" ]; then
  check "network objects listed" grep -qx network.interface.lan <<<"$objects"
fi
first_pids=$(cat "$root"/var/run/sim/*.pid | sort | tr '\n' ' ')
LR_SIM_DAEMON=0 services start >/dev/null
check "start again leaves the running services alone" \
  test "$first_pids" = "$(cat "$root"/var/run/sim/*.pid | sort | tr '\n' ' ')"
check "LAN address file from the live bridge" grep -qx '{"lan_ip":"192.168.91.1"}' \
  "$root/tmp/runtime_ip_info_lan"

phase "sync list"
list=$(bus call sync list)
check "sync list names the bridge MAC on its own line" grep -qx $'\t\t\t"mac": "02:5e:00:00:00:01",' <<<"$list"
check "sync list names the node's address" grep -q '"ip": "192.168.91.1"' <<<"$list"
check "sync list names the unit's identifier" \
  grep -q "\"device_id\": \"$(LANROSTER_ROOT=$root "$root/usr/bin/unitinfo" DEV_ID)\"" <<<"$list"
same_count() { [ "$(grep -c '"mac"' <<<"$list")" = 1 ]; }
check "one device: this node" same_count

phase "sync list with other mesh nodes"
# The simulator's peer file: two good lines, then lines that must be left out (a dashed MAC,
# a bad address, a fourth word, a quote in the identifier, an overlong line whose tail alone
# would read as a peer).
long=$(printf 'x%.0s' $(seq 300))
printf '%s\n' '02:5e:00:00:00:40 192.168.91.40 PEER-A' '02:5e:00:00:00:50 - PEER-B' \
  '02-5e-00-00-00-60 192.168.91.60 PEER-C' '02:5e:00:00:00:61 192.168.91.300 PEER-D' \
  '02:5e:00:00:00:62 192.168.91.62 PEER-E extra' '02:5e:00:00:00:63 - PEER"F' \
  "$long 02:5e:00:00:00:64 - PEER-G" >"$root/var/run/sim/sync/peers"
list=$(bus call sync list)
check "peers follow this node, in file order, each with its MAC first" test \
  "$(grep -o '"mac": "[^"]*"' <<<"$list" | tr '\n' ' ')" = \
  '"mac": "02:5e:00:00:00:01" "mac": "02:5e:00:00:00:40" "mac": "02:5e:00:00:00:50" '
check "a peer with an address" grep -q '"ip": "192.168.91.40"' <<<"$list"
check "a peer is not this node" test "$(grep -c '"self": false' <<<"$list")" = 2
check "a peer's identifier" grep -q '"device_id": "PEER-B"' <<<"$list"
check "each device table starts with its MAC" test \
  "$(grep -A1 -F '{' <<<"$list" | grep -c '"mac"')" = 3
rm "$root/var/run/sim/sync/peers"
list=$(bus call sync list)
check "no peer file: this node alone" same_count

phase "radio: association, driver reply, access events"
in_ns bash "$standins/radio" "$root" station-add ath0 02:5e:00:00:00:30 band2_4 main 40
in_ns sh "$root/usr/sbin/updateassoclist.sh"
check "association list line" grep -qx 'host 02-5E-00-00-00-30' "$root/tmp/stalist"
out=$(ip netns exec "$ns" env LD_PRELOAD="$driver" LANROSTER_ROOT="$root" \
  "$probe" sta ath0 24576 "$work/reply.bin")
check "driver answers one record" grep -q '^rc=0 errno=0 length=368 ' <<<"$out"
check "record length 368" test "$(od -An -tu2 -j0 -N2 "$work/reply.bin" | tr -d ' ')" = 368
check "signal figure at 35" test "$(od -An -td1 -j35 -N1 "$work/reply.bin" | tr -d ' ')" = 40
check "MAC at 45" test "$(od -An -tx1 -j45 -N6 "$work/reply.bin" | tr -d ' ')" = 025e00000030
check "access call associate" wait_for 30 grep -qxF \
  'access {"mac":"02-5E-00-00-00-30","ifname":"ath0","action":"associate"}' "$work/calls.log"
check "radio log: delivered" grep -q 'access associate 02-5E-00-00-00-30 ath0: delivered' \
  "$root/tmp/sim/radio.log"

in_ns bash "$standins/radio" "$root" station-move 02:5e:00:00:00:30 ath1 band5 main 25
out=$(ip netns exec "$ns" env LD_PRELOAD="$driver" LANROSTER_ROOT="$root" \
  "$probe" sta ath0 24576 "$work/reply.bin")
check "left the old interface's records" grep -q '^rc=0 errno=0 length=0 ' <<<"$out"
out=$(ip netns exec "$ns" env LD_PRELOAD="$driver" LANROSTER_ROOT="$root" \
  "$probe" sta ath1 24576 "$work/reply.bin")
check "on the new interface" grep -q '^rc=0 errno=0 length=368 ' <<<"$out"
in_ns bash "$standins/radio" "$root" station-del 02:5e:00:00:00:30
check "roam and departure, in order" test "$(tail -n 3 "$work/calls.log")" = \
'access {"mac":"02-5E-00-00-00-30","ifname":"ath0","action":"disassociate"}
access {"mac":"02-5E-00-00-00-30","ifname":"ath1","action":"associate"}
access {"mac":"02-5E-00-00-00-30","ifname":"ath1","action":"disassociate"}'

phase "bridge client list"
in_ns sh "$root/usr/sbin/updateneigh.sh"
clients=$(cat "$root/tmp/lanroster_clients")
check "wired client on the main network" grep -qx 'host 02:5e:00:00:00:10' <<<"$clients"
check "guest station on the guest network" grep -qx 'guest 02:5e:00:00:00:20' <<<"$clients"
check "the bridge's own address is not a client" bash -c '! grep -q 02:5e:00:00:00:01 <<<"$1"' _ "$clients"
check "each client once" test "$(wc -l <<<"$clients")" = 2

phase "radio service events"
# The listener registers shortly after it starts: send until one is recorded.
sent() {
  bus send radiocfgd.configure '{}'
  sleep 0.2
  grep -qxF '{ "radiocfgd.configure": {} }' "$root/tmp/sim/radiocfgd.log"
}
check "radiocfgd.configure recorded" wait_for 20 sent

phase "Lua hooks"
: >"$root/tmp/sim/hooks.log"
(cd / && LANROSTER_ROOT=$root lua5.1 -e "package.path = '$root/usr/lib/lua/?.lua;' .. package.path" -e '
  require("luci.model.app_lanroster").access_client_func([[{"mac":"02-5E-00-00-00-10","action":"associate"}]])
  require("luci.model.app_lanroster").new_cloudpush_func("{}")
  dofile(os.getenv("LANROSTER_ROOT") .. "/usr/lib/lua/cloud_req/cloud_lanroster.lua")
  client_iot_handle("id", "mod", "cat", "name", "", "add")')
check "hooks logged their arguments" test "$(cat "$root/tmp/sim/hooks.log")" = \
'access_client_func {"mac":"02-5E-00-00-00-10","action":"associate"}
new_cloudpush_func {}
client_iot_handle ["id","mod","cat","name","","add"]'

phase "supervisor"
old=$(cat "$root/var/run/sim/sync.child.pid")
kill -KILL "$old"
renewed() { [ -s "$root/var/run/sim/sync.child.pid" ] && [ "$(cat "$root/var/run/sim/sync.child.pid")" != "$old" ]; }
check "sync restarted" wait_for 50 renewed
check "sync answers again" wait_for 50 bus -t 1 call sync list
check "exit logged" grep -q "supervise\[sync\]: pid $old was killed by signal 9" "$root/tmp/sim/supervise.log"
# A program that takes its time to end after SIGTERM gets one, never a second that could cut
# its clean exit short: it counts them, and ends half a second after the first.
terms=$work/terms
setsid "$bin/sim/standins/supervise" -n counter -l "$work/counter.log" -k 5000 -- sh -c \
  "n=100; trap 'echo term >>$terms; n=5' TERM; while [ \$n -gt 0 ]; do sleep 0.1; n=\$((n - 1)); done" &
counter=$!
check "the counting program started" wait_for 50 grep -q 'supervise\[counter\]: started' "$work/counter.log"
sleep 0.3
kill -TERM "$counter"
rc=0
wait "$counter" || rc=$?
check "its supervisor ends with status 0" test "$rc" = 0
check "the program got one SIGTERM" test "$(cat "$terms" 2>/dev/null)" = term
check "and ended with status 0" grep -q 'supervise\[counter\]: pid [0-9]* exited with status 0' "$work/counter.log"

phase "stop"
kill "$fake_pid" 2>/dev/null || true
wait "$fake_pid" 2>/dev/null || true
fake_pid=
services stop >/dev/null
left=$(node_processes)
check "no process of the node left (${left:-none})" test -z "$left"
check "no pid file left" test -z "$(ls "$root/var/run/sim"/*.pid 2>/dev/null)"
check "no broker socket left" test ! -e "$root/var/run/ubus.sock"
services stop >/dev/null
ok

phase "sanitizer reports of every program the run started"
reports=$(sanitizer_reports)
check "no sanitizer report" test -z "$reports"
[ -z "$reports" ] || printf '%s\n' "$reports" | sed 's/^/    /' >&2

finished=1
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
