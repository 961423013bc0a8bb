# Nodes: the node's namespace with br-lan, its root folder, its ports, its DHCP server and
# the platform stand-ins. Every step checks what exists first, so 'up' can run again.

# Quiet links: no IPv6 (no router solicitations, no link-local chatter) in any of our namespaces.
ns_make() { # <ns>
    ns_exists "$1" || ip netns add "$1"
    nsx "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 \
        net.ipv6.conf.lo.disable_ipv6=1 >/dev/null
    ip -n "$1" link set lo up
}

# IPv6 on one interface of a namespace that is otherwise quiet: br-lan of a node, a client's
# interface. The simulator picks every address, so there is no duplicate detection to wait
# for; only a client takes the prefix the main AP announces.
ipv6_enable() { # <ns> <ifname> client|node
    local c=net.ipv6.conf.$2 ra=0
    [ "$3" != client ] || ra=1
    nsx "$1" sysctl -qw "$c.dad_transmits=0" "$c.accept_ra=$ra" "$c.router_solicitation_delay=0" \
        "$c.use_tempaddr=0" "$c.disable_ipv6=0" >/dev/null
}

link_exists() { ip -n "$1" link show dev "$2" >/dev/null 2>&1; }

bridge_make() { # <ns> <name> [bridge options]: a bridge that forwards at once (no STP delay)
    local ns=$1 br=$2
    shift 2
    link_exists "$ns" "$br" || ip -n "$ns" link add "$br" type bridge stp_state 0 forward_delay 0 "$@"
}

# The node's ageing time on one of its bridges (the kernel counts it in hundredths).
bridge_ageing() { # <ns> <bridge> <node>
    ip -n "$1" link set "$2" type bridge ageing_time $(($(kv_get "$(node_dir "$3")/conf" ageing 300) * 100))
}

node_lan_addr() { local l; l=$(kv_get "$(node_dir "$1")/conf" lan); printf '%s\n' "${l%/*}"; }
node_net3() { local a; a=$(node_lan_addr "$1"); printf '%s\n' "${a%.*}"; }
# The LAN's IPv6 prefix (the main AP's ula=); a node's own address in it ends in the host number
# of its IPv4 address (192.168.1.2 -> <prefix>::2).
lan_ula() { kv_get "$(node_dir "$(main_node)")/conf" ula; }
node_ipv6() {
    local a p
    a=$(node_lan_addr "$1") p=$(kv_get "$(node_dir "$1")/conf" ula)
    printf '%s%s\n' "${p%/64}" "${a##*.}"
}
node_ipv6_ll() { # <node>: the link-local address of its br-lan
    ip -n "$(ns_node "$1")" -6 -o addr show dev br-lan scope link | awk '{ sub(/\/.*/, "", $4); print $4; exit }'
}

# The node's identifier as its unit reports it: stable per kind and name.
node_dev_id() { # <node> <kind>
    printf 'lanroster-sim/%s/%s' "$2" "$1" | sha1sum | cut -c1-40 | tr 'a-f' 'A-F'
}

# Every node is recorded before any comes up, so the first node's mesh files already name the
# whole mesh. The mesh role and daemon version are kept across 'up' (tests change them).
node_record() { # <node> <index>: after topo_load
    local node=$1 nd
    nd=$(node_dir "$node")
    mkdir -p "$nd/ports" "$nd/dhcp" "$nd/log" "$nd/run"
    kv_set "$nd/conf" kind "${TOPO_NODE_KIND[$node]}"
    kv_set "$nd/conf" lan "${TOPO_NODE_LAN[$node]}"
    kv_set "$nd/conf" pool "${TOPO_NODE_POOL[$node]}"
    kv_set "$nd/conf" mac "$(mac_for "$node" node)"
    kv_set "$nd/conf" index "$2"
    kv_set "$nd/conf" level "${TOPO_NODE_LEVEL[$node]}"
    kv_set "$nd/conf" ageing "${TOPO_NODE_AGEING[$node]:-300}"
    kv_set "$nd/conf" uplink "${TOPO_NODE_UPLINK[$node]:-}"
    kv_set "$nd/conf" dev_id "$(node_dev_id "$node" "${TOPO_NODE_KIND[$node]}")"
    kv_get "$nd/conf" role >/dev/null ||
        kv_set "$nd/conf" role "$([ "${TOPO_NODE_KIND[$node]}" = main ] && echo CAP || echo RE)"
    kv_get "$nd/conf" ver >/dev/null || kv_set "$nd/conf" ver 1
    kv_get "$nd/conf" link >/dev/null || kv_set "$nd/conf" link up
    kv_set "$nd/conf" ula "$TOPO_ULA"
    kv_set "$nd/conf" ipv6 "$TOPO_IPV6"
}

