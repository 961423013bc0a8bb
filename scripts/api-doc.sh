#!/usr/bin/env bash
# api-doc.sh [output]: regenerates docs/api.md (or the given file) from docs/api.md.in with
# examples captured from a real run: a simulated main AP with one wired and one wireless
# client (sim/topologies/small.topo) and the three programs; each method of the "lanroster"
# object is called with the bus tool, the cloudpush_message event is caught with
# "ubus listen", and the files the programs write are read off the node.  The simulation has
# names of its own (prefix lrd-, state /run/lanroster-sim-apidoc) and is taken down at exit.
#
# In the template a line "@@<name>@@" becomes a code block with the capture <name>; a capture
# of a call holds the bus tool's output and, when the call fails, its exit status.  A line
# "@@?<name>@@" names a file the run may not produce: without it the line goes.
#
# api-doc.sh --normalize <file>: prints the file with what differs from run to run masked
# (times, MACs, addresses, device ids, signal figures) and the lines of each code block sorted,
# since list order follows the order the clients came up in.  The test compares two documents
# in this form.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

normalize() { # <file>
  python3 - "$1" <<'PY'
import re, sys
masks = [
    (re.compile(r'\b[0-9A-Fa-f]{40}\b'), '<device id>'),
    (re.compile(r'\b([0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}\b'), '<mac>'),
    (re.compile(r'\b(\d{1,3}\.){3}\d{1,3}\b'), '<ip>'),
    (re.compile(r'(?<!\d)\d{9,}(?!\d)'), '<time>'),
    (re.compile(r'("signal_level_[256]g": ?)\d+'), r'\1<n>'),
    (re.compile(r'("ipv4_addr": ?)-?\d+'), r'\1<n>'),
    (re.compile(r'(exit status )\d+'), r'\1<n>'),
]
out, block = [], None
for line in open(sys.argv[1]).read().split('\n'):
    for rx, rep in masks:
        line = rx.sub(rep, line)
    if line.startswith('```'):
        if block is None:
            out.append(line)
            block = []
        else:
            out.extend(sorted(block))
            out.append(line)
            block = None
    elif block is not None:
        block.append(line)
    else:
        out.append(line)
print('\n'.join(out))
PY
}

if [ "${1:-}" = "--normalize" ]; then
  normalize "$2"
  exit
fi

out=${1:-$top/docs/api.md}
if [ "$(id -u)" -ne 0 ]; then
  echo "api-doc: needs root (network namespaces)" >&2
  exit 77
fi
export LRS_PREFIX=lrd- LRS_STATE_DIR=/run/lanroster-sim-apidoc SIM_QUIET=1
export LR_BUILD_DIR=${LR_BUILD_DIR:-$top/build/debug}
# Debug level, so that mac_host_list prints the cache.
export LR_SIM_DAEMON_ARGS=-d
state=$LRS_STATE_DIR
root=$state/nodes/main/root
ns=${LRS_PREFIX}n-main
for prog in src/lanroster src/lanroster_arping src/cloudpush tools/ubus/ubus \
  tests/e2e/sim/sim_bus_member; do
  [ -x "$LR_BUILD_DIR/$prog" ] || { echo "api-doc: $LR_BUILD_DIR/$prog not built" >&2; exit 1; }
done

cap=$(mktemp -d -t lr-apidoc.XXXXXX)
listener=
# One run at a time: a second one waits for the first (the names are fixed).
exec 9>"$state.lock"
flock -w 120 9 || { echo "api-doc: $state.lock held for 120 s" >&2; exit 1; }
cleanup() {
  [ -z "$listener" ] || kill "$listener" 2>/dev/null || true
  "$top/sim/sim" down >/dev/null 2>&1 || true
  rm -rf "$cap"
}
trap cleanup EXIT
sim() { "$top/sim/sim" "$@"; }
in_node() { ip netns exec "$ns" env LANROSTER_ROOT="$root" PATH="$root/usr/bin:$root/usr/sbin:$PATH" "$@"; }
wait_for() { # <tenths> <command...>
  local n=$1
  shift
  until "$@" >/dev/null 2>&1; do
    n=$((n - 1))
    [ "$n" -gt 0 ] || return 1
    sleep 0.1
  done
}
call() { # <capture> <method> [json]: the command, the reply as the bus tool prints it, and a
  # failing status
  local name=$1 rc=0
  shift
  if [ $# -gt 1 ]; then
    printf "\$ ubus call lanroster %s '%s'\n" "$1" "$2" >"$cap/$name"
  else
    printf "\$ ubus call lanroster %s\n" "$1" >"$cap/$name"
  fi
  in_node ubus call lanroster "$@" >"$cap/$name.out" 2>&1 || rc=$?
  [ -s "$cap/$name.out" ] || echo "(no reply data)" >"$cap/$name.out"
  cat "$cap/$name.out" >>"$cap/$name"
  rm "$cap/$name.out"
  [ "$rc" -eq 0 ] || echo "(exit status $rc)" >>"$cap/$name"
}
guest_value() { # <capture> <json>: the one-byte "guest" answer as a number
  printf "\$ sim_bus_member lanroster get '%s' guest\n" "$2" >"$cap/$1"
  in_node "$LR_BUILD_DIR/tests/e2e/sim/sim_bus_member" lanroster get "$2" guest >>"$cap/$1" 2>&1
}
file() { # <capture> <path on the node>
  [ ! -f "$root$2" ] || cp "$root$2" "$cap/$1"
}
json_file() { # <capture> <path on the node>: the single-line JSON file, indented
  [ -f "$root$2" ] || return 0
  python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), indent=1))' \
    "$root$2" >"$cap/$1"
}

