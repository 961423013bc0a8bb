#!/usr/bin/env bash
# node-root.sh <root> <kind>: lays out the private file system of one simulated node.
#   kind  main   the main AP (DeviceType AP, sysmode AP)
#         re     a range extender (DeviceType RE, sysmode AP: both are bridged mesh nodes, the
#                role comes from the mesh service's DeviceType alone)
# Re-running it rewrites the configuration and the installed scripts but keeps the runtime
# state (stations, logs, files the daemon wrote), so it is safe on a node that is running.
# Environment (all optional):
#   LR_BUILD_DIR        build tree whose tools the PATH links point at (default <repo>/build/debug)
#   LR_SIM_NODE_NAME    name the device identifier is derived from (default: the root's basename)
#   LR_SIM_DEV_ID       device identifier printed by "unitinfo DEV_ID" (default: derived)
#   LR_SIM_DHCP_START   first address the DHCP server hands out (default 192.168.1.100)
#   LR_SIM_OUI          vendor table installed as usr/share/lanroster/oui.txt (default
#                       sim/standins/oui.txt; "none": no table)
set -euo pipefail

usage() { echo "usage: node-root.sh <root> main|re" >&2; exit 2; }
[ $# -eq 2 ] || usage
root=$1
kind=$2
case "$kind" in main | re) ;; *) usage ;; esac

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
# Absolute, since the PATH links are made from it.
build=$(realpath -m "${LR_BUILD_DIR:-$repo/build/debug}")

# A root of "/" or "" would write the simulated platform over the host's own files.
case "$root" in
  "" | / | //*) echo "node-root.sh: refusing root '$root'" >&2; exit 2 ;;
esac
mkdir -p "$root"
root=$(cd "$root" && pwd)
[ "$root" != / ] || { echo "node-root.sh: refusing root '/'" >&2; exit 2; }

name=${LR_SIM_NODE_NAME:-$(basename "$root")}
dhcp_start=${LR_SIM_DHCP_START:-192.168.1.100}
if [ -n "${LR_SIM_DEV_ID:-}" ]; then
  dev_id=$LR_SIM_DEV_ID
else
  dev_id=$(printf 'lanroster-sim/%s/%s' "$kind" "$name" | sha1sum | cut -c1-40 | tr 'a-f' 'A-F')
fi
# The identifier ends up in shell-free files only, but keep it to what a unit label holds.
if ! [[ $dev_id =~ ^[A-Za-z0-9._-]{1,127}$ ]]; then
  echo "node-root.sh: device identifier '$dev_id' must be 1-127 of [A-Za-z0-9._-]" >&2
  exit 2
fi
if ! [[ $dhcp_start =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]]; then
  echo "node-root.sh: LR_SIM_DHCP_START '$dhcp_start' is not a dotted IPv4 address" >&2
  exit 2
fi

if [ "$kind" = main ]; then
  device_type=AP
  sysmode=AP
else
  device_type=RE
  sysmode=AP
fi

# Writes stdin to a file through a temporary file in the same folder, so readers never see a
# half-written file.
put() { # <path> [mode]
  local dst=$1 mode=${2:-0644} tmp
  mkdir -p "$(dirname "$dst")"
  tmp=$(mktemp "$dst.XXXXXX")
  cat >"$tmp"
  chmod "$mode" "$tmp"
  mv -f "$tmp" "$dst"
}
# Creates an empty file unless it exists: runtime files keep what the node wrote into them.
touch_new() { mkdir -p "$(dirname "$1")"; [ -e "$1" ] || : >"$1"; }

for d in etc/config etc/profile.d etc/sim var/state var/run/sim/radio var/run/sim/eth var/run/sim/sync \
         tmp/lanroster tmp/sim tmp/tmp-device-config tmp/.uci proc/dhcp_hook proc/client-type \
         dev usr/bin usr/sbin usr/lib/lua; do
  mkdir -p "$root/$d"
done

# Radio interfaces: ifname device band network uci-type.  One table feeds the wireless
# configuration the daemon reads and the interface list the driver stand-in answers for.
vaps=(
  "ath0  wifi0 2g main     lan"
  "ath1  wifi1 5g main     lan"
  "ath2  wifi2 6g main     lan"
  "ath01 wifi0 2g guest    guest"
  "ath11 wifi1 5g guest    guest"
  "ath21 wifi2 6g guest    guest"
  "ath08 wifi0 2g iot      iot"
  "ath18 wifi1 5g iot      iot"
  "ath28 wifi2 6g iot      iot"
  "ath04 wifi0 2g backhaul backhaul"
  "ath13 wifi1 5g backhaul backhaul"
)

