#!/usr/bin/env bash
# The shell and Lua stand-ins and the supervisor on a temporary node root (no namespace, no
# broker): node-root.sh, unitinfo, radio with updateassoclist.sh, updateneigh.sh, the Lua hooks.
set -euo pipefail

src=${LR_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}
bin=${LR_BINARY_DIR:-$src/build/debug}
standins=$src/sim/standins
supervise=$bin/sim/standins/supervise

work=$(mktemp -d -t lr-standins-unit.XXXXXX)
sup_pid=
cleanup() {
  if [ -n "$sup_pid" ]; then kill "$sup_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
ok() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }
check() { # <description> <command...>
  local what=$1
  shift
  if "$@"; then ok; else fail "$what"; fi
}
same() { # <description> <expected> <actual>
  if [ "$2" = "$3" ]; then ok; else fail "$1"$'\n'"  expected: $(printf '%q' "$2")"$'\n'"  actual:   $(printf '%q' "$3")"; fi
}
wait_for() { # <tenths> <command...>
  local n=$1
  shift
  until "$@" 2>/dev/null; do
    n=$((n - 1))
    [ $n -gt 0 ] || return 1
    sleep 0.1
  done
}

# The tools may not be built in this tree; the radio then records events as not sent.
export LR_BUILD_DIR=$work/no-build
root=$work/node1

echo "== node root"
bash "$standins/node-root.sh" "$root" main
for f in etc/config/wireless etc/config/repacd etc/config/sysmode etc/config/dhcp_server_sync \
         etc/config/portcfg etc/profile.d/profile var/state/repacd var/run/sim/radio/vaps \
         var/run/sim/eth/privflags proc/dhcp_hook/dhcp_hook_dev_name proc/client-type/devices \
         dev/console usr/sbin/updateassoclist.sh usr/sbin/updateneigh.sh usr/bin/unitinfo \
         usr/bin/get_re_client_list usr/bin/ps usr/sbin/peerscan \
         usr/lib/lua/luci/model/app_lanroster.lua usr/lib/lua/cloud_req/cloud_lanroster.lua \
         tmp/lanroster tmp/tmp-device-config/access_client; do
  check "node root has $f" test -e "$root/$f"
done
same "role delta" "repacd.repacd.DeviceType='AP'" "$(cat "$root/var/state/repacd")"
check "sysmode AP" grep -qx "	option mode 'AP'" "$root/etc/config/sysmode"
same "AP interfaces of the wireless package" \
  "ath0 ath1 ath2 ath01 ath11 ath21 ath08 ath18 ath28 ath04 ath13" \
  "$(awk '$1 == "option" && $2 == "vapname" { gsub("\047", "", $3); printf "%s ", $3 }' \
      "$root/etc/config/wireless" | sed 's/ $//')"
for r in "" / //; do
  if bash "$standins/node-root.sh" "$r" main 2>/dev/null; then fail "root '$r' accepted"; else ok; fi
done
if bash "$standins/node-root.sh" "$work/x" ap 2>/dev/null; then fail "kind 'ap' accepted"; else ok; fi
bash "$standins/node-root.sh" "$work/re1" re
same "range extender role" "repacd.repacd.DeviceType='RE'" "$(cat "$work/re1/var/state/repacd")"
check "a range extender is a bridged node in AP mode too" grep -qx "	option mode 'AP'" "$work/re1/etc/config/sysmode"

echo "== configuration as the daemon reads it"
uci=$bin/tools/uci/uci
if [ -x "$uci" ]; then
  while IFS='|' read -r args want; do
    # shellcheck disable=SC2086
    got=$(LANROSTER_ROOT=$root "$uci" $args 2>&1) || got="exit $?: $got"
    same "uci $args" "$want" "$got"
  done <<'CASES'
-p /var/state get repacd.repacd.DeviceType|AP
get repacd.repacd.TrafficEthActive|0
get repacd.repacd.TrafficEthInterface|eth4
get repacd.repacd.eth_HasNeigh|0
get sysmode.sysmode.mode|AP
get dhcp_server_sync.settings.startIpAddress|192.168.1.100
-c /etc/profile.d get profile.iot.support|yes
get wireless.guest_5g.vapname|ath11
get wireless.guest_5g.type|guest
get wireless.guest_5g.device|wifi1
get wireless.backhaul_5g.type|backhaul
get wireless.backhaul_2g.vapname|ath04
get wireless.backhaul_2g.device|wifi0
get portcfg.lan3.ifname|eth3
get portcfg.lan3.port_num|3
CASES
  # The role is runtime state: it is not in the configuration itself.
  if LANROSTER_ROOT=$root "$uci" -q get repacd.repacd.DeviceType >/dev/null; then
    fail "DeviceType committed into /etc/config"
  else ok; fi
