# Clients: a namespace per device with one interface (eth0 wired, wlan0 wireless) whose other
# end sits in br-lan (a wired port), in a switch's bridge, or in a radio's bridge; a real DHCP
# client; and the name responders the topology asks for.

SIM_RESPONDERS=$SIM_BUILD/sim/responders

client_conf() { kv_get "$(client_dir "$1")/conf" "${@:2}"; } # <name> <key> [default]
client_exists() { [ -f "$(client_dir "$1")/conf" ]; }

client_list() {
    local d
    for d in "$SIM_STATE"/clients/*/conf; do
        [ -f "$d" ] || continue
        d=${d%/conf}
        printf '%s\n' "${d##*/}"
    done
}

next_id() {
    local f=$SIM_STATE/next-id n
    n=$(cat "$f" 2>/dev/null || echo 1)
    printf '%s\n' $((n + 1)) >"$f"
    printf '%s\n' "$n"
}

# What keeps a new client from joining: the first client (in client_list's order) holding its
# MAC, its wired port or its reserved address, as the message to die with; nothing when free.
# One pass over every client's conf: a lookup per client and key made a large topology's start
# quadratic in forked subshells.
client_clash() { # <name> <mac> <port type> <node> <port> <ip>
    local confs=("$SIM_STATE"/clients/*/conf)
    [ -f "${confs[0]}" ] || return 0
    awk -v name="$1" -v mac="$2" -v ptype="$3" -v node="$4" -v port="$5" -v ip="$6" '
        function check(   c) {
            c = cur
            sub(/\/conf$/, "", c)
            sub(/.*\//, "", c)
            if (m == mac)
                found = "client " name ": mac " mac " is taken by " c
            else if (ptype == "wired" && n == node && p == port)
                found = "client " name ": wired port " port " is taken by " c " (put a switch on it for more)"
            else if (ip != "" && a == ip)
                found = "client " name ": ip " ip " is reserved for " c
        }
        FNR == 1 {
            if (cur != "" && found == "")
                check()
            cur = FILENAME
            m = n = p = a = ""
            split("", seen)
        }
        index($0, "=") > 0 {
            k = substr($0, 1, index($0, "=") - 1)
            v = substr($0, index($0, "=") + 1)
            if (k in seen)
                next
            seen[k] = 1
            if (k == "mac") m = v
            else if (k == "node") n = v
            else if (k == "port") p = v
            else if (k == "ip") a = v
        }
        END {
            if (cur != "" && found == "")
                check()
            if (found != "")
                print found
        }' "${confs[@]}"
}

# Checks a client statement against the running simulation and records it; no packet yet.
client_prepare() { # <client statement words...>
    local main_conf
    main_conf=$(node_dir "$(main_node)")/conf
    CLIENT_IPV6_DEFAULT=$(kv_get "$main_conf" ipv6 quiet) CLIENT_ULA=$(kv_get "$main_conf" ula "$TOPO_ULA") \
        client_parse "$@" || die "$CLIENT_ERR"
    local name=$CLIENT_NAME node=${CLIENT_AT%%:*} port=${CLIENT_AT#*:} ptype cd c net3 lan
    [ -f "$(node_dir "$node")/conf" ] || die "client $name: no node '$node'"
    ptype=$(port_conf "$node" "$port" type) || die "client $name: node $node has no port '$port'"
    client_exists "$name" && die "client $name exists already"
    [ "$ptype" != wired ] || [ -z "$(uplink_on "$node" "$port")" ] ||
        die "client $name: wired port $port is taken by $(uplink_on "$node" "$port")'s uplink"
    c=$(client_clash "$name" "$CLIENT_MAC" "$ptype" "$node" "$port" "$CLIENT_IP")
    [ -z "$c" ] || die "$c"
    if ipv6_static "$CLIENT_IPV6"; then
        ipv6_static_free "$name" "$CLIENT_IPV6"
    fi
    local dn
    dn=$(main_node) || die "client $name: no main AP"
    if [ -n "$CLIENT_IP" ]; then
        net3=$(node_net3 "$dn")
        [ "${CLIENT_IP%.*}" = "$net3" ] || die "client $name: ip $CLIENT_IP is not in $net3.0/24"
        [ "${CLIENT_IP##*.}" != 0 ] && [ "${CLIENT_IP##*.}" != 255 ] ||
            die "client $name: ip $CLIENT_IP cannot be given to a client"
        for lan in $(node_list); do
            [ "$CLIENT_IP" != "$(node_lan_addr "$lan")" ] || die "client $name: ip $CLIENT_IP cannot be given to a client (node $lan has it)"
        done
    fi
    [[ ,$CLIENT_RESPOND, != *,nmbd,* && ,$CLIENT_RESPOND, != *,avahi,* ]] || [ "$CLIENT_DHCP" = yes ] ||
        die "client $name: nmbd and avahi need an address (dhcp=yes)"
    [ "$CLIENT_SERVICE" = none ] || [ "$CLIENT_DHCP" = yes ] ||
        die "client $name: service=$CLIENT_SERVICE needs an address (dhcp=yes)"

    cd=$(client_dir "$name")
    mkdir -p "$cd/run" "$cd/log"
    {
        printf 'node=%s\nport=%s\nmac=%s\nhostname=%s\nlease=%s\ntype=%s\n' "$node" "$port" \
            "$CLIENT_MAC" "$CLIENT_HOSTNAME" "$CLIENT_LEASE" "$CLIENT_TYPE"
        printf 'respond=%s\nrespond_name=%s\nsignal=%s\nip=%s\ndhcp=%s\nmesh=%s\nid=%s\n' "$CLIENT_RESPOND" \
            "$CLIENT_RESPOND_NAME" "$CLIENT_SIGNAL" "$CLIENT_IP" "$CLIENT_DHCP" "$CLIENT_MESH" "$(next_id)"
        printf 'ipv6=%s\nservice=%s\n' "$CLIENT_IPV6" "$CLIENT_SERVICE"
        printf 'statement=%s\n' "$*"
    } >"$cd/conf"

    # every node's clients take their leases from the main AP's DHCP server
    local nd=$(node_dir "$dn")
    printf '%s %s %s\n' "$CLIENT_MAC" "$CLIENT_LEASE" "$CLIENT_TYPE" >>"$nd/dhcp/client-forms"
    if [ -n "$CLIENT_IP" ]; then
        printf '%s,%s\n' "$CLIENT_MAC" "$CLIENT_IP" >>"$nd/dhcp/hosts"
        dhcp_reload "$dn"
    fi
    [ "$CLIENT_MESH" != yes ] || mesh_peers_write "$node"
}

ipv6_static() { [[ $1 == *:* ]]; } # an ipv6= value that is an address

# A static address is the client's alone: no other client's, no node's.
ipv6_static_free() { # <name> <address>
    local x c n
    x=$(ipv6_expand "$2")
    for c in $(client_list); do
        [ "$c" = "$1" ] || [ "$(ipv6_expand "$(client_conf "$c" ipv6 quiet)")" != "$x" ] ||
            die "client $1: ipv6 $2 is taken by $c"
    done
    for n in $(node_list); do
        [ "$(ipv6_expand "$(node_ipv6 "$n")")" != "$x" ] || die "client $1: ipv6 $2 is node $n's"
    done
}

# Every client has a link-local address; a static one replaces the announced prefix's.
client_ipv6_setup() { # <name> <ns> <ifname>: before the interface comes up
    local v
    ipv6_enable "$2" "$3" client
    v=$(client_conf "$1" ipv6 quiet)
    if ipv6_static "$v"; then
        nsx "$2" sysctl -qw "net.ipv6.conf.$3.autoconf=0" >/dev/null
        ip -n "$2" -6 addr replace "$v/64" dev "$3" nodad
    fi
}

client_ipv6_addrs() { # <name> [scope]: its IPv6 addresses, one a line
    ip -n "$(ns_client "$1")" -6 -o addr show dev "$(client_iface "$(client_conf "$1" node)" "$(client_conf "$1" port)")" \
        ${2:+scope "$2"} 2>/dev/null | awk '{ sub(/\/.*/, "", $4); print $4 }'
}
client_has_ula() { [ -n "$(client_ipv6_addrs "$1" global)" ]; }