node_kind() { kv_get "$(node_dir "$1")/conf" kind main; }
node_list() { # the nodes in topology order, the main AP first
    local f
    for f in "$SIM_STATE"/nodes/*/conf; do
        [ -f "$f" ] || continue
        f=${f%/conf}
        printf '%s %s\n' "$(kv_get "$f/conf" index 0)" "${f##*/}"
    done | sort -n | cut -d' ' -f2
}
main_node() { # the node whose DHCP server every node's clients use
    local n
    for n in $(node_list); do
        [ "$(node_kind "$n")" != main ] || { echo "$n"; return 0; }
    done
    return 1
}

node_up() { # <node>: after topo_load and node_record
    local node=$1 nd root ns lan mac kind
    nd=$(node_dir "$node")
    root=$(node_root "$node")
    ns=$(ns_node "$node")
    lan=${TOPO_NODE_LAN[$node]}
    kind=${TOPO_NODE_KIND[$node]}
    mac=$(kv_get "$nd/conf" mac)
    mkdir -p "$root/tmp"

    ns_make "$ns"
    bridge_make "$ns" br-lan
    bridge_ageing "$ns" br-lan "$node"
    # A fixed bridge address: ports come and go with clients, the node's MAC must not.
    ip -n "$ns" link set br-lan address "$mac"
    ip -n "$ns" addr replace "$lan" dev br-lan
    ipv6_enable "$ns" br-lan node
    ip -n "$ns" -6 addr replace "$(node_ipv6 "$node")/64" dev br-lan nodad
    ip -n "$ns" link set br-lan up

    if [ -f "$SIM_STANDINS/node-root.sh" ]; then
        if [ ! -e "$nd/root.done" ]; then
            local dhcp_main
            dhcp_main=$(main_node)
            LR_BUILD_DIR="$SIM_BUILD" LR_SIM_NODE_NAME="$node" LR_SIM_DEV_ID="$(kv_get "$nd/conf" dev_id)" \
                LR_SIM_DHCP_START="$(node_net3 "$dhcp_main").${TOPO_NODE_POOL[$dhcp_main]%-*}" \
                bash "$SIM_STANDINS/node-root.sh" "$root" "$kind" >>"$nd/log/node-root.log" 2>&1 ||
                die "node-root.sh failed for $node (see $nd/log/node-root.log)"
            : >"$nd/root.done"
        fi
    else
        note "sim/standins/node-root.sh absent: node $node keeps a bare root"
    fi
    mkdir -p "$root/tmp"

    local p pn pi pt pb pw
    for p in "${TOPO_PORTS[@]}"; do
        read -r pn pi pt pb pw <<<"$p"
        [ "$pn" = "$node" ] || continue
        port_up "$node" "$pi" "$pt" "$pb" "$pw"
    done

    if [ "$kind" = main ]; then
        dhcp_up "$node"
        ra_up "$node"
    else
        uplink_up "$node"
        lease_mirror_add "$node"
    fi
    node_files_write "$node"
    mesh_files_write
    services_up "$node"
}

# The files of the mesh platform that belong to one node: its level in the mesh, the wired
# backhaul ports, and the onboarding state (left as a test set it when 'up' runs again).
node_files_write() { # <node>
    local node=$1 root tmp
    root=$(node_root "$node")
    [ -d "$root/etc/config" ] || return 0
    tmp=$(mktemp "$root/tmp/work_mode.XXXXXX")
    printf '{"level": %s}\n' "$(kv_get "$(node_dir "$node")/conf" level 0)" >"$tmp"
    chmod 0644 "$tmp"
    mv -f "$tmp" "$root/tmp/work_mode"
    [ -e "$root/tmp/onboarding" ] || onboarding_write "$node" 0
    has_neigh_write "$node"
}

