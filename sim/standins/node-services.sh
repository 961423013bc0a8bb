#!/usr/bin/env bash
# node-services.sh start|stop|status <root> <lan-dev>: the programs of one simulated node, each
# under its own supervisor (restarted when it exits).  Run inside the node's network namespace.
#
# Started in this order (stopped in the reverse one):
#   ubusd      the bus broker, socket <root>/var/run/ubus.sock (or LR_SIM_BUS_SOCKET)
#   netifd     the network service's objects (when the tree has built sim/netifd)
#   sync       the mesh service's "sync" object
#   clienttype keeps <root>/proc/client-type/devices current from the DHCP leases
#   radiocfgd  records every "radiocfgd.configure" event in <root>/tmp/sim/radiocfgd.log
#   lanroster  the roster daemon (when built), with the driver stand-in preloaded
#   arping     the ARP refresher lanroster_arping (when built), on the main AP only
#   cloudpush  the cloud-upload companion (when built), on the main AP only: each record of a
#              "cloudpush_message" batch reaches the Lua upload function of <root>/usr/lib/lua
#   mqtt       the MQTT companion lanroster_mqtt (when built), on the main AP only; it waits
#              until a client with service=mqtt points its settings at that client's broker
# Pids: <root>/var/run/sim/<name>.pid (supervisor) and <name>.child.pid (the program).  Logs:
# <root>/tmp/sim/supervise.log (starts and exits) and <root>/tmp/sim/<name>.log (output).
#
# Environment: LR_BUILD_DIR (default <repo>/build/debug); LR_SIM_DAEMON=0 leaves the daemon out;
# LR_SIM_DAEMON_ARGS options for the daemon (e.g. -d); LR_SIM_ARPING=0 leaves the ARP refresher
# out; LR_SIM_ARPING_ARGS its options (e.g. -d -a -p 5); LR_SIM_CLOUDPUSH=0 leaves the
# cloud-upload companion out, LR_SIM_CLOUDPUSH_ARGS its options (-d); LR_SIM_MQTT=0 leaves the
# MQTT companion out, LR_SIM_MQTT_ARGS its options (-d); LR_SIM_RESPAWN_MS the
# restart delay (default 1000); LR_SIM_BUS_SOCKET the broker's socket in the node's root,
# /var/run/ubus.sock (default) or the platform's current /var/run/ubus/ubus.sock, where nothing
# else tells the programs to look; LR_SIM_DAEMON_FAKETIME a libfaketime timestamp file that the
# daemon's wall clock follows (daemon_clock).
set -euo pipefail

prog=node-services.sh
die() { echo "$prog: $*" >&2; exit 1; }
usage() { echo "usage: $prog start|stop|status <root> <lan-dev>" >&2; exit 2; }

[ $# -eq 3 ] || usage
action=$1
root=${2%/}
lan=$3
case "$action" in start | stop | status) ;; *) usage ;; esac
[[ $lan =~ ^[A-Za-z0-9_.-]{1,15}$ ]] || die "invalid LAN device name '$lan'"
[ -n "$root" ] && [ -f "$root/var/run/sim/radio/vaps" ] ||
  die "'$root' is not a node root (run node-root.sh first)"
root=$(cd "$root" && pwd)

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(realpath -m "${LR_BUILD_DIR:-$repo/build/debug}")
run=$root/var/run/sim
logs=$root/tmp/sim
mkdir -p "$run" "$logs"

export LANROSTER_ROOT=$root
export PATH="$root/usr/bin:$PATH"
bus_socket=${LR_SIM_BUS_SOCKET:-/var/run/ubus.sock}
case "$bus_socket" in
  /var/run/ubus.sock | /var/run/ubus/ubus.sock) ;;
  *) die "LR_SIM_BUS_SOCKET must be /var/run/ubus.sock or /var/run/ubus/ubus.sock" ;;
esac
respawn_ms=${LR_SIM_RESPAWN_MS:-1000}
[[ $respawn_ms =~ ^[0-9]{1,7}$ ]] || die "LR_SIM_RESPAWN_MS must be milliseconds"

supervise=$build/sim/standins/supervise
ubusd=$build/tools/ubusd/ubusd
ubus=$build/tools/ubus/ubus
netifd=$build/sim/netifd/netifd-standin
sync=$build/sim/standins/sync-standin
daemon=$build/src/lanroster
driver=$build/sim/standins/liblr_simdriver.so
arping=$build/src/lanroster_arping
cloudpush=$build/src/cloudpush
mqtt=$build/src/lanroster_mqtt
services=(ubusd netifd sync clienttype radiocfgd lanroster arping cloudpush mqtt)

note() { printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*"; }

# Polls a condition, at most <tenths> times 0.1 s.
wait_until() { # <tenths> <command...>
  local n=$1
  shift
  while ! "$@" >/dev/null 2>&1; do
    n=$((n - 1))
    [ $n -gt 0 ] || return 1
    sleep 0.1
  done
}

pid_of() { # <name> -> the supervisor's pid, if it is still that supervisor
  local pidf=$run/$1.pid pid cmd
  [ -f "$pidf" ] || return 1
  pid=$(cat "$pidf" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  # A stale file may name a pid that now belongs to something else.
  cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  case "$cmd" in
    *supervise\ -n\ "$1"\ *) printf '%s\n' "$pid" ;;
    *) return 1 ;;
  esac
}

start_service() { # <name> <program...>
  local name=$1 pid
  shift
  if pid=$(pid_of "$name"); then
    note "$name: already running (supervisor $pid)"
    return 0
  fi
  rm -f "$run/$name.pid" "$run/$name.child.pid"
  setsid "$supervise" -n "$name" -l "$logs/supervise.log" -o "$logs/$name.log" \
    -p "$run/$name.pid" -c "$run/$name.child.pid" -d "$respawn_ms" -- "$@" \
    </dev/null >>"$logs/supervise.log" 2>&1 &
  wait_until 50 pid_of "$name" || start_failed "$name: supervisor did not start (see $logs/supervise.log)"
  note "$name: started (supervisor $(pid_of "$name"))"
}

stop_service() { # <name>
  local name=$1 pid
  if ! pid=$(pid_of "$name"); then
    rm -f "$run/$name.pid" "$run/$name.child.pid"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  # The supervisor gives its program 3 s before killing it.
  if ! wait_until 80 gone "$pid"; then
    note "$name: supervisor $pid did not stop, killing it"
    kill -KILL "$pid" 2>/dev/null || true
    wait_until 20 gone "$pid" || true
  fi
  rm -f "$run/$name.pid" "$run/$name.child.pid"
  note "$name: stopped"
}

bus_up() { "$ubus" -t 1 list; }

# Gone, or ended and only waiting to be reaped by whoever inherited it.
gone() { # <pid>
  local st
  kill -0 "$1" 2>/dev/null || return 0
  st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1) || return 0
  [ "$st" = Z ] || [ -z "$st" ]
}

# The platform leaves the LAN address for the daemon in this file; here it is the live one.
write_lan_info() {
  local addr tmp
  addr=$(ip -4 -o addr show dev "$lan" 2>/dev/null | awk '{ split($4, a, "/"); print a[1]; exit }')
  [ -n "$addr" ] || { note "no IPv4 address on $lan yet: /tmp/runtime_ip_info_lan not written"; return 0; }
  tmp=$(mktemp "$root/tmp/runtime_ip_info_lan.XXXXXX")
  printf '{"lan_ip":"%s"}\n' "$addr" >"$tmp"
  chmod 0644 "$tmp"
  mv -f "$tmp" "$root/tmp/runtime_ip_info_lan"
}

# A start that fails half-way ends what it started: the caller counts the node as not started
# and will not stop it.
start_failed() {
  echo "$prog: $*" >&2
  stop_all >/dev/null 2>&1 || true
  exit 1
}

# The node's PATH carries the tools of the build that runs it.
link_tools() {
  ln -sfn "$ubusd" "$root/usr/bin/ubusd"
  ln -sfn "$ubus" "$root/usr/bin/ubus"
  ln -sfn "$build/tools/uci/uci" "$root/usr/bin/uci"
}

start_all() {
  [ -x "$supervise" ] || die "$supervise is not built (cmake --build $build)"
  [ -x "$ubusd" ] && [ -x "$ubus" ] || die "the bus tools are not built in $build"
  [ -x "$sync" ] || die "$sync is not built"
  link_tools
  mkdir -p "$(dirname "$root$bus_socket")"
  start_service ubusd "$ubusd" -s "$root$bus_socket"
  wait_until 100 bus_up || start_failed "the broker does not answer (see $logs/ubusd.log)"
  if [ -x "$netifd" ]; then
    start_service netifd "$netifd" "$lan"
  else
    note "netifd: not built, left out"
  fi
  start_service sync "$sync" "$lan"
  start_service clienttype sh "$here/client-type.sh" "$root" 5
  start_service radiocfgd "$ubus" listen radiocfgd.configure
  write_lan_info
  if [ "${LR_SIM_DAEMON:-1}" = 0 ]; then
    note "lanroster: left out (LR_SIM_DAEMON=0)"
  elif [ -x "$daemon" ]; then
    local args=()
    read -r -a args <<<"${LR_SIM_DAEMON_ARGS:-}"
    local a
    for a in "${args[@]}"; do
      [[ $a =~ ^-[A-Za-z]+$ ]] || start_failed "LR_SIM_DAEMON_ARGS: unexpected word '$a'"
    done
    [ -f "$driver" ] || start_failed "$driver is not built"
    local clock=()
    daemon_clock
    start_service lanroster "${clock[@]}" "$here/with-driver" "$driver" "$daemon" "${args[@]}"
    wait_until 100 "$ubus" -t 1 list lanroster || note "lanroster: not on the bus yet (see $root/dev/console)"
  else
    note "lanroster: not built, left out"
  fi
  start_arping
  start_cloudpush
  start_mqtt
}