# A client that talks pings its node and the main AP from each of its addresses, so both
# neighbour tables hold them (a quiet one stays out of them). Best effort: a cut link drops it.
client_ipv6_talk() { # <name>
    local name=$1 cns iface n ll
    [ "$(client_conf "$name" ipv6 quiet)" != quiet ] || return 0
    cns=$(ns_client "$name")
    iface=$(client_iface "$(client_conf "$name" node)" "$(client_conf "$name" port)")
    # the announced address comes with the main AP's first advertisement
    wait_for 50 client_has_ula "$name" || log "client $name: no address from the LAN's prefix (see $(node_dir "$(main_node)")/log/radvd.log)"
    for n in $(printf '%s\n' "$(client_conf "$name" node)" "$(main_node)" | sort -u); do
        ll=$(node_ipv6_ll "$n")
        [ -z "$ll" ] || nsx "$cns" ping -6 -q -c 1 -W 1 "$ll%$iface" >/dev/null 2>&1 || true
        nsx "$cns" ping -6 -q -c 1 -W 1 "$(node_ipv6 "$n")" >/dev/null 2>&1 || true
    done
}

# A new static address: the old ones go, and every node forgets them at once, as it would
# once they stop answering; then the client talks from the new one.
client_set_ipv6() { # <name> <address>
    local name=$1 v cns iface a n
    client_exists "$name" || die "no client '$name'"
    v=$(ipv6_static_in "$2" "$(lan_ula)") || die "ipv6 '$2' is no address of the LAN's prefix $(lan_ula)"
    ipv6_static_free "$name" "$v"
    cns=$(ns_client "$name")
    iface=$(client_iface "$(client_conf "$name" node)" "$(client_conf "$name" port)")
    nsx "$cns" sysctl -qw "net.ipv6.conf.$iface.autoconf=0" >/dev/null
    for a in $(client_ipv6_addrs "$name" global); do
        ip -n "$cns" -6 addr del "$a/64" dev "$iface"
        for n in $(node_list); do
            ip -n "$(ns_node "$n")" -6 neigh del "$a" dev br-lan 2>/dev/null || true
        done
    done
    ip -n "$cns" -6 addr replace "$v/64" dev "$iface" nodad
    kv_set "$(client_dir "$name")/conf" ipv6 "$v"
    client_ipv6_talk "$name"
}

