#!/usr/bin/env bash
# The DHCP server's lease hook (sim/dhcp/lease-hook), driven as dnsmasq drives it: the lease
# file lines in both forms, the hook file, renewals, releases and hostile host names.
set -euo pipefail

src=${LR_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}
hook=$src/sim/dhcp/lease-hook
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nd=$tmp/node
root=$tmp/root
mkdir -p "$nd/dhcp" "$root"
leases=$root/tmp/udhcpd_br-lan.leases
hookfile=$root/tmp/dhcp_hook.file
fails=0 passes=0

cat >"$nd/dhcp/client-forms" <<'EOF'
02:00:00:00:00:01 plain 0
02:00:00:00:00:02 quoted 3
02:00:00:00:00:03 plain 0
02:00:00:00:00:04 quoted 5
EOF

run_hook() { # <action> <mac> <ip> [name]; client id from CID (default derived from the MAC)
    DNSMASQ_LEASE_EXPIRES=${EXP:-1700000000} DNSMASQ_CLIENT_ID=${CID-01:${2}} \
        "$hook" "$nd" "$root" "$@"
}

check() { # <what> <expected> <actual>
    if [ "$2" = "$3" ]; then
        passes=$((passes + 1))
    else
        fails=$((fails + 1))
        printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    fi
}

lease_of() { grep -F " $1 " "$leases" || true; }

# One lease a case: <mac> <ip> <name as sent> <expected line>
cases=(
    "02:00:00:00:00:01|192.168.1.101|desk|1700000000 02:00:00:00:00:01 192.168.1.101 desk 01:02:00:00:00:00:01"
    "02:00:00:00:00:02|192.168.1.102|laptop|1700000000 02:00:00:00:00:02 192.168.1.102 \"laptop\" 01:02:00:00:00:00:02 3"
    "02:00:00:00:00:03|192.168.1.103||1700000000 02:00:00:00:00:03 192.168.1.103 \"\" 01:02:00:00:00:00:03 0"
    "02:00:00:00:00:04|192.168.1.104||1700000000 02:00:00:00:00:04 192.168.1.104 \"\" 01:02:00:00:00:00:04 5"
    "02:00:00:00:00:05|192.168.1.105|Unlisted-Client.1|1700000000 02:00:00:00:00:05 192.168.1.105 Unlisted-Client.1 01:02:00:00:00:00:05"
    "02:00:00:00:00:06|192.168.1.106|abcdefghijklmnopqrstuvwxyz0123456789|1700000000 02:00:00:00:00:06 192.168.1.106 abcdefghijklmnopqrstuvwxyz01234 01:02:00:00:00:00:06"
)
for c in "${cases[@]}"; do
    IFS='|' read -r mac ip name want <<<"$c"
    if [ -n "$name" ]; then run_hook add "$mac" "$ip" "$name"; else run_hook add "$mac" "$ip"; fi
    check "add $mac" "$want" "$(lease_of "$mac")"
done
check "one line a lease, in the order they came" "01 02 03 04 05 06" \
    "$(awk '{ print substr($2, 16) }' "$leases" | tr '\n' ' ' | sed 's/ $//')"

# Upper-case MAC from the server is the same client.
run_hook old 02:00:00:00:00:0A 192.168.1.110 Upper
check "upper-case MAC stored as lower" 1 "$(grep -c ' 02:00:00:00:00:0a ' "$leases")"

# A renewal without the name option keeps the name; a new address replaces the old one.
EXP=1700000500 run_hook old 02:00:00:00:00:01 192.168.1.121
check "renewal keeps the name, takes the new address and expiry" \
    "1700000500 02:00:00:00:00:01 192.168.1.121 desk 01:02:00:00:00:00:01" "$(lease_of 02:00:00:00:00:01)"
