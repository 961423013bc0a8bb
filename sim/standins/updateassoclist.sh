#!/bin/sh
# updateassoclist.sh: rewrites /tmp/stalist with the stations associated to this node's access
# point interfaces, one "<mode> <MAC>" line each: mode "guest", "iot" or "host" (main network).
# Backhaul stations are other mesh nodes, not clients, and are left out.  MACs are upper case
# with '-' separators, the form the driver's station records are matched in.
# Without the radio's station list (the radio is not there) there is no association list
# either: the script removes /tmp/stalist and fails, rather than leave a list of stations it
# cannot know.
# Run by the roster daemon as "sh /usr/sbin/updateassoclist.sh" with LANROSTER_ROOT set.
set -eu

root=${LANROSTER_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
root=${root%/}
stations=$root/var/run/sim/radio/stations
out=$root/tmp/stalist

mkdir -p "$root/tmp"
if [ ! -f "$stations" ]; then
  rm -f "$out"
  echo "updateassoclist.sh: no station list $stations" >&2
  exit 1
fi
tmp=$(mktemp "$out.XXXXXX")
trap 'rm -f "$tmp"' EXIT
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
chmod 0644 "$tmp"
mv -f "$tmp" "$out"
trap - EXIT