client_iface() { if [ "$(port_conf "$1" "$2" type)" = radio ]; then echo wlan0; else echo eth0; fi; }

# A station of the node's own radio. A backhaul port leads to another mesh node: the devices
# behind it reach br-lan through that link and never associate with this node.
is_station_port() { # <node> <port>
    [ "$(port_conf "$1" "$2" type)" = radio ] && [ "$(port_conf "$1" "$2" network)" != backhaul ]
}

# Where the far end of the client's cable lives: "<ns> <ifname> <bridge>".
port_far_end() { # <node> <port> <id>
    local node=$1 port=$2 id=$3 type
    type=$(port_conf "$node" "$port" type)
    if [ "$type" = wired ]; then
        printf '%s %s br-lan\n' "$(ns_node "$node")" "$port"
    else
        printf '%s c%s %s\n' "$(ns_seg "$node" "$port")" "$id" "$(seg_bridge "$type")"
    fi
}

client_attach() { # <name>
    local name=$1 node port id mac cns iface fns fif fbr
    node=$(client_conf "$name" node) port=$(client_conf "$name" port)
    id=$(client_conf "$name" id) mac=$(client_conf "$name" mac)
    cns=$(ns_client "$name")
    iface=$(client_iface "$node" "$port")
    ns_make "$cns"
    read -r fns fif fbr <<<"$(port_far_end "$node" "$port" "$id")"
    if ! link_exists "$cns" "$iface"; then
        if is_placeholder "$fns" "$fif"; then
            ip -n "$fns" link del "$fif"
        fi
        link_exists "$fns" "$fif" && die "client $name: port $port is in use"
        ip -n "$cns" link add "$iface" address "$mac" type veth peer name "c$id" netns "$fns"
    fi
    # also finishes a cable an interrupted run left unrenamed
    if [ "c$id" != "$fif" ] && ! link_exists "$fns" "$fif" && link_exists "$fns" "c$id"; then
        ip -n "$fns" link set "c$id" name "$fif"
    fi
    ip -n "$fns" link set "$fif" master "$fbr" up
    client_ipv6_setup "$name" "$cns" "$iface"
    ip -n "$cns" link set "$iface" up
    kv_set "$(client_dir "$name")/conf" far "$fns $fif"
}