{
  cat <<'UCI'

config wifi-device 'wifi0'
	option type 'simradio'
	option band '2g'
	option channel '6'

config wifi-device 'wifi1'
	option type 'simradio'
	option band '5g'
	option channel '36'

config wifi-device 'wifi2'
	option type 'simradio'
	option band '6g'
	option channel '37'
UCI
  for v in "${vaps[@]}"; do
    read -r ifname device band network type <<<"$v"
    case "$network" in
      main) ssid=lanroster-sim ;;
      guest) ssid=lanroster-sim-guest ;;
      iot) ssid=lanroster-sim-iot ;;
      *) ssid=lanroster-sim-bh ;;
    esac
    printf "\nconfig wifi-iface '%s'\n" "${network}_${band}"
    printf "\toption device '%s'\n\toption mode 'ap'\n\toption type '%s'\n" "$device" "$type"
    printf "\toption vapname '%s'\n\toption ssid '%s'\n\toption network 'lan'\n" "$ifname" "$ssid"
  done
  if [ "$kind" = re ]; then
    # The uplink of a range extender is a station interface; the daemon must pass over it.
    printf "\nconfig wifi-iface 'uplink_5g'\n\toption device 'wifi1'\n\toption mode 'sta'\n"
    printf "\toption type 'backhaul'\n\toption vapname 'ath15'\n\toption network 'lan'\n"
  fi
} | put "$root/etc/config/wireless"

for v in "${vaps[@]}"; do
  read -r ifname device band network _ <<<"$v"
  printf '%s %s %s %s\n' "$ifname" "$device" "$band" "$network"
done | put "$root/var/run/sim/radio/vaps"
touch_new "$root/var/run/sim/radio/stations"

put "$root/etc/config/repacd" <<'UCI'

config repacd 'repacd'
	option Enable '1'
	option TrafficEthActive '0'
	option TrafficEthInterface 'eth4'
	option eth_HasNeigh '0'
UCI
# The role is runtime state of the mesh service: a delta in the state directory, never
# committed into /etc/config.
printf "repacd.repacd.DeviceType='%s'\n" "$device_type" | put "$root/var/state/repacd"

printf "\nconfig sysmode 'sysmode'\n\toption mode '%s'\n" "$sysmode" | put "$root/etc/config/sysmode"

printf "\nconfig settings 'settings'\n\toption startIpAddress '%s'\n" "$dhcp_start" \
  | put "$root/etc/config/dhcp_server_sync"

put "$root/etc/profile.d/profile" <<'UCI'

config feature 'iot'
	option support 'yes'
UCI

# The port profile: which Ethernet ports the node has and which of them are LAN ports.
put "$root/etc/config/portcfg" <<'UCI'

config profile 'profile'
	option name 'sim-4lan'

config port 'lan1'
	option ifname 'eth1'
	option port_num '1'
	option role 'lan'

config port 'lan2'
	option ifname 'eth2'
	option port_num '2'
	option role 'lan'

config port 'lan3'
	option ifname 'eth3'
	option port_num '3'
	option role 'lan'

config port 'lan4'
	option ifname 'eth4'
	option port_num '4'
	option role 'lan'
UCI
# Private flags the Ethernet driver stand-in reports per port (bit 25: DHCP reply seen, i.e. WAN).
printf '%s 0x00000000\n' eth1 eth2 eth3 eth4 | put "$root/var/run/sim/eth/privflags"

printf 'DEV_ID=%s\nMODEL=SIM-%s\nNODE=%s\n' "$dev_id" "$(echo "$kind" | tr a-z A-Z)" "$name" \
  | put "$root/etc/sim/unitinfo"

# Files of the platform's kernel modules and of services the simulator does not run.
touch_new "$root/proc/dhcp_hook/dhcp_hook_dev_name"
touch_new "$root/proc/client-type/devices"
touch_new "$root/dev/console"
touch_new "$root/tmp/tmp-device-config/access_client"

install_copy() { # <src> <dst> <mode>
  put "$2" "$3" <"$1"
}
install_copy "$here/updateassoclist.sh" "$root/usr/sbin/updateassoclist.sh" 0755
install_copy "$here/updateneigh.sh" "$root/usr/sbin/updateneigh.sh" 0755
install_copy "$here/unitinfo" "$root/usr/bin/unitinfo" 0755
install_copy "$here/get_re_client_list" "$root/usr/bin/get_re_client_list" 0755
install_copy "$here/ps" "$root/usr/bin/ps" 0755
# The vendor table, in the layout of the IEEE's public OUI list: a few made-up vendors, one of
# them on a prefix a test client can take (LR_SIM_OUI names another file, "none" removes it).
oui=${LR_SIM_OUI:-$here/oui.txt}
if [ "$oui" = none ]; then
  rm -f "$root/usr/share/lanroster/oui.txt"
else
  install_copy "$oui" "$root/usr/share/lanroster/oui.txt" 0644
fi
(cd "$repo/sim/lua" && find . -name '*.lua' -type f) | while read -r f; do
  install_copy "$repo/sim/lua/$f" "$root/usr/lib/lua/${f#./}" 0644
done

# The node's PATH: our bus and configuration tools from the build tree (the links may dangle
# until the tree is built), and the radio command for scripts run on the node.
link() { ln -sfn "$1" "$root/usr/bin/$2"; }
link "$build/tools/ubusd/ubusd" ubusd
link "$build/tools/ubus/ubus" ubus
link "$build/tools/uci/uci" uci
link "$here/radio" radio
link "$build/sim/standins/sim-meshlink" sim-meshlink
# The mesh's neighbour scan is only ever looked for by name: any long sleep under that name.
ln -sfn "$(command -v sleep)" "$root/usr/sbin/peerscan"