sim down >/dev/null 2>&1 || true
sim up small >/dev/null
wait_for 100 in_node ubus list lanroster
wait_for 100 in_node ubus list sync

# The first check cycle (15 s after the daemon started) finds both clients new: it announces
# their upload records, which cloudpush hands to the Lua upload function.
in_node ubus listen cloudpush_message >"$cap/event" 2>&1 &
listener=$!
wait_for 300 grep -q upload_num "$cap/event"
kill "$listener" 2>/dev/null || true
wait "$listener" 2>/dev/null || true
listener=
wait_for 100 grep -q new_cloudpush_func "$root/tmp/sim/hooks.log"
grep '^new_cloudpush_func' "$root/tmp/sim/hooks.log" | sed 's/^new_cloudpush_func //' >"$cap/upload_json"

mac_of() { sed -n 's/^mac=//p' "$state/clients/$1/conf"; }
addr_of() { ip -n "${LRS_PREFIX}c-$1" -4 -o addr show | awk '$2 != "lo" { sub(/\/.*/, "", $4); print $4 }'; }
phone_mac=$(mac_of phone)
phone_dash=${phone_mac^^}
phone_dash=${phone_dash//:/-}
pc_int=$(python3 -c 'import socket,struct,sys; print(struct.unpack("=i", socket.inet_aton(sys.argv[1]))[0])' "$(addr_of pc)")
lan_ip=$(ip -n "$ns" -4 -o addr show dev br-lan | awk '{ sub(/\/.*/, "", $4); print $4 }')

call update update
call get_ARP get_ARP
call get_list get '{"request_type":0}'
call get_guest get "{\"request_type\":1,\"ipv4_addr\":$pc_int}"
call get_unknown get '{"request_type":1,"ipv4_addr":0}'
guest_value get_guest_value "{\"request_type\":1,\"ipv4_addr\":$pc_int}"
guest_value get_unknown_value '{"request_type":1,"ipv4_addr":0}'
call get_bad get '{"request_type":3}'
call get_myself get_myself
call update_lan update_lan "{\"ipv4_addr\":\"$lan_ip\",\"ipv4_mask\":24}"
call update_lan_half update_lan "{\"ipv4_addr\":\"$lan_ip\"}"
call trigger_check trigger_check
call access access "{\"mac\":\"$phone_dash\",\"ifname\":\"ath1\",\"action\":\"associate\"}"
call access_bad access "{\"mac\":\"$phone_dash\",\"ifname\":\"ath1\",\"action\":\"roam\"}"
call iot_add iot '{"id":"plug-1","module":"zigbee","category":"plug","name":"Kitchen plug","action":"add"}'
call iot_del iot '{"id":"plug-1","module":"zigbee","category":"plug","name":"Kitchen plug","action":"del"}'
call iot_alert_bad iot '{"id":"plug-1","module":"zigbee","category":"plug","name":"Kitchen plug","action":"alert"}'
call mdc_ok max_disconnect_counter '{"max_disconnect_counter":20}'
call mdc_bad max_disconnect_counter '{"max_disconnect_counter":31}'
call mdc_back max_disconnect_counter '{"max_disconnect_counter":16}'
call mac_host_list mac_host_list
# The daemon runs at debug level: the first toggle keeps it there.
call log log

# One more cycle after the calls, waited for by its end line, and the files it left.
cycles_done() { grep -c '\[_client_update_timeout\] timeout end' "$root/dev/console" || true; }
done_before=$(cycles_done)
in_node ubus call lanroster trigger_check >/dev/null
cycle_ended() { [ "$(cycles_done)" -gt "$done_before" ]; }
wait_for 200 cycle_ended
json_file client_table /tmp/lanroster/client_table
json_file myself_client_list /tmp/lanroster/myself_client_list
json_file history_wire_type /tmp/lanroster/history_wire_type
file online_devlist /tmp/online_devlist
file dhcp_hook_dev_name /proc/dhcp_hook/dhcp_hook_dev_name
file leases /tmp/udhcpd_br-lan.leases
json_file dhcp_hook_file /tmp/dhcp_hook.file
file stalist /tmp/stalist
file lanroster_clients /tmp/lanroster_clients
file runtime_ip_info_lan /tmp/runtime_ip_info_lan
file client_type_devices /proc/client-type/devices
file re_client_list /tmp/lanroster/re_client_list

sim down >/dev/null

python3 - "$top/docs/api.md.in" "$cap" "$out" <<'PY'
import os, re, sys
template, cap, out = sys.argv[1:]
lines = []
for line in open(template).read().split('\n'):
    m = re.fullmatch(r'@@(\??)([A-Za-z0-9_]+)@@', line)
    if not m:
        lines.append(line)
        continue
    path = os.path.join(cap, m.group(2))
    if not os.path.exists(path):
        if m.group(1):
            continue
        sys.exit('api-doc: the run made no capture ' + m.group(2))
    lines += ['```'] + open(path).read().rstrip('\n').split('\n') + ['```']
open(out, 'w').write('\n'.join(lines))
PY
echo "api-doc: wrote $out"