client_start() { # <name>: cable, association, lease, responders
    local name=$1 node port cd mac
    cd=$(client_dir "$name")
    node=$(client_conf "$name" node) port=$(client_conf "$name" port) mac=$(client_conf "$name" mac)
    client_attach "$name"
    if is_station_port "$node" "$port" && [ ! -e "$cd/associated" ]; then
        radio_locked "$node" station-add "$port" "$mac" "$(port_conf "$node" "$port" band)" \
            "$(port_conf "$node" "$port" network)" "$(client_conf "$name" signal)"
        : >"$cd/associated"
    fi
    dhcp_client_up "$name"
    responders_up "$name"
    service_up "$name"
}

# The client's own service: an MQTT broker (the real mosquitto, in the client's namespace, on
# its address only), and the main AP's MQTT companion configured against it.
service_up() { # <name>
    local name=$1 cd cns ip
    [ "$(client_conf "$name" service none)" = mqtt ] || return 0
    cd=$(client_dir "$name")
    cns=$(ns_client "$name")
    command -v mosquitto >/dev/null || {
        log "client $name: mosquitto not installed; no MQTT broker"
        return 0
    }
    client_wait_lease "$name" || {
        log "client $name: no lease, mosquitto not started"
        return 0
    }
    ip=$(cat "$cd/ip")
    if ! pid_alive "$(cat "$cd/run/mosquitto.pid" 2>/dev/null || true)"; then
        mkdir -p "$cd/mosquitto"
        printf 'listener 1883 %s\nallow_anonymous true\nuser root\npersistence false\n' "$ip" \
            >"$cd/mosquitto/mosquitto.conf"
        start_bg "$cd/run/mosquitto.pid" "$cd/log/mosquitto.log" "$cns" env LRS_SIM="$SIM_STATE" \
            mosquitto -c "$cd/mosquitto/mosquitto.conf"
    fi
    mqtt_companion_point "$ip"
}

# Writes the main AP's mqtt settings for a broker at <ip> and has its companion read them.
mqtt_companion_point() { # <ip>
    local root pidf pid
    root=$(node_root "$(main_node)")
    [ -f "$root/etc/config/lanroster" ] || : >"$root/etc/config/lanroster"
    # Only the mqtt section is ours: the rest of the package stays as it was.
    awk 'BEGIN { skip = 0 } /^config / { skip = ($0 ~ /^config mqtt /) } !skip' \
        "$root/etc/config/lanroster" >"$root/etc/config/lanroster.new"
    # Every client: the simulator's derived MACs are all locally administered, which the default
    # ('named') leaves out.
    printf "\nconfig mqtt 'mqtt'\n\toption enabled '1'\n\toption host '%s'\n\toption track 'all'\n" "$1" \
        >>"$root/etc/config/lanroster.new"
    mv -f "$root/etc/config/lanroster.new" "$root/etc/config/lanroster"
    pidf=$root/var/run/sim/mqtt.child.pid
    pid=$(cat "$pidf" 2>/dev/null || true)
    if [[ $pid =~ ^[0-9]+$ ]] && pid_alive "$pid"; then
        kill -HUP "$pid" 2>/dev/null || true
    else
        log "the main AP runs no lanroster_mqtt: its settings name the broker at $1"
    fi
}

radio_locked() { # <node> <args...>: one station change at a time per node
    (
        flock 8
        radio_call "$@"
    ) 8>"$(node_dir "$1")/radio.lock"
}