CID= run_hook old 02:00:00:00:00:05 192.168.1.105 Unlisted-Client.1
check "no client id is written as *" "1700000000 02:00:00:00:00:05 192.168.1.105 Unlisted-Client.1 *" \
    "$(lease_of 02:00:00:00:00:05)"

# Release: the line goes, the others stay in order.
run_hook del 02:00:00:00:00:02 192.168.1.102 laptop
check "released lease is gone" "" "$(lease_of 02:00:00:00:00:02)"
check "others keep their order" "01 03 04 05 06 0a" \
    "$(awk '{ print substr($2, 16) }' "$leases" | tr '\n' ' ' | sed 's/ $//')"

# Host names are the clients' own words: quotes, blanks, shell syntax and line breaks must
# neither run anything nor break a line.  The hook runs in $tmp, where a command that did run
# would leave its file.
evil_cases=(
    "02:00:00:00:00:11|quoted|x\";touch ./pwned;\"y|xtouch.pwnedy"
    "02:00:00:00:00:12|plain|\$(touch pwned2) \`id\`|touchpwned2id"
)
for c in "${evil_cases[@]}"; do
    IFS='|' read -r mac form name want <<<"$c"
    echo "$mac $form 0" >>"$nd/dhcp/client-forms"
    (cd "$tmp" && run_hook add "$mac" 192.168.1.150 "$name")
    got=$(lease_of "$mac")
    if [ "$form" = quoted ]; then
        check "hostile name ($form) cleaned" "1700000000 $mac 192.168.1.150 \"$want\" 01:$mac 0" "$got"
    else
        check "hostile name ($form) cleaned" "1700000000 $mac 192.168.1.150 $want 01:$mac" "$got"
    fi
done
# A line break in a name must not forge a second lease line.
echo "02:00:00:00:00:13 plain 0" >>"$nd/dhcp/client-forms"
run_hook add 02:00:00:00:00:13 192.168.1.151 "a"$'\n'"1 99:99:99:99:99:99 10.0.0.1 b c"
check "line break in a name" "1700000000 02:00:00:00:00:13 192.168.1.151 a199999999999910.0.0.1bc 01:02:00:00:00:00:13" \
    "$(lease_of 02:00:00:00:00:13)"
check "nothing ran" "" "$(ls "$tmp" | grep pwned || true)"
check "no forged lease line" "" "$(grep -F 99:99:99:99:99:99 "$leases" || true)"

# What the server hands over besides leases is ignored.
before=$(cat "$leases")
run_hook tftp 0 /srv/file
run_hook add not-a-mac 192.168.1.1 x
run_hook add 02:00:00:00:00:20 '192.168.1.1;id' x
check "other actions and malformed arguments change nothing" "$before" "$(cat "$leases")"

# The hook file: a JSON array with one object per lease, in the same order.
if command -v python3 >/dev/null; then
    got=$(python3 - "$hookfile" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
assert isinstance(d, list)
for o in d:
    assert sorted(o) == ["client_type", "hostname", "ip", "mac"], o
    assert isinstance(o["client_type"], int)
print(" ".join("%s=%s/%s/%d" % (o["mac"][-2:], o["ip"].split(".")[-1], o["hostname"] or "-", o["client_type"]) for o in d[:5]))
EOF
)
    check "hook file content" "01=121/desk/0 03=103/-/0 04=104/-/5 05=105/Unlisted-Client.1/0 06=106/abcdefghijklmnopqrstuvwxyz01234/0" "$got"
    check "hook file MACs upper case with dashes" "02-00-00-00-00-01" \
        "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["mac"])' "$hookfile")"
else
    echo "python3 missing: JSON checks skipped"
fi
check "lease file readable by others" 644 "$(stat -c %a "$leases")"
check "no temporary files left" "" "$(ls "$root/tmp" | grep -v -e '^udhcpd_br-lan.leases$' -e '^dhcp_hook.file$' || true)"

echo "$passes passed, $fails failed"
[ "$fails" -eq 0 ]
