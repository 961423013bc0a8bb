#!/usr/bin/env bash
# End-to-end run of names from a hostile LAN on the main AP (hostile_names.topo), the roster
# daemon at debug level: NetBIOS names in CP850 and CP866, an mDNS name that is no UTF-8, a
# foreign host that claims every client over mDNS, and DHCP hook names of 300 bytes, with
# quotes and a forged line, with "$(…)" and backticks, and with invalid UTF-8.  Afterwards every
# bus reply and every file the daemon writes is valid UTF-8 and valid JSON (or five fields a
# line in the online list), the right names are shown, no name comes from the wrong host,
# nothing ran, and a stop and start keeps every first sighting.  Needs root (exit 77).
set -euo pipefail

export LRS_PREFIX=lrh- LRS_STATE_DIR=/run/lanroster-sim-hostile
export LR_SIM_DAEMON_ARGS=-d
# shellcheck source=tests/e2e/sim/common.sh
. "$(dirname "$0")/common.sh"
need_built "$build/src/lanroster" "$build/tools/ubus/ubus" "$build/sim/responders/lrs-mdns-responder"
command -v python3 >/dev/null || {
    echo "FAIL: python3 missing (it reads the replies and files)"
    exit 1
}

pwned=(/tmp/lrh-pwned /tmp/lrh-backq "$root/tmp/lrh-pwned" "$root/tmp/lrh-backq")
rm -f "${pwned[@]}"
at() { in_node "$@"; }
# "<MAC>|<hostname>" for every client of the main AP's merged view.
view_names() {
    at ubus call lanroster.clients list | python3 -c 'import json, sys
for c in json.load(sys.stdin)["clients"]:
    print(c["mac"] + "|" + c["hostname"])'
}
name_of() { view_names | awk -F'|' -v m="${mac[$1]}" '$1 == m { print $2 }'; }
# Bytes that must be one UTF-8 JSON text: strict decoding, then the JSON reader.  The bus tool
# prints a reply of unnamed tables ("get", "get_myself", "get_ARP") as an object of bare
# members; that one shape is read as the list it is.  An empty reply is no text at all.
json_ok() { # <what> <file>
    python3 - "$2" <<'PY' || { echo "not valid UTF-8 JSON: $1"; return 1; }
import json, re, sys
text = open(sys.argv[1], "rb").read().decode("utf-8", errors="strict")
if text.strip():
    try:
        json.loads(text)
    except ValueError:
        if not re.match(r"\s*\{\s*\{", text):
            raise
        body = text.strip()
        json.loads("[" + body[1:-1] + "]")
PY
}
# The unnamed tables of such a reply, as a list.
tables() {
    python3 -c 'import json, sys
body = sys.stdin.read().strip()
print(json.dumps(json.loads("[" + body[1:-1] + "]") if body.startswith("{") else []))'
}
# The online list: valid UTF-8, five fields a line, the first a MAC of the LAN.
devlist_ok() {
    python3 - "$root/tmp/online_devlist" <<'PY'
import re, sys
text = open(sys.argv[1], "rb").read().decode("utf-8", errors="strict")
assert text.endswith("\n") or text == "", "a cut last line"
for line in text.splitlines():
    f = line.split(" ")
    assert len(f) == 5 and all(f), "not five fields: %r" % line
    assert re.fullmatch(r"([0-9A-F]{2}-){5}[0-9A-F]{2}", f[0]), "no MAC first: %r" % line
    assert f[3] in ("wired", "wireless") and f[4] in ("HOST", "GUEST", "IOT"), line
PY
}
first_seen() { # "<MAC>=<first_seen>" for every client of the view, sorted
    at ubus call lanroster.clients list | python3 -c 'import json, sys
print(" ".join(sorted("%s=%s" % (c["mac"], c["first_seen"]) for c in json.load(sys.stdin)["clients"])))'
}
# The platform's DHCP hook writes whatever name a client sent (the simulator's own keeps only a
# safe alphabet): the run writes the hostile names into the hook file and the lease file itself,
# as such a hook would, for the clients that have a lease name.
hostile_names() {
    python3 - "$root/tmp" "${mac[long]}" "${mac[quote]}" "${mac[shell]}" "${mac[raw]}" <<'PY'
import json, sys
tmp, macs = sys.argv[1], sys.argv[2:]
names = {
    macs[0]: "\u00c4" * 150,  # 300 bytes
    macs[1]: 'a"b\'c\nAA-BB-CC-DD-EE-FF 10.9.9.9 forged wired HOST',
    macs[2]: "$(touch /tmp/lrh-pwned)`touch /tmp/lrh-backq`",
    macs[3]: b"r\xffw\xc3".decode("latin-1"),  # written as raw bytes below
}
hook = json.load(open(tmp + "/dhcp_hook.file"))
for e in hook:
    if e["mac"] in names:
        e["hostname"] = names[e["mac"]]
text = json.dumps(hook, ensure_ascii=False)
text = text.replace(names[macs[3]], "@RAW@")
data = text.encode("utf-8").replace(b"@RAW@", b"r\xffw\xc3")
open(tmp + "/dhcp_hook.file.new", "wb").write(data)
lines = []
for line in open(tmp + "/udhcpd_br-lan.leases", "rb").read().split(b"\n"):
    f = line.split(b" ")
    if len(f) >= 4 and f[1].decode().upper().replace(":", "-") in (macs[0], macs[2], macs[3]):
        mac = f[1].decode().upper().replace(":", "-")
        raw = b"r\xffw\xc3" if mac == macs[3] else names[mac].encode()
        line = b" ".join(f[:3]) + b' "' + raw + b'" * 0'
    lines.append(line)
open(tmp + "/udhcpd_br-lan.leases.new", "wb").write(b"\n".join(lines))
PY
    mv "$root/tmp/dhcp_hook.file.new" "$root/tmp/dhcp_hook.file"
    mv "$root/tmp/udhcpd_br-lan.leases.new" "$root/tmp/udhcpd_br-lan.leases"
}
all_replies_ok() {
    local m out=$tmp/reply
    for m in "lanroster get_myself" "lanroster get_ARP" "lanroster mac_host_list" \
        "lanroster.clients list"; do
        # shellcheck disable=SC2086
        at ubus call $m >"$out" || { echo "ubus call $m failed"; return 1; }
        json_ok "ubus call $m" "$out" || return 1
    done
    at ubus call lanroster get '{"request_type":0}' >"$out" || { echo "get failed"; return 1; }
    json_ok "ubus call lanroster get" "$out"
}
# Every JSON file the daemon writes, as far as this run has made it write them (the history at
# a stop or after its interval, the client table only where the neighbour table is the source).
all_files_ok() {
    local f seen=0
    for f in tmp/lanroster/client_table tmp/lanroster/myself_client_list \
        tmp/lanroster/history_wire_type etc/lanroster/history.json; do
        [ -e "$root/$f" ] || continue
        json_ok "$f" "$root/$f" || return 1
        seen=$((seen + 1))
    done
    [ "$seen" -ge 2 ] || { echo "only $seen of the daemon's JSON files there"; return 1; }
    devlist_ok
}
nothing_ran() {
    local f
    for f in "${pwned[@]}"; do [ ! -e "$f" ] || { echo "$f exists"; return 1; }; done
}
named() { [ "$(name_of "$1")" = "$2" ]; } # <client> <name>

