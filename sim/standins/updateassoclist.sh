#!/bin/sh
# updateassoclist.sh: rewrites /tmp/stalist with the stations associated to this node's access
# point interfaces, one "<mode> <MAC>" line each: mode "guest", "iot" or "host" (main network).
# Backhaul stations are other mesh nodes, not clients, and are left out.  MACs are upper case
# with '-' separators, the form the driver's station records are matched in.
# Run by the roster daemon as "sh /usr/sbin/updateassoclist.sh" with LANROSTER_ROOT set.
set -eu

root=${LANROSTER_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
root=${root%/}
stations=$root/var/run/sim/radio/stations
out=$root/tmp/stalist

mkdir -p "$root/tmp"
tmp=$(mktemp "$out.XXXXXX")
trap 'rm -f "$tmp"' EXIT
if [ -f "$stations" ]; then
  awk '
    # mawk has no interval expressions, hence the spelled-out MAC pattern.
    NF >= 4 && $1 ~ /^[0-9a-f][0-9a-f]:[0-9a-f][0-9a-f]:[0-9a-f][0-9a-f]:[0-9a-f][0-9a-f]:[0-9a-f][0-9a-f]:[0-9a-f][0-9a-f]$/ {
      if ($4 == "guest") mode = "guest"
      else if ($4 == "iot") mode = "iot"
      else if ($4 == "main") mode = "host"
      else next
      mac = toupper($1); gsub(":", "-", mac)
      print mode, mac
    }' "$stations" >"$tmp"
fi
chmod 0644 "$tmp"
mv -f "$tmp" "$out"
trap - EXIT