dhcp_client_up() { # <name>
    local name=$1 cd iface host
    cd=$(client_dir "$name")
    [ "$(client_conf "$name" dhcp)" = yes ] || return 0
    pid_alive "$(cat "$cd/run/udhcpc.pid" 2>/dev/null || true)" && return 0
    iface=$(client_iface "$(client_conf "$name" node)" "$(client_conf "$name" port)")
    host=$(client_conf "$name" hostname)
    local opts=(-f -R -i "$iface" -s "$SIM_DIR/dhcp/udhcpc-script" -t 20 -T 1 -A 1)
    [ "$host" = none ] || opts+=(-x "hostname:$host")
    start_bg "$cd/run/udhcpc.pid" "$cd/log/udhcpc.log" "$(ns_client "$name")" \
        env LRS_SIM="$SIM_STATE" LRS_CLIENT_DIR="$cd" busybox udhcpc "${opts[@]}"
}

client_wait_lease() { # <name> [tries of 0.1 s]
    local cd mac leases
    cd=$(client_dir "$1")
    [ "$(client_conf "$1" dhcp)" = yes ] || return 0
    wait_for "${2:-150}" test -s "$cd/ip" || return 1
    # dnsmasq runs its lease script after it has acknowledged, so the client can hold its
    # address before the node's lease file names it; the lease is there once the file does.
    mac=$(client_conf "$1" mac)
    leases=$(node_root "$(main_node)")/tmp/udhcpd_br-lan.leases
    wait_for "${2:-150}" grep -qF " ${mac,,} " "$leases"
}

responders_up() { # <name>
    local name=$1 cd cns rname iface r
    cd=$(client_dir "$name")
    cns=$(ns_client "$name")
    rname=$(client_conf "$name" respond_name)
    iface=$(client_iface "$(client_conf "$name" node)" "$(client_conf "$name" port)")
    for r in $(client_conf "$name" respond | tr ',' ' '); do
        pid_alive "$(cat "$cd/run/$r.pid" 2>/dev/null || true)" && continue
        case $r in
        netbios | mdns | mdns-claim)
            local exe=$SIM_RESPONDERS/lrs-${r%-claim}-responder extra=()
            [ "$r" != mdns-claim ] || extra=(--claim-all)
            if [ ! -x "$exe" ]; then
                log "client $name: $exe not built (cmake --build <build dir> --target ${exe##*/}); no $r answers"
                continue
            fi
            start_bg "$cd/run/$r.pid" "$cd/log/$r.log" "$cns" env LRS_SIM="$SIM_STATE" \
                "$exe" --name "$rname" --interface "$iface" "${extra[@]}"
            ;;
        nmbd)
            command -v nmbd >/dev/null || {
                log "client $name: nmbd not installed (package samba); no NetBIOS answers"
                continue
            }
            client_wait_lease "$name" || {
                log "client $name: no lease, nmbd not started"
                continue
            }
            nmbd_conf "$name" "$iface"
            start_bg "$cd/run/$r.pid" "$cd/log/$r.log" "$cns" env LRS_SIM="$SIM_STATE" \
                nmbd -F --no-process-group -s "$cd/nmbd/smb.conf" -l "$cd/nmbd/log"
            ;;
        avahi)
            command -v avahi-daemon >/dev/null || {
                log "client $name: avahi-daemon not installed; no mDNS answers"
                continue
            }
            avahi_conf "$name" "$iface"
            # avahi-daemon keeps its pid file and socket at fixed places under /run: give it
            # a private /run in the mount namespace that 'ip netns exec' made for it. That /run
            # hides our state folder, so the configuration is handed over as an open file.
            start_bg "$cd/run/$r.pid" "$cd/log/$r.log" "$cns" env LRS_SIM="$SIM_STATE" sh -c \
                'exec 3<"$1" && mount -t tmpfs lrs-run /run && mkdir -p /run/avahi-daemon && exec avahi-daemon -f /dev/fd/3 --no-drop-root --no-chroot --no-rlimits --no-proc-title' \
                sh "$cd/avahi/avahi-daemon.conf"
            ;;
        none) ;;
        esac
    done
}