else
  echo "uci not built in $bin: skipped"
fi

echo "== unitinfo"
id1=$(LANROSTER_ROOT=$root "$root/usr/bin/unitinfo" DEV_ID)
check "DEV_ID is 40 hex digits" bash -c '[[ $1 =~ ^[0-9A-F]{40}$ ]]' _ "$id1"
same "DEV_ID without LANROSTER_ROOT (from the install place)" "$id1" "$(env -u LANROSTER_ROOT "$root/usr/bin/unitinfo" DEV_ID)"
check "other nodes get other identifiers" test "$id1" != "$(LANROSTER_ROOT=$work/re1 "$work/re1/usr/bin/unitinfo" DEV_ID)"
LR_SIM_DEV_ID=MESH-0001 bash "$standins/node-root.sh" "$work/fixed" main
same "identifier given by the caller" "MESH-0001" "$(LANROSTER_ROOT=$work/fixed "$work/fixed/usr/bin/unitinfo" DEV_ID)"
if LR_SIM_DEV_ID="a'b" bash "$standins/node-root.sh" "$work/bad" main 2>/dev/null; then
  fail "identifier with a quote accepted"
else ok; fi
while IFS='|' read -r args want_rc; do
  rc=0
  # shellcheck disable=SC2086
  LANROSTER_ROOT=$root "$root/usr/bin/unitinfo" $args >/dev/null 2>&1 || rc=$?
  same "unitinfo $args exit" "$want_rc" "$rc"
done <<'CASES'
DEV_ID|0
MODEL|0
SERIAL|1
dev_id|2
DEV_ID MODEL|2
|2
CASES

echo "== range extenders' clients"
LANROSTER_ROOT=$root sh "$root/usr/bin/get_re_client_list"
same "a one-node mesh has no range extender clients" "[]" "$(cat "$root/tmp/lanroster/re_client_list")"

echo "== radio and the association list"
radio() { bash "$standins/radio" "$root" "$@"; }
stalist() { LANROSTER_ROOT=$root sh "$root/usr/sbin/updateassoclist.sh" && cat "$root/tmp/stalist"; }
same "empty association list" "" "$(stalist)"
radio station-add ath0 02:11:22:33:44:01 band2_4 main 40
radio station-add ath01 02-11-22-33-44-02 2.4 guest -5
radio station-add ath18 02:11:22:33:44:03 5g iot 0
radio station-add ath13 02:11:22:33:44:04 band5 backhaul 20
radio station-add ath1 02:AA:22:33:44:05 5 main 07
same "stations" "02:11:22:33:44:01 ath0 2g main 40
02:11:22:33:44:02 ath01 2g guest -5
02:11:22:33:44:03 ath18 5g iot 0
02:11:22:33:44:04 ath13 5g backhaul 20
02:aa:22:33:44:05 ath1 5g main 7" "$(radio list)"
same "association list: modes, upper-case dashed MACs, no backhaul" "host 02-11-22-33-44-01
guest 02-11-22-33-44-02
iot 02-11-22-33-44-03
host 02-AA-22-33-44-05" "$(stalist)"

radio station-move 02:11:22:33:44:01 ath1 band5 main 30
radio station-move 02:11:22:33:44:01 ath1 band5 main 31
radio station-add ath2 02:aa:22:33:44:05 6g main 12
radio station-del 02:11:22:33:44:03
same "stations after roams and a departure" "02:11:22:33:44:01 ath1 5g main 31
02:11:22:33:44:02 ath01 2g guest -5
02:11:22:33:44:04 ath13 5g backhaul 20
02:aa:22:33:44:05 ath2 6g main 12" "$(radio list)"
same "events in order: roam is a disassociate then an associate; same interface sends none" \
  "associate 02-11-22-33-44-01 ath0
associate 02-11-22-33-44-02 ath01
associate 02-11-22-33-44-03 ath18
associate 02-11-22-33-44-04 ath13
associate 02-AA-22-33-44-05 ath1
disassociate 02-11-22-33-44-01 ath0
associate 02-11-22-33-44-01 ath1
disassociate 02-AA-22-33-44-05 ath1
associate 02-AA-22-33-44-05 ath2
disassociate 02-11-22-33-44-03 ath18" \
  "$(sed -n 's/^[^ ]* access \([a-z]*\) \([0-9A-F-]*\) \([a-z0-9]*\):.*/\1 \2 \3/p' "$root/tmp/sim/radio.log")"