# With LR_SIM_DAEMON_FAKETIME=<file>, the daemon's wall clock is libfaketime's, read from that
# file at every call, so a run can start it in the past and step it as NTP would at boot.  Its
# monotonic clock stays the real one: a router's does not step.  Sets the caller's clock array
# to the words that go ahead of the daemon's command.
daemon_clock() {
  local file=${LR_SIM_DAEMON_FAKETIME:-} lib
  [ -n "$file" ] || return 0
  # A plain absolute path: the daemon reads it from its own working folder, at every clock call.
  [[ $file =~ ^/[A-Za-z0-9_./-]+$ ]] || start_failed "LR_SIM_DAEMON_FAKETIME: unusable path '$file'"
  [ -f "$file" ] || start_failed "LR_SIM_DAEMON_FAKETIME: no file '$file'"
  lib=$(compgen -G '/usr/lib/*/faketime/libfaketime.so.1' | head -n1 || true)
  [ -n "$lib" ] || start_failed "LR_SIM_DAEMON_FAKETIME: libfaketime is not installed (Debian package faketime)"
  clock=(env "LD_PRELOAD=$lib${LD_PRELOAD:+ $LD_PRELOAD}" "FAKETIME_TIMESTAMP_FILE=$file"
    FAKETIME_NO_CACHE=1 DONT_FAKE_MONOTONIC=1)
}

# The node's role as the mesh service left it in the state directory.
device_type() { uci -p /var/state get repacd.repacd.DeviceType 2>/dev/null || true; }

# A companion of the daemon that only the main AP runs: the main AP alone keeps the neighbour
# table fresh, and only it writes upload batches.  <var> names the switch (0 leaves it out);
# <var>_ARGS holds its options, each word matching <word-pattern>.
start_main_ap_companion() { # <name> <program> <var> <word-pattern>
  local name=$1 program=$2 var=$3 pattern=$4
  local args_var=${var}_ARGS
  if [ "${!var:-1}" = 0 ]; then
    note "$name: left out ($var=0)"
    return 0
  fi
  case "$(device_type)" in
    *AP*) ;;
    *) note "$name: not the main AP, left out"; return 0 ;;
  esac
  if [ ! -x "$program" ]; then
    note "$name: not built, left out"
    return 0
  fi
  local args=() a
  read -r -a args <<<"${!args_var:-}"
  for a in "${args[@]}"; do
    [[ $a =~ $pattern ]] || start_failed "$args_var: unexpected word '$a'"
  done
  start_service "$name" "$program" "${args[@]}"
}

start_arping() {
  start_main_ap_companion arping "$arping" LR_SIM_ARPING \
    '^-[A-Za-z]+$|^[0-9]{1,9}$|^0x[0-9A-Fa-f]{1,8}$'
}

start_cloudpush() {
  start_main_ap_companion cloudpush "$cloudpush" LR_SIM_CLOUDPUSH '^-[dh]+$|^--debug$'
}

start_mqtt() {
  start_main_ap_companion mqtt "$mqtt" LR_SIM_MQTT '^-[dh]+$|^--debug$'
}

stop_all() {
  local i
  for ((i = ${#services[@]} - 1; i >= 0; i--)); do
    stop_service "${services[$i]}"
  done
  # The broker removes its socket when it ends; one killed outright leaves it behind.
  rm -f "$root/var/run/ubus.sock" "$root/var/run/ubus/ubus.sock"
}

status_all() {
  local name pid child rc=0
  for name in "${services[@]}"; do
    if pid=$(pid_of "$name"); then
      child=$(cat "$run/$name.child.pid" 2>/dev/null || echo -)
      printf '%-10s running (supervisor %s, program %s)\n' "$name" "$pid" "$child"
    else
      printf '%-10s stopped\n' "$name"
      rc=3
    fi
  done
  return $rc
}

case "$action" in
  start) start_all ;;
  stop) stop_all ;;
  status) status_all ;;
esac
