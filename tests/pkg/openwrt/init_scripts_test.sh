#!/usr/bin/env bash
# The package's init scripts: they pass shellcheck, and started through a stand-in rc.common
# that records the procd calls (rc.common next to this file; under busybox sh, the router's
# shell, when it is installed) each one asks for one respawning instance with the expected
# command line, and starts after the network (START=20; the bus comes up with procd, before
# any init script).  The recorded command lines are then handed to the built programs with -h
# added at the end: a program exits 0 only when every option before it is one it takes.
set -euo pipefail

src=${LR_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}
bin=${LR_BINARY_DIR:-$src/build/debug}
files=$src/openwrt/lanroster/files
here=$src/tests/pkg/openwrt

work=$(mktemp -d -t lr-pkg-init.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

if command -v busybox >/dev/null; then rc_shell=(busybox sh); else rc_shell=(sh); fi
network_start=20

# The record of "<script> start": its orders, then one respawning instance with its command.
expected() { # <name>
  local start stop command
  case $1 in
    lanroster) start=60 stop=40 command='[/usr/sbin/lanroster]' ;;
    lanroster_arping)
      start=61 stop=39 command='[/usr/sbin/lanroster_arping] [-t] [60] [-o] [120] [-p] [60]' ;;
    cloudpush) start=61 stop=39 command='[/usr/sbin/cloudpush]' ;;
    lanroster_mqtt) start=62 stop=38 command='[/usr/sbin/lanroster_mqtt]' ;;
  esac
  printf '%s\n' "order [USE_PROCD=1] [START=$start] [STOP=$stop]" open_instance \
    "set_param [command] $command" 'set_param [respawn] [3600] [5] [5]' close_instance
  # The MQTT companion reads its settings again when the lanroster package changes.
  if [ "$1" = lanroster_mqtt ]; then echo 'reload_trigger [lanroster]'; fi
}

mkdir -p "$work/root/dev"
: >"$work/root/dev/console"
for name in lanroster lanroster_arping cloudpush lanroster_mqtt; do
  script=$files/$name.init
  shellcheck "$script" || fail "$name.init: shellcheck"
  [ "$(head -1 "$script")" = '#!/bin/sh /etc/rc.common' ] || fail "$name.init: not an rc.common script"

  record=$work/$name.record
  : >"$record"
  PROCD_RECORD=$record "${rc_shell[@]}" "$here/rc.common" "$script" start ||
    fail "$name.init: start failed"
  if [ "$(cat "$record")" != "$(expected "$name")" ]; then
    fail "$name.init: recorded calls differ"
    diff <(expected "$name") "$record" | sed 's/^/  /' >&2 || true
  fi
  start=$(sed -n 's/^order .*\[START=\([0-9]*\)\].*/\1/p' "$record")
  if [ -z "$start" ] || [ "$start" -le "$network_start" ]; then
    fail "$name.init: starts before the network"
  fi

  # The command line, word by word, with the program taken from the build.
  mapfile -t words < <(sed -n 's/^set_param \[command\] //p' "$record" | grep -o '\[[^]]*\]' |
    sed 's/^\[//; s/\]$//')
  [ "${words[0]:-}" = "/usr/sbin/$name" ] || { fail "$name.init: runs ${words[0]:-nothing}"; continue; }
  words[0]=$bin/src/$name
  if ! LANROSTER_ROOT=$work/root "${words[@]}" -h 2>/dev/null; then
    fail "$name.init: $name refuses its options ${words[*]:1}"
  fi
done

# The reload signals the running companion, as its settings are not on its command line.
grep -q "^reload_service() {" "$files/lanroster_mqtt.init" &&
  grep -q "procd_send_signal lanroster_mqtt '\*' HUP" "$files/lanroster_mqtt.init" ||
  fail "lanroster_mqtt.init: reload does not signal the program"

[ $status -eq 0 ] && echo "init scripts: four procd services, their command lines taken by the programs"
exit $status