check "events without a broker are logged as not sent" grep -q 'ath0: not sent' "$root/tmp/sim/radio.log"

before=$(radio list)
events_before=$(grep -c ' access ' "$root/tmp/sim/radio.log")
while IFS='|' read -r what args; do
  rc=0
  # shellcheck disable=SC2086
  eval "set -- $args"
  radio "$@" >/dev/null 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then ok; else fail "radio accepted $what"; fi
done <<'CASES'
a MAC with a shell character|station-add ath0 '02:11:22:33:44:0;' 2g main 1
a MAC with JSON in it|station-add ath0 '02:11:22:33:44:06","x":"' 2g main 1
a group MAC|station-add ath0 01:00:5e:00:00:01 2g main 1
an all-zero MAC|station-add ath0 00:00:00:00:00:00 2g main 1
a short MAC|station-add ath0 02:11:22:33:44 2g main 1
an unknown interface|station-add ath9 02:11:22:33:44:06 2g main 1
an interface name with a slash|station-add ../ath0 02:11:22:33:44:06 2g main 1
the wrong band|station-add ath0 02:11:22:33:44:06 5g main 1
the wrong network|station-add ath01 02:11:22:33:44:06 2g main 1
an unknown band|station-add ath0 02:11:22:33:44:06 60g main 1
an unknown network|station-add ath0 02:11:22:33:44:06 2g office 1
a signal above 127|station-add ath0 02:11:22:33:44:06 2g main 128
a signal below -128|station-add ath0 02:11:22:33:44:06 2g main -129
a signal that is no number|station-add ath0 02:11:22:33:44:06 2g main 4x
too few arguments|station-add ath0 02:11:22:33:44:06 2g main
a departure of an unknown station|station-del 02:11:22:33:44:77
a move of an unknown station|station-move 02:11:22:33:44:77 ath1 5g main 1
an unknown command|station-list
CASES
same "refused commands change nothing" "$before" "$(radio list)"
same "refused commands send nothing" "$events_before" "$(grep -c ' access ' "$root/tmp/sim/radio.log")"
if bash "$standins/radio" "$work/nowhere" list 2>/dev/null; then fail "radio on a folder that is no node root"; else ok; fi

# Without the radio's station list there is no association list: the old one must not stay.
re1=$work/re1
LANROSTER_ROOT=$re1 sh "$re1/usr/sbin/updateassoclist.sh"
check "a node without stations has an empty association list" test -f "$re1/tmp/stalist" -a ! -s "$re1/tmp/stalist"
mv "$re1/var/run/sim/radio/stations" "$work/stations.saved"
rc=0
LANROSTER_ROOT=$re1 sh "$re1/usr/sbin/updateassoclist.sh" 2>"$work/assoc.err" || rc=$?
same "no station list: status" 1 "$rc"
check "no station list: the association list is gone" test ! -e "$re1/tmp/stalist"
check "no station list: the reason is given" grep -q 'no station list' "$work/assoc.err"
mv "$work/stations.saved" "$re1/var/run/sim/radio/stations"
check "the station list back: the association list again" env LANROSTER_ROOT="$re1" sh "$re1/usr/sbin/updateassoclist.sh"

bash "$standins/node-root.sh" "$root" main
same "node-root.sh again keeps the stations" "$before" "$(radio list)"

# Concurrent calls are serialised: none of them loses another's station.
for i in 1 2 3 4 5 6 7 8; do
  radio station-add ath11 "02:11:22:33:55:0$i" 5g guest "$i" &
done
wait
same "eight concurrent associations" 8 "$(radio list | grep -c ' ath11 ')"

echo "== bridge client list"
rc=0
(cd "$work" && LANROSTER_ROOT=$root sh "$root/usr/sbin/updateneigh.sh" 2>/dev/null) || rc=$?
# This namespace has no br-lan (the e2e test has one): an empty list and a failure status.
if ip link show br-lan >/dev/null 2>&1; then ok; else same "no bridge: status" 1 "$rc"; fi
check "client list written" test -f "$root/tmp/lanroster_clients"
same "no temporary files left" "" "$(ls -A "$root/tmp" | grep -E '^(lanroster_clients|stalist)\.' || true)"