sim down >/dev/null 2>&1 || true
phase "names as bytes and foreign hosts: what a topology may not say"
refused_topologies \
    $'node main\nport main eth1\nclient a main:eth1 respond=netbios respond-name=hex:4|bad respond-name' \
    $'node main\nport main eth1\nclient a main:eth1 respond=netbios respond-name=hex:4100|no zero byte' \
    $'node main\nport main eth1\nclient a main:eth1 respond=nmbd respond-name=hex:41|project\'s responders' \
    $'node main\nport main eth1\nclient a main:eth1 respond=mdns-claims|respond \'mdns-claims\''

phase "up: a LAN of odd names and a foreign host"
ok "up" sim up "$src/tests/e2e/sim/hostile_names.topo"
ok "the daemon is published" wait_daemon
declare -A mac
for c in buero kontora gadget mute spoofer long quote shell raw; do mac[$c]=$(dash_mac "$(conf "$c" mac)"); done
hostile_names

# The foreign host does claim other clients: a resolver that takes any answer hears "evil".
eq "the foreign host answers mDNS for the silent client" evil \
    "$(ask 20 mdns "$(client_addr mute)" --bind 192.168.1.1)"

phase "names as they are shown"
# the names from name queries may take a cycle or two: the spoofer and the client race
for _ in $(seq 1 10); do
    cycle
    named buero "BÜRO-PC" && named gadget "gad�get" && break