onboarding_write() { # <node> <0|1>
    local root tmp
    root=$(node_root "$1")
    tmp=$(mktemp "$root/tmp/onboarding.XXXXXX")
    printf '%s\n' "$2" >"$tmp"
    chmod 0644 "$tmp"
    mv -f "$tmp" "$root/tmp/onboarding"
}

# Bit i of eth_HasNeigh: the i-th port of the port profile (eth1..eth4) leads to another mesh
# node. Both ends of a wired backhaul have their port's bit.
eth_bit() { [[ $1 =~ ^eth([1-4])$ ]] && echo $((1 << (BASH_REMATCH[1] - 1))) || echo 0; }
has_neigh_write() { # <node>
    local node=$1 n up bits=0 f tmp
    f=$(node_root "$node")/etc/config/repacd
    [ -f "$f" ] || return 0
    for n in $(node_list); do
        up=$(kv_get "$(node_dir "$n")/conf" uplink "")
        [ -n "$up" ] || continue
        if [ "$n" = "$node" ] && [ "$(port_conf "${up%%:*}" "${up#*:}" type)" = wired ]; then
            bits=$((bits | $(eth_bit eth4)))
        fi
        if [ "${up%%:*}" = "$node" ] && [ "$(port_conf "$node" "${up#*:}" type)" = wired ]; then
            bits=$((bits | $(eth_bit "${up#*:}")))
        fi
    done
    tmp=$(mktemp "$f.XXXXXX")
    sed "s/^\(\toption eth_HasNeigh \).*/\1'$bits'/" "$f" >"$tmp"
    chmod 0644 "$tmp"
    mv -f "$tmp" "$f"
}

# What every node knows of the mesh, rewritten whole into every node root after each change:
#   var/run/sim/mesh/nodes          <name> <CAP|RE> <bridge mac> <lan ip> <device id> <level> <lanroster_ver>
#   tmp/meshkeeper/mesh_dev_list    {"<device id>": {"role", "lanroster_ver", "mac", "ip", "name"}, ...}
# The node file carries the topology's roles (the mesh link's view); the device list the roles
# and versions the mesh service reports, which tests change with 'mesh-dev'.
mesh_files_write() {
    local n nd nodes= list= sep= role root tmp
    for n in $(node_list); do
        nd=$(node_dir "$n")
        role=RE
        [ "$(node_kind "$n")" != main ] || role=CAP
        nodes+="$n $role $(kv_get "$nd/conf" mac) $(node_lan_addr "$n") $(kv_get "$nd/conf" dev_id) $(kv_get "$nd/conf" level 0) $(kv_get "$nd/conf" ver 1)"$'\n'
        list+="$sep\"$(kv_get "$nd/conf" dev_id)\": {\"role\": \"$(kv_get "$nd/conf" role)\", \"lanroster_ver\": $(kv_get "$nd/conf" ver 1), \"mac\": \"$(kv_get "$nd/conf" mac)\", \"ip\": \"$(node_lan_addr "$n")\", \"name\": \"$n\"}"
        sep=$',\n\t'
    done
    for n in $(node_list); do
        root=$(node_root "$n")
        [ -d "$root/etc/config" ] || continue
        mkdir -p "$root/var/run/sim/mesh" "$root/tmp/meshkeeper"
        tmp=$(mktemp "$root/var/run/sim/mesh/nodes.XXXXXX")
        printf '%s' "$nodes" >"$tmp"
        chmod 0644 "$tmp"
        mv -f "$tmp" "$root/var/run/sim/mesh/nodes"
        tmp=$(mktemp "$root/tmp/meshkeeper/mesh_dev_list.XXXXXX")
        printf '{\n\t%s\n}\n' "$list" >"$tmp"
        chmod 0644 "$tmp"
        mv -f "$tmp" "$root/tmp/meshkeeper/mesh_dev_list"
    done
}

# The backhaul link of a range extender: a veth pair whose parent end is the parent's port (a
# wired port's own veth in the parent's br-lan, or one more station end in the backhaul radio's
# bridge) and whose own end is the extender's uplink in its br-lan.
uplink_ends() { # <re> -> "<own ns> <own ifname> <far ns> <far ifname> <far bridge> <parent> <port> <type>"
    local node=$1 up parent port type
    up=$(kv_get "$(node_dir "$node")/conf" uplink)
    parent=${up%%:*} port=${up#*:}
    type=$(port_conf "$parent" "$port" type)
    if [ "$type" = wired ]; then
        printf '%s %s %s %s br-lan %s %s %s\n' "$(ns_node "$node")" "$(uplink_ifname "$type")" "$(ns_node "$parent")" \
            "$port" "$parent" "$port" "$type"
    else
        printf '%s %s %s u%s wlan %s %s %s\n' "$(ns_node "$node")" "$(uplink_ifname "$type")" "$(ns_seg "$parent" "$port")" \
            "$(kv_get "$(node_dir "$node")/conf" index)" "$parent" "$port" "$type"
    fi
}

uplink_up() { # <re>
    local node=$1 ons oif fns fif fbr state tmpname
    read -r ons oif fns fif fbr _ <<<"$(uplink_ends "$node")"
    tmpname=u$(kv_get "$(node_dir "$node")/conf" index)
    if ! link_exists "$ons" "$oif"; then
        if is_placeholder "$fns" "$fif"; then
            ip -n "$fns" link del "$fif"
        fi
        link_exists "$fns" "$fif" && die "node $node: uplink port $fif is in use"
        ip -n "$ons" link add "$oif" type veth peer name "$tmpname" netns "$fns"
    fi
    # also finishes a link an interrupted run left unrenamed
    if [ "$tmpname" != "$fif" ] && ! link_exists "$fns" "$fif" && link_exists "$fns" "$tmpname"; then
        ip -n "$fns" link set "$tmpname" name "$fif"
    fi
    ip -n "$fns" link set "$fif" master "$fbr"
    ip -n "$ons" link set "$oif" master br-lan
    state=$(kv_get "$(node_dir "$node")/conf" link up)
    uplink_set "$node" "$state"
}

uplink_set() { # <re> up|down: a cut link carries no frame in either direction
    local ons oif fns fif
    read -r ons oif fns fif _ <<<"$(uplink_ends "$1")"
    ip -n "$ons" link set "$oif" "$2"
    ip -n "$fns" link set "$fif" "$2"
    kv_set "$(node_dir "$1")/conf" link "$2"
}

uplink_state() { # <re>: what the link does now, from both ends
    local ons oif fns fif a b
    read -r ons oif fns fif _ <<<"$(uplink_ends "$1")"
    a=$(ip -n "$ons" -o link show dev "$oif" 2>/dev/null | grep -c 'state UP' || true)
    b=$(ip -n "$fns" -o link show dev "$fif" 2>/dev/null | grep -c 'state UP' || true)
    if [ "$a$b" = 11 ]; then echo up; elif link_exists "$ons" "$oif"; then echo down; else echo missing; fi
}

# The range extenders run no DHCP server: the main AP's lease hook also writes their lease
# and hook files, as their DHCP snooping would learn them from the frames passing by.
lease_mirror_add() { # <re>
    local main nd root f
    main=$(main_node) || return 0
    nd=$(node_dir "$main")
    root=$(node_root "$1")
    f=$nd/dhcp/mirrors
    touch "$f"
    grep -qxF "$root" "$f" || printf '%s\n' "$root" >>"$f"
    mkdir -p "$root/tmp"
    for f in udhcpd_br-lan.leases dhcp_hook.file; do
        [ -f "$(node_root "$main")/tmp/$f" ] && cp -f "$(node_root "$main")/tmp/$f" "$root/tmp/$f"
    done
    return 0
}

# A wired port's cable is the client's veth, under the port's name in br-lan; an empty port
# is a placeholder that stays down, as a port without a cable has no carrier. Switch and radio
# ports lead to a segment namespace whose bridge the clients join.
port_up() { # <node> <ifname> <type> <band> <network>
    local node=$1 ifn=$2 type=$3 band=$4 net=$5 pf ns seg br
    pf=$(node_dir "$node")/ports/$ifn
    printf 'type=%s\nband=%s\nnetwork=%s\n' "$type" "$band" "$net" >"$pf"
    ns=$(ns_node "$node")
    if [ "$type" = wired ]; then
        port_placeholder "$node" "$ifn"
        return 0
    fi
    seg=$(ns_seg "$node" "$ifn")
    br=$(seg_bridge "$type")
    ns_make "$seg"
    # A switch or a radio only forwards: without snooping its bridge sends no IGMP of its own,
    # which br-lan would otherwise learn as one more device behind the port.
    bridge_make "$seg" "$br" mcast_snooping 0
    bridge_ageing "$seg" "$br" "$node"
    ip -n "$seg" link set "$br" up
    if ! link_exists "$ns" "$ifn"; then
        ip -n "$ns" link add "$ifn" type veth peer name uplink netns "$seg"
    fi
    ip -n "$seg" link set uplink master "$br" up
    ip -n "$ns" link set "$ifn" master br-lan up
}

# An empty wired port: a veth whose other end waits, down, in the node's parking namespace,
# so the port has no carrier. (Not every kernel here has dummy interfaces.)
port_placeholder() { # <node> <ifname>
    local ns park
    ns=$(ns_node "$1")
    park=$(ns_park "$1")
    link_exists "$ns" "$2" && return 0
    ns_make "$park"
    ip -n "$ns" link add "$2" type veth peer name "$2" netns "$park"
    ip -n "$ns" link set "$2" alias lrs-empty-port
    ip -n "$ns" link set "$2" master br-lan up
}

is_placeholder() { # <ns> <ifname>
    ip -n "$1" link show dev "$2" 2>/dev/null | grep -q 'alias lrs-empty-port'
}

seg_bridge() { if [ "$1" = radio ]; then echo wlan; else echo sw; fi; }

port_conf() { # <node> <ifname> <key>
    local pf
    pf=$(node_dir "$1")/ports/$2
    [ -f "$pf" ] || return 1
    kv_get "$pf" "$3"
}

dhcp_up() { # <node>
    local node=$1 nd root ns net3 pool first last hook
    nd=$(node_dir "$node")
    root=$(node_root "$node")
    ns=$(ns_node "$node")
    pid_alive "$(cat "$nd/run/dnsmasq.pid" 2>/dev/null || true)" && return 0
    net3=$(node_net3 "$node")
    pool=$(kv_get "$nd/conf" pool)
    first=${pool%-*} last=${pool#*-}
    touch "$nd/dhcp/hosts" "$nd/dhcp/client-forms"
    # dnsmasq hands the script only its own arguments: a per-node wrapper adds the folders.
    hook=$nd/dhcp/hook
    printf '#!/bin/sh\nexec %q %q %q "$@"\n' "$SIM_DIR/dhcp/lease-hook" "$nd" "$root" >"$hook"
    chmod 755 "$hook"
    start_bg "$nd/run/dnsmasq.pid" "$nd/log/dnsmasq.log" "$ns" \
        env LRS_SIM="$SIM_STATE" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 \
        --interface=br-lan --bind-interfaces --user=root --group=root \
        --pid-file="$nd/run/dnsmasq.pidfile" --dhcp-leasefile="$nd/dhcp/dnsmasq.leases" \
        --dhcp-range="$net3.$first,$net3.$last,255.255.255.0,12h" --dhcp-authoritative \
        --no-ping --dhcp-option=3 --dhcp-option=6 --dhcp-hostsfile="$nd/dhcp/hosts" \
        --dhcp-script="$hook" --script-on-renewal --log-dhcp --log-facility=-
    wait_for 50 test -s "$nd/run/dnsmasq.pidfile" || die "dnsmasq did not start on $node (see $nd/log/dnsmasq.log)"
}

# The main AP announces the LAN's prefix; every client on every node takes an address from it.
# Answers to solicitations go to all nodes: a unicast answer would have the main AP resolve the
# client, and so put it in its neighbour table.
ra_up() { # <node>
    local node=$1 nd
    nd=$(node_dir "$node")
    pid_alive "$(cat "$nd/run/radvd.pid" 2>/dev/null || true)" && return 0
    command -v radvd >/dev/null || {
        note "radvd not installed (package radvd): clients get link-local IPv6 addresses only"
        return 0
    }
    printf '%s\n' 'interface br-lan {' '    AdvSendAdvert on;' '    AdvRASolicitedUnicast off;' '    AdvSourceLLAddress off;' \
        '    MinRtrAdvInterval 10;' '    MaxRtrAdvInterval 30;' '    AdvDefaultLifetime 0;' \
        "    prefix $(kv_get "$nd/conf" ula) {" '        AdvOnLink on;' '        AdvAutonomous on;' \
        '    };' '};' >"$nd/radvd.conf"
    chmod 0644 "$nd/radvd.conf"
    start_bg "$nd/run/radvd.pid" "$nd/log/radvd.log" "$(ns_node "$node")" env LRS_SIM="$SIM_STATE" \
        radvd --nodaemon --config="$nd/radvd.conf" --pidfile="$nd/run/radvd.pidfile" --logmethod=stderr
}

dhcp_reload() { # <node>: dnsmasq rereads its hosts file on SIGHUP
    local pid
    pid=$(cat "$(node_dir "$1")/run/dnsmasq.pid" 2>/dev/null || true)
    pid_alive "$pid" && kill -HUP "$pid"
}

services_up() { # <node>
    local node=$1 nd root ns
    nd=$(node_dir "$node")
    root=$(node_root "$node")
    ns=$(ns_node "$node")
    if [ ! -f "$SIM_STANDINS/node-services.sh" ]; then
        note "sim/standins/node-services.sh absent: node $node runs no platform services"
        return 0
    fi
    [ ! -e "$nd/services.started" ] || return 0
    nsx "$ns" env LRS_SIM="$SIM_STATE" LR_BUILD_DIR="$SIM_BUILD" LANROSTER_ROOT="$root" \
        bash "$SIM_STANDINS/node-services.sh" start "$root" br-lan </dev/null >>"$nd/log/services.log" 2>&1 7<&- ||
        die "node-services.sh start failed on $node (see $nd/log/services.log)"
    : >"$nd/services.started"
}

services_down() { # <node>
    local node=$1 nd root ns
    nd=$(node_dir "$node")
    root=$(node_root "$node")
    ns=$(ns_node "$node")
    [ -e "$nd/services.started" ] && [ -f "$SIM_STANDINS/node-services.sh" ] && ns_exists "$ns" || return 0
    nsx "$ns" env LR_BUILD_DIR="$SIM_BUILD" LANROSTER_ROOT="$root" \
        bash "$SIM_STANDINS/node-services.sh" stop "$root" br-lan </dev/null >>"$nd/log/services.log" 2>&1 ||
        log "node-services.sh stop failed on $node (see $nd/log/services.log); ending its processes"
    rm -f "$nd/services.started"
}

# The radio stand-in keeps the node's station list and sends the access events. It talks to
# the node's broker, so it runs inside the node's namespace with the node's root.
radio_call() { # <node> <args...>
    local node=$1
    shift
    if [ ! -f "$SIM_STANDINS/radio" ]; then
        note "sim/standins/radio absent: no station record for '$*'"
        return 0
    fi
    nsx "$(ns_node "$node")" env LRS_SIM="$SIM_STATE" LR_BUILD_DIR="$SIM_BUILD" \
        LANROSTER_ROOT="$(node_root "$node")" bash "$SIM_STANDINS/radio" "$(node_root "$node")" "$@" \
        </dev/null >>"$(node_dir "$node")/log/radio.log" 2>&1 7<&- 8<&- ||
        log "radio stand-in failed: $* (see $(node_dir "$node")/log/radio.log)"
}

# The other mesh nodes the node's "sync" object lists: its clients with mesh=yes, one
# "<mac> <ip or -> <device id>" line each. Rewritten whole after every change, through a
# temporary file, so the object never reads half a list.
mesh_peer_id() { # <client>: a stable identifier, shaped like a unit's own
    printf 'lanroster-sim/mesh/%s' "$1" | sha1sum | cut -c1-40 | tr 'a-f' 'A-F'
}

mesh_peers_write() { # <node>
    local node=$1 f tmp c ip
    f=$(node_root "$node")/var/run/sim/sync/peers
    [ -d "$(node_root "$node")" ] || return 0
    mkdir -p "${f%/*}"
    tmp=$(mktemp "$f.XXXXXX")
    for c in $(client_list); do
        [ "$(client_conf "$c" node)" = "$node" ] && [ "$(kv_get "$(client_dir "$c")/conf" mesh no)" = yes ] || continue
        ip=$(cat "$(client_dir "$c")/ip" 2>/dev/null || true)
        printf '%s %s %s\n' "$(client_conf "$c" mac)" "${ip:--}" "$(mesh_peer_id "$c")"
    done >"$tmp"
    chmod 0644 "$tmp"
    mv -f "$tmp" "$f"
}