echo "== client classifier's device list"
printf '%s\n' \
  '1766400000 02:11:22:33:44:01 192.168.1.101 laptop 01:02:11:22:33:44:01' \
  '1766400000 02:11:22:33:44:02 192.168.1.102 "living room tv" 01:02:11:22:33:44:02 5' \
  '1766400000 02-11-22-33-44-03 192.168.1.103 * *' \
  'garbage' \
  '1766400000 02:11:22:33:44:04 not-an-address x y' >"$root/tmp/udhcpd_br-lan.leases"
sh "$standins/client-type.sh" "$root" 0
same "devices from the leases, with their client types" "02:11:22:33:44:01 192.168.1.101 0
02:11:22:33:44:02 192.168.1.102 5
02-11-22-33-44-03 192.168.1.103 0" "$(cat "$root/proc/client-type/devices")"
rm "$root/tmp/udhcpd_br-lan.leases"
sh "$standins/client-type.sh" "$root" 0
same "no leases: no devices" "" "$(cat "$root/proc/client-type/devices")"
if sh "$standins/client-type.sh" "$root" 5s 2>/dev/null; then fail "period 5s accepted"; else ok; fi

echo "== Lua hooks"
lua_hooks() {
  (cd / && LANROSTER_ROOT=$root lua5.1 -e "package.path = '$root/usr/lib/lua/?.lua;' .. package.path" -e "$1")
}
: >"$root/tmp/sim/hooks.log"
lua_hooks '
  local m = require("luci.model.app_lanroster")
  m.access_client_func([[{"mac":"02-11-22-33-44-01","name":"UNKNOWN","guest":"NON_GUEST","network_type":0,"action":"associate","ip":"192.168.1.10"}]])
  m.access_client_func("{}")
  m.new_cloudpush_func([[{"mac":"02-11-22-33-44-02","name":"pc","ip":"192.168.1.11","guest":"GUEST","network_type":1,"action":"associate"}]])
  m.access_client_func("{\"a\":\n1}")'
lua_hooks '
  dofile(os.getenv("LANROSTER_ROOT") .. "/usr/lib/lua/cloud_req/cloud_lanroster.lua")
  assert(client_iot_handle("dev1", "zigbee", "sensor", "door \"front\"", "", "add") == "ok")
  client_iot_handle("dev2", "m", "c", "n", "open\tclosed", "alert")'
same "hook log" 'access_client_func {"mac":"02-11-22-33-44-01","name":"UNKNOWN","guest":"NON_GUEST","network_type":0,"action":"associate","ip":"192.168.1.10"}
access_client_func {}
new_cloudpush_func {"mac":"02-11-22-33-44-02","name":"pc","ip":"192.168.1.11","guest":"GUEST","network_type":1,"action":"associate"}
access_client_func {"a": 1}
client_iot_handle ["dev1","zigbee","sensor","door \"front\"","","add"]
client_iot_handle ["dev2","m","c","n","open\tclosed","alert"]' "$(cat "$root/tmp/sim/hooks.log")"
# A hook that cannot write its log must not raise: the daemon would only see a failed call.
rm -rf "$root/tmp/sim"
out=$(lua_hooks 'require("luci.model.app_lanroster").access_client_func("{}") print("returned")' 2>&1)
check "unwritable hook log: the hook returns" grep -q returned <<<"$out"
mkdir -p "$root/tmp/sim"

echo "== with-driver"
driver=$bin/sim/standins/liblr_simdriver.so
if [ -f "$driver" ]; then
  # What the program's own commands inherit: the preload list as it was before with-driver.
  show='printf "%s|%s" "${LD_PRELOAD-unset}" "${LR_SIM_PRELOAD_BEFORE-unset}"'
  same "no preload before: the program's commands get none" "unset|unset" \
    "$(env -u LD_PRELOAD bash "$standins/with-driver" "$driver" sh -c "$show")"
  same "a preload of the caller's stays" "$driver|unset" \
    "$(LD_PRELOAD=$driver bash "$standins/with-driver" "$driver" sh -c "$show")"
else
  echo "driver not built in $bin: skipped"
fi

echo "== supervisor"
if [ -x "$supervise" ]; then
  sv=$work/sv
  mkdir -p "$sv"
  # The program leaves a helper behind in a session of its own, as a daemon's script may.
  cat >"$sv/prog.sh" <<'EOF'