done
eq "CP850 NetBIOS name (default code page)" "BÜRO-PC" "$(name_of buero)"
eq "mDNS name with a stray byte" "gad�get" "$(name_of gadget)"
eq "the foreign host's lease name" spoofer "$(name_of spoofer)"
eq "a client that answers nothing: not the foreign host's claim" "" "$(name_of mute)"
for c in buero kontora gadget mute long quote shell raw; do
    [ "$(name_of "$c")" != evil ] || eq "$c: no name from the wrong host" "its own" evil
done
myself() { # <client>: its hostname in get_myself
    at ubus call lanroster get_myself | tables | python3 -c 'import json, sys
for c in json.load(sys.stdin):
    if c.get("mac") == sys.argv[1]:
        print(c.get("hostname", ""))' "${mac[$1]}"
}
eq "300 bytes of Ä: cut to 31 bytes between characters" "$(printf 'Ä%.0s' $(seq 15))" "$(myself long)"
eq "quotes and a newline kept as data, cut to 31 bytes" "$(printf 'a"b'"'"'c\nAA-BB-CC-DD-EE-FF 10.9.9.')" "$(myself quote)"
# shellcheck disable=SC2016 # the name is meant literally
eq "the shell's forms kept as data, cut to 31 bytes" '$(touch /tmp/lrh-pwned)`touch /' "$(myself shell)"
eq "invalid UTF-8 from the hook file" "r�w�" "$(myself raw)"
ok "every bus reply is UTF-8 JSON" all_replies_ok
ok "every file the daemon wrote is UTF-8 JSON or five fields a line" all_files_ok
eq "the forged line is no line of its own" 0 "$(grep -c '^AA-BB-CC-DD-EE-FF' "$root/tmp/online_devlist" || true)"
eq "one line per online client" "$(at ubus call lanroster get_myself | tables | python3 -c 'import json, sys
print(len(json.load(sys.stdin)))')" "$(wc -l <"$root/tmp/online_devlist")"
ok "nothing ran" nothing_ran

phase "a stop and start, with the names' code page set to CP866"
before=$(first_seen)
printf "\nconfig names 'names'\n\toption netbios_codepage 'cp866'\n" >>"$root/etc/config/lanroster"
ok "the daemon stopped and started again" restart_daemon
for _ in $(seq 1 10); do
    cycle
    named kontora "ПК-ОФИС" && break
done
eq "CP866 NetBIOS name" "ПК-ОФИС" "$(name_of kontora)"
eq "every first sighting kept" "$before" "$(first_seen)"
ok "the history is UTF-8 JSON" json_ok history "$root/etc/lanroster/history.json"
ok "every bus reply is UTF-8 JSON" all_replies_ok
ok "every file the daemon wrote is UTF-8 JSON or five fields a line" all_files_ok
eq "no damaged history set aside" no "$([ -e "$root/etc/lanroster/history.json.damaged" ] && echo yes || echo no)"
ok "nothing ran" nothing_ran
rm -f "${pwned[@]}"
finish
