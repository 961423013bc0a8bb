#!/bin/sh
# client-type.sh <root> [period-seconds]: the client classifier's device list.  Keeps
# /proc/client-type/devices current with one "<mac> <ip> <type>" line per DHCP client of the
# node, taken from the DHCP server's lease file (type: the lease's client-type digit, 0 when the
# lease has none).  Runs until it is ended; one pass with period 0.
set -eu

root=${1:?usage: client-type.sh <root> [period-seconds]}
root=${root%/}
period=${2:-5}
case "$period" in '' | *[!0-9]*) echo "client-type.sh: bad period '$period'" >&2; exit 2 ;; esac
leases=$root/tmp/udhcpd_br-lan.leases
out=$root/proc/client-type/devices

refresh() {
  mkdir -p "$(dirname "$out")"
  tmp=$(mktemp "$out.XXXXXX")
  if [ -f "$leases" ]; then
    # Plain leases: "<time> <mac> <ip> <name> <duid>"; quoted ones end in the type digit.
    awk '
      NF >= 3 && $2 ~ /^[0-9a-fA-F:-]+$/ && length($2) == 17 && $3 ~ /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/ {
        type = 0
        if (index($0, "\"") && $NF ~ /^[0-7]$/) type = $NF
        print tolower($2), $3, type
      }' "$leases" >"$tmp" || :
  fi
  chmod 0644 "$tmp"
  mv -f "$tmp" "$out"
}

# Ended by its supervisor: a clean exit, without a half-made list beside the real one.
tmp=
trap '[ -z "$tmp" ] || rm -f "$tmp"; exit 0' TERM INT HUP

refresh
[ "$period" -gt 0 ] || exit 0
while sleep "$period"; do
  refresh
done
