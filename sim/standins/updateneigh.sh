#!/bin/sh
# updateneigh.sh: rewrites /tmp/lanroster_clients with the clients seen on the LAN bridge, one
# "<mode> <mac>" line each: mode "guest" for a client the bridge learned on a guest access
# point interface, "host" for every other one.  Sources: the bridge's forwarding table (learned,
# non-local unicast entries) and the bridge's IPv4 neighbours; a MAC is listed once.
# Run by the roster daemon as "sh /usr/sbin/updateneigh.sh" inside the node's namespace.
set -eu

root=${LANROSTER_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
root=${root%/}
bridge_dev=br-lan
vaps=$root/var/run/sim/radio/vaps
out=$root/tmp/lanroster_clients

mkdir -p "$root/tmp"
tmp=$(mktemp "$out.XXXXXX")
fdb=$(mktemp "$out.fdb.XXXXXX")
neigh=$(mktemp "$out.neigh.XXXXXX")
trap 'rm -f "$tmp" "$fdb" "$neigh"' EXIT

status=0
if [ -d "/sys/class/net/$bridge_dev/bridge" ]; then
  bridge fdb show br "$bridge_dev" >"$fdb" 2>/dev/null || status=1
  ip -4 neigh show dev "$bridge_dev" >"$neigh" 2>/dev/null || status=1
else
  echo "updateneigh.sh: no bridge $bridge_dev" >&2
  status=1
fi

guest_ifs=
if [ -f "$vaps" ]; then
  guest_ifs=$(awk '$4 == "guest" { printf "%s ", $1 }' "$vaps")
fi

awk -v guest_ifs="$guest_ifs" -v fdb_file="$fdb" '
  function unicast(m) { return m ~ /^[0-9a-f][02468ace]:/ && m != "00:00:00:00:00:00" }
  function add(m, mode) {
    if (!(m in seen)) { seen[m] = mode; order[++n] = m }
    else if (mode == "guest") seen[m] = mode
  }
  BEGIN { k = split(guest_ifs, g, " "); for (i = 1; i <= k; i++) guest[g[i]] = 1 }
  # bridge fdb: "<mac> dev <port> [vlan N] master br-lan [permanent|static] ..."
  FILENAME == fdb_file {
    mac = tolower($1); dev = ""; local = 0; master = 0
    for (i = 2; i <= NF; i++) {
      if ($i == "dev") dev = $(i + 1)
      else if ($i == "master") master = 1
      else if ($i == "permanent" || $i == "self") local = 1
    }
    if (master && !local && unicast(mac)) add(mac, (dev in guest) ? "guest" : "host")
    next
  }
  # ip neigh: "<ip> lladdr <mac> <STATE>"; entries without a link-layer address are skipped
  FILENAME != fdb_file {
    for (i = 2; i < NF; i++)
      if ($i == "lladdr") { mac = tolower($(i + 1)); if (unicast(mac)) add(mac, "host") }
  }
  END { for (i = 1; i <= n; i++) print seen[order[i]], order[i] }
' "$fdb" "$neigh" >"$tmp"

chmod 0644 "$tmp"
mv -f "$tmp" "$out"
exit $status