nmbd_conf() { # <name> <iface>
    local cd=$(client_dir "$1") d
    d=$cd/nmbd
    mkdir -p "$d"/{lock,state,cache,private,run,ncalrpc,binddns,log,socket}
    cat >"$d/smb.conf" <<EOF
[global]
netbios name = $(client_conf "$1" respond_name)
workgroup = LRSIM
interfaces = $2
bind interfaces only = yes
server role = standalone server
local master = no
domain master = no
preferred master = no
wins support = no
dns proxy = no
load printers = no
lock directory = $d/lock
state directory = $d/state
cache directory = $d/cache
private dir = $d/private
pid directory = $d/run
ncalrpc dir = $d/ncalrpc
binddns dir = $d/binddns
nmbd:socket dir = $d/socket
log file = $d/log/nmbd.log
max log size = 200
EOF
}

avahi_conf() { # <name> <iface>
    local cd=$(client_dir "$1")
    mkdir -p "$cd/avahi"
    cat >"$cd/avahi/avahi-daemon.conf" <<EOF
[server]
host-name=$(client_conf "$1" respond_name)
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=$2
enable-dbus=no
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
[reflector]
enable-reflector=no
[rlimits]
EOF
}

client_add() { # <client statement words...>
    client_prepare "$@"
    client_start "$CLIENT_NAME"
    client_wait_lease "$CLIENT_NAME" || log "client $CLIENT_NAME: no lease yet"
    client_ipv6_talk "$CLIENT_NAME"
    # the peer list names a mesh node's address once it has one
    [ "$CLIENT_MESH" != yes ] || mesh_peers_write "${CLIENT_AT%%:*}"
}

client_remove() { # <name>
    local name=$1 cd node port mac nd r far
    client_exists "$name" || die "no client '$name'"
    cd=$(client_dir "$name")
    node=$(client_conf "$name" node) port=$(client_conf "$name" port) mac=$(client_conf "$name" mac)
    nd=$(node_dir "$(main_node)")
    for r in nmbd avahi netbios mdns mosquitto; do
        stop_pidfile "$cd/run/$r.pid"
    done
    # udhcpc releases its lease when ended with TERM (-R): the server drops it at once.
    stop_pidfile "$cd/run/udhcpc.pid"
    [ ! -e "$cd/associated" ] || radio_locked "$node" station-del "$mac"
    if [ "$(port_conf "$node" "$port" type)" = radio ]; then
        # the driver forgets the station (the backhaul the device behind it): so does the bridge
        bridge -n "$(ns_node "$node")" fdb del "$mac" dev "$port" master 2>/dev/null || true
    fi
    far=$(client_conf "$name" far || true)
    if [ -n "$far" ]; then
        ip -n "${far% *}" link del "${far#* }" 2>/dev/null || true
    fi
    [ "$(port_conf "$node" "$port" type)" != wired ] || port_placeholder "$node" "$port"
    ns_kill_all "$(ns_client "$name")"
    ns_exists "$(ns_client "$name")" && ip netns del "$(ns_client "$name")"
    lines_drop "$nd/dhcp/client-forms" "$mac "
    lines_drop "$nd/dhcp/hosts" "$mac,"
    rm -rf "$cd"
    mesh_peers_write "$node"
}

