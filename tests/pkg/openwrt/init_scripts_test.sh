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
  esac
  printf '%s\n' "order [USE_PROCD=1] [START=$start] [STOP=$stop]" open_instance \
    "set_param [command] $command" 'set_param [respawn] [3600] [5] [5]' close_instance
}

mkdir -p "$work/root/dev"
: >"$work/root/dev/console"
for name in lanroster lanroster_arping cloudpush; do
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

[ $status -eq 0 ] && echo "init scripts: three procd services, their command lines taken by the programs"
exit $status