#!/bin/sh
setsid sleep 300 &
echo $! >>"$1/helpers"
echo run >>"$1/runs"
exec sleep 300
EOF
  "$supervise" -n prog -l "$sv/log" -o "$sv/out" -p "$sv/sup.pid" -c "$sv/child.pid" -d 200 -k 1000 \
    -- sh "$sv/prog.sh" "$sv" &
  sup_pid=$!
  check "first run" wait_for 50 test -s "$sv/child.pid"
  first=$(cat "$sv/child.pid")
  same "supervisor pid file" "$sup_pid" "$(cat "$sv/sup.pid")"
  kill -KILL "$first"
  # The pid file is read once per try: it may be removed between a test and a read, and an
  # empty read must not count as a new pid.
  check "restarted after its program was killed" wait_for 50 \
    bash -c 'p=$(cat "$1/child.pid") && [ -n "$p" ] && [ "$p" != "$2" ]' _ "$sv" "$first"
  check "exit logged" grep -q "pid $first was killed by signal 9" "$sv/log"
  check "restart logged" grep -q 'restarting in 200 ms' "$sv/log"
  # The pid file is written at fork, before the new run has noted itself.
  wait_for 50 bash -c '[ "$(wc -l <"$1/runs")" -ge 2 ]' _ "$sv" || true
  same "two runs" 2 "$(wc -l <"$sv/runs")"
  second=$(cat "$sv/child.pid" 2>/dev/null || true)
  kill -TERM "$sup_pid"
  check "supervisor ends on SIGTERM" wait_for 60 bash -c '! kill -0 "$1"' _ "$sup_pid"
  wait "$sup_pid" 2>/dev/null || true
  sup_pid=
  alive=
  for p in $second $(cat "$sv/helpers"); do
    if kill -0 "$p" 2>/dev/null; then alive="$alive $p"; fi
  done
  same "nothing of the program is left, helpers included" "" "$alive"
  check "pid files removed" bash -c '[ ! -e "$1/sup.pid" ] && [ ! -e "$1/child.pid" ]' _ "$sv"
  check "stop logged" grep -q 'stopped$' "$sv/log"
  rc=0
  "$supervise" -d x -- true 2>/dev/null || rc=$?
  same "bad delay refused" 2 "$rc"
else
  echo "supervise not built in $bin: skipped"
fi

echo "== node services: a start that fails half-way ends what it started"
if [ -x "$supervise" ] && [ -x "$bin/tools/ubusd/ubusd" ] && [ -x "$bin/sim/standins/sync-standin" ]; then
  fb=$work/fake-build
  mkdir -p "$fb/sim/standins" "$fb/tools/ubusd" "$fb/tools/ubus" "$fb/src"
  ln -s "$supervise" "$fb/sim/standins/supervise"
  ln -s "$bin/sim/standins/sync-standin" "$fb/sim/standins/sync-standin"
  ln -s "$bin/tools/ubusd/ubusd" "$fb/tools/ubusd/ubusd"
  ln -s "$bin/tools/ubus/ubus" "$fb/tools/ubus/ubus"
  printf '#!/bin/sh\nexec sleep 300\n' >"$fb/src/lanroster"
  chmod +x "$fb/src/lanroster"
  svroot=$work/svc
  bash "$standins/node-root.sh" "$svroot" main >/dev/null
  rc=0
  LR_BUILD_DIR=$fb LR_SIM_DAEMON_ARGS='-d;reboot' \
    bash "$standins/node-services.sh" start "$svroot" lo >"$work/svc.out" 2>&1 || rc=$?
  same "refused daemon options fail the start" 1 "$rc"
  check "the reason is given" grep -q "unexpected word '-d;reboot'" "$work/svc.out"
  check "services had started before" grep -q 'sync: started' "$work/svc.out"
  left=
  for p in /proc/[0-9]*; do
    if tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "LANROSTER_ROOT=$svroot"; then
      left="$left ${p#/proc/}"
    fi
  done
  same "nothing left running" "" "$left"
  same "no pid files left" "" "$(ls "$svroot/var/run/sim" | grep '\.pid$' || true)"
  rc=0
  LR_BUILD_DIR=$fb bash "$standins/node-services.sh" status "$svroot" lo >/dev/null || rc=$?
  same "status after the failed start" 3 "$rc"
  rc=0
  bash "$standins/node-services.sh" start "$svroot" 'br-lan;x' 2>/dev/null || rc=$?
  same "a LAN device name with a shell character is refused" 1 "$rc"
else
  echo "bus tools not built in $bin: skipped"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