# A device that leaves without a word: no release, no disassociation, no goodbye packet from
# its responders. How its link goes depends on how it left:
#   silent: it vanished behind a switch or a radio; its segment's port goes, but br-lan, which
#           never hears of it, keeps its entry until the bridge ages it (a radio keeps the
#           station too: the stand-in has no inactivity timeout);
#   unplug: its cable is pulled; a directly attached port stays in br-lan and loses carrier (the
#           client's end of the cable parks, down, as an empty port's does), and on a switch
#           port nothing reaches the node.
client_vanish() { # <name> silent|unplug
    local name=$1 how=$2 cd node port type mac nd far fns fif iface
    client_exists "$name" || die "no client '$name'"
    cd=$(client_dir "$name")
    node=$(client_conf "$name" node) port=$(client_conf "$name" port) mac=$(client_conf "$name" mac)
    type=$(port_conf "$node" "$port" type)
    if [ "$how" = silent ] && [ "$type" = wired ]; then
        die "client $name is on the direct port $port: a device that goes there takes the carrier with it (unplug $name)"
    fi
    if [ "$how" = unplug ] && [ "$type" = radio ]; then
        die "client $name is wireless: it has no cable to pull (remove-client, with --silent if it vanishes)"
    fi
    nd=$(node_dir "$(main_node)")
    far=$(client_conf "$name" far || true)
    read -r fns fif <<<"$far"
    if [ "$type" = wired ]; then
        # The node's port stays where it is; its peer, the client's end, goes dark in the node's
        # parking namespace, which makes the port an empty one.
        iface=$(client_iface "$node" "$port")
        ns_make "$(ns_park "$node")"
        ip -n "$(ns_client "$name")" link set "$iface" down
        ip -n "$(ns_client "$name")" link set "$iface" netns "$(ns_park "$node")"
        ip -n "$(ns_park "$node")" link set "$iface" name "$port"
        ip -n "$fns" link set "$fif" alias lrs-empty-port
    elif [ -n "$fns" ]; then
        ip -n "$fns" link del "$fif" 2>/dev/null || true
    fi
    ns_kill_all "$(ns_client "$name")" KILL
    ns_exists "$(ns_client "$name")" && ip netns del "$(ns_client "$name")"
    lines_drop "$nd/dhcp/client-forms" "$mac "
    lines_drop "$nd/dhcp/hosts" "$mac,"
    rm -rf "$cd"
    mesh_peers_write "$node"
}

lines_drop() { # <file> <prefix>: drops the lines that start with the prefix
    local tmp line
    [ -f "$1" ] || return 0
    tmp=$(mktemp "$1.XXXXXX")
    while IFS= read -r line; do
        [[ $line == "$2"* ]] || printf '%s\n' "$line"
    done <"$1" >"$tmp"
    mv -f "$tmp" "$1"
}

# The range extender whose uplink is that port, if any.
uplink_on() { # <node> <port>
    local n
    for n in $(node_list); do
        [ "$(kv_get "$(node_dir "$n")/conf" uplink "")" != "$1:$2" ] || { echo "$n"; return 0; }
    done
    return 0
}

