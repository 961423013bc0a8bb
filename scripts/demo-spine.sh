#!/usr/bin/env bash
# demo-spine.sh: the daemon's spine on a private LAN.  Starts the broker, the netifd stand-in and
# lanroster in a temporary root inside a network namespace with a bridge br-lan (192.168.1.1/24)
# and one neighbour behind a veth port (192.168.1.2, in a namespace of its own), then shows
# get_ARP and the log toggle.  Everything is removed on exit.
# Needs root and a build in build/debug (LR_BUILD_DIR overrides).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${LR_BUILD_DIR:-$top/build/debug}
if [ "$(id -u)" -ne 0 ]; then
  echo "demo-spine: run as root (network namespaces)" >&2
  exit 1
fi
for b in tools/ubusd/ubusd tools/ubus/ubus tools/uci/uci sim/netifd/netifd-standin src/lanroster; do
  if [ ! -x "$build/$b" ]; then
    echo "demo-spine: $build/$b missing; build first (bash scripts/build.sh debug)" >&2
    exit 1
  fi
done

lan=lrdemo-$$-lan
peer=lrdemo-$$-peer
root=$(mktemp -d /tmp/lrdemo-root-XXXXXX)
pids=()

cleanup() {
  set +e
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  ip netns del "$lan" 2>/dev/null
  ip netns del "$peer" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export LANROSTER_ROOT=$root
export PATH="$build/tools/uci:$build/tools/ubus:$PATH"
mkdir -p "$root/dev" "$root/var/run" "$root/var/state" "$root/etc/config" "$root/tmp"
: >"$root/dev/console"

echo "== network: $lan (br-lan 192.168.1.1/24) <-> $peer (192.168.1.2)"
ip netns add "$lan"
ip netns add "$peer"
ip -n "$lan" link set lo up
ip -n "$peer" link set lo up
ip -n "$lan" link add br-lan type bridge
ip -n "$lan" link add eth1 type veth peer name eth0 netns "$peer"
ip -n "$lan" link set eth1 master br-lan up
ip -n "$lan" addr add 192.168.1.1/24 dev br-lan
ip -n "$lan" link set br-lan up
ip -n "$peer" addr add 192.168.1.2/24 dev eth0
ip -n "$peer" link set eth0 up

ubus_sock=$root/var/run/ubus.sock
"$build/tools/ubusd/ubusd" 2>"$root/ubusd.err" &
pids+=($!)
for _ in $(seq 50); do [ -S "$ubus_sock" ] && break; sleep 0.1; done

ip netns exec "$lan" "$build/sim/netifd/netifd-standin" br-lan 2>"$root/netifd.err" &
pids+=($!)
for _ in $(seq 50); do ubus list network.device >/dev/null 2>&1 && break; sleep 0.1; done

ip netns exec "$lan" "$build/src/lanroster" &
pids+=($!)
for _ in $(seq 50); do ubus list lanroster >/dev/null 2>&1 && break; sleep 0.1; done

echo "== the neighbour talks once, so br-lan learns it"
ip netns exec "$peer" ping -c 1 -W 2 192.168.1.1 >/dev/null

echo "== ubus -v list lanroster"
ubus -v list lanroster
echo "== ubus call network.interface.lan status (first lines)"
ubus call network.interface.lan status >"$root/iface.json"
head -n 20 "$root/iface.json"
echo "== ubus call lanroster get_ARP"
ubus call lanroster get_ARP
echo "== ip neigh in $lan"
ip -n "$lan" -4 neigh show
echo "== ubus call lanroster log (three times)"
for _ in 1 2 3; do ubus call lanroster log; done
ubus call lanroster get_ARP >/dev/null
sleep 0.2
echo "== console of the router ($root/dev/console)"
cat "$root/dev/console"
