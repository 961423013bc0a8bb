#!/usr/bin/env bash
# End-to-end run under the platform's current bus layout: the node's broker listens at
# <root>/var/run/ubus/ubus.sock only, and the programs, built with the classic default, find it
# there by themselves: the roster daemon publishes its object and answers, the ARP refresher
# learns the LAN identity over the bus, the cloud companion takes its events, and the ubus tool
# with its default socket reaches them all. Needs root (exit 77).
set -euo pipefail

export LRS_PREFIX=lrj- LRS_STATE_DIR=/run/lanroster-sim-lrj \
    LR_SIM_BUS_SOCKET=/var/run/ubus/ubus.sock LR_SIM_ARPING_ARGS="-d -p 2"
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
need_built "$build/src/lanroster" "$build/src/lanroster_arping" "$build/src/cloudpush"
console=$root/dev/console

sim down >/dev/null 2>&1 || true
phase "up with the broker at the platform's socket"
ok "up" sim up small
ok "the broker listens at var/run/ubus/ubus.sock" test -S "$root/var/run/ubus/ubus.sock"
ok "and not at var/run/ubus.sock" test ! -e "$root/var/run/ubus.sock"

phase "every program is on the bus"
ok "the daemon's object is published" wait_for 150 in_node ubus list lanroster
ok "get_myself answers with both clients" wait_for 300 sh -c \
    "ip netns exec '$ns' env LANROSTER_ROOT='$root' '$build/tools/ubus/ubus' call lanroster get_myself | grep -c '\"mac\"' | grep -qx 2"
ok "the refresher learned the LAN over the bus" wait_for 100 grep -q 'lanroster_arping: INFO: lanMask=24' "$console"
ok "cloudpush listens" wait_for 100 test -s "$root/var/run/sim/cloudpush.child.pid"
for p in lanroster lanroster_arping cloudpush; do
    eq "$p connected at once" 0 "$(grep -c "^$p: ERR: .*[Ff]ailed to connect to ubus" "$console" || true)"
done
cp_pid=$(cat "$root/var/run/sim/cloudpush.child.pid")
ok "cloudpush still runs" kill -0 "$cp_pid"

phase "down"
ok "down" sim down
ok "nothing left" nothing_left
finish