# Moves the client's cable to another port, of its node or of another mesh node: the client
# keeps its interface, address and lease, as a device does that is replugged or roams between
# radios or between nodes.
client_move() { # <name> <port>|<node>:<port>|"" <band>|"" <network>|""
    local name=$1 to=$2 band=$3 net=$4 node tnode port id mac cd fromtype totype p
    client_exists "$name" || die "no client '$name'"
    cd=$(client_dir "$name")
    node=$(client_conf "$name" node) port=$(client_conf "$name" port)
    id=$(client_conf "$name" id) mac=$(client_conf "$name" mac)
    tnode=$node
    if [[ $to == *:* ]]; then
        tnode=${to%%:*} to=${to#*:}
        [ -f "$(node_dir "$tnode")/conf" ] || die "no node '$tnode'"
    fi
    fromtype=$(port_conf "$node" "$port" type)
    if [ -z "$to" ]; then
        [ "$fromtype" = radio ] || die "client $name is wired: give the port to move it to"
        [ -n "$band" ] || band=$(port_conf "$node" "$port" band)
        [ -n "$net" ] || net=$(port_conf "$node" "$port" network)
        for p in "$(node_dir "$node")"/ports/*; do
            p=${p##*/}
            [ "$(port_conf "$node" "$p" type)" = radio ] && [ "$(port_conf "$node" "$p" band)" = "$band" ] &&
                [ "$(port_conf "$node" "$p" network)" = "$net" ] && to=$p && break
        done
        [ -n "$to" ] || die "node $node has no radio port on $band for the $net network"
    fi
    totype=$(port_conf "$tnode" "$to" type) || die "node $tnode has no port '$to'"
    [ "$tnode:$to" != "$node:$port" ] || die "client $name is on $to already"
    if [ "$fromtype" = radio ] || [ "$totype" = radio ]; then
        [ "$fromtype" = "$totype" ] || die "client $name: a wired client cannot move to a radio port, nor back"
    fi
    if [ "$totype" = wired ]; then
        for p in $(client_list); do
            [ "$(client_conf "$p" node)" != "$tnode" ] || [ "$(client_conf "$p" port)" != "$to" ] ||
                die "wired port $to is taken by $p"
        done
        [ -z "$(uplink_on "$tnode" "$to")" ] || die "wired port $to is taken by $(uplink_on "$tnode" "$to")'s uplink"
    fi
    local ons oif tns tif tbr
    read -r ons oif <<<"$(client_conf "$name" far)"
    read -r tns tif tbr <<<"$(port_far_end "$tnode" "$to" "$id")"
    if is_placeholder "$tns" "$tif"; then
        ip -n "$tns" link del "$tif"
    fi
    ip -n "$ons" link set "$oif" down
    ip -n "$ons" link set "$oif" nomaster
    if [ "$ons" != "$tns" ]; then
        # under the client's own name on the way, since the port's name may be taken there
        if [ "$oif" != "c$id" ]; then
            ip -n "$ons" link set "$oif" name "c$id"
            oif=c$id
        fi
        ip -n "$ons" link set "$oif" netns "$tns"
    fi
    [ "$oif" = "$tif" ] || ip -n "$tns" link set "$oif" name "$tif"
    ip -n "$tns" link set "$tif" master "$tbr" up
    kv_set "$cd/conf" far "$tns $tif"
    kv_set "$cd/conf" port "$to"
    kv_set "$cd/conf" node "$tnode"
    [ "$fromtype" != wired ] || port_placeholder "$node" "$port"
    if [ "$totype" = radio ]; then
        if [ "$tnode" != "$node" ] && [ -e "$cd/associated" ]; then
            # leaves the old node's radio before it associates with the new one's
            radio_locked "$node" station-del "$mac"
            rm -f "$cd/associated"
        fi
        if ! is_station_port "$tnode" "$to"; then
            if [ -e "$cd/associated" ]; then
                radio_locked "$node" station-del "$mac"
                rm -f "$cd/associated"
            fi
        elif [ -e "$cd/associated" ]; then
            radio_locked "$node" station-move "$mac" "$to" "$(port_conf "$node" "$to" band)" \
                "$(port_conf "$node" "$to" network)" "$(client_conf "$name" signal)"
        else
            radio_locked "$tnode" station-add "$to" "$mac" "$(port_conf "$tnode" "$to" band)" \
                "$(port_conf "$tnode" "$to" network)" "$(client_conf "$name" signal)"
            : >"$cd/associated"
        fi
        bridge -n "$(ns_node "$node")" fdb del "$mac" dev "$port" master 2>/dev/null || true
    fi
    if [ "$tnode" != "$node" ] && [ "$(kv_get "$cd/conf" mesh no)" = yes ]; then
        mesh_peers_write "$node"
        mesh_peers_write "$tnode"
    fi
    client_announce "$name"
    client_ipv6_talk "$name"
}

client_announce() { # <name>: one gratuitous ARP, so br-lan learns the new port at once
    local name=$1 ip iface
    ip=$(cat "$(client_dir "$name")/ip" 2>/dev/null || true)
    [ -n "$ip" ] || return 0
    iface=$(client_iface "$(client_conf "$name" node)" "$(client_conf "$name" port)")
    nsx "$(ns_client "$name")" busybox arping -U -c 1 -w 1 -I "$iface" -s "$ip" "$ip" >/dev/null 2>&1 || true
}

ns_kill_all() { # <ns> [first signal]: ends what still runs in one of our namespaces
    local pids i
    ns_exists "$1" || return 0
    pids=$(ip netns pids "$1" 2>/dev/null || true)
    [ -n "$pids" ] || return 0
    kill "-${2:-TERM}" $pids 2>/dev/null || true
    for ((i = 0; i < 30; i++)); do
        pids=$(ip netns pids "$1" 2>/dev/null || true)
        [ -n "$pids" ] || return 0
        sleep 0.1
    done
    kill -KILL $pids 2>/dev/null || true
}
