# Nodes: the node's namespace with br-lan, its root folder, its ports, its DHCP server and
# the platform stand-ins. Every step checks what exists first, so 'up' can run again.

# Quiet links: no IPv6 (no router solicitations, no link-local chatter) in any of our namespaces.
ns_make() { # <ns>
    ns_exists "$1" || ip netns add "$1"
    nsx "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 \
        net.ipv6.conf.lo.disable_ipv6=1 >/dev/null
    ip -n "$1" link set lo up
}

link_exists() { ip -n "$1" link show dev "$2" >/dev/null 2>&1; }

bridge_make() { # <ns> <name> [bridge options]: a bridge that forwards at once (no STP delay)
    local ns=$1 br=$2
    shift 2
    link_exists "$ns" "$br" || ip -n "$ns" link add "$br" type bridge stp_state 0 forward_delay 0 "$@"
}

node_lan_addr() { local l; l=$(kv_get "$(node_dir "$1")/conf" lan); printf '%s\n' "${l%/*}"; }
node_net3() { local a; a=$(node_lan_addr "$1"); printf '%s\n' "${a%.*}"; }

node_up() { # <node>: after topo_load
    local node=$1 nd root ns lan mac
    nd=$(node_dir "$node")
    root=$(node_root "$node")
    ns=$(ns_node "$node")
    lan=${TOPO_NODE_LAN[$node]}
    mkdir -p "$nd/ports" "$nd/dhcp" "$nd/log" "$nd/run" "$root/tmp"
    kv_set "$nd/conf" kind "${TOPO_NODE_KIND[$node]}"
    kv_set "$nd/conf" lan "$lan"
    kv_set "$nd/conf" pool "${TOPO_NODE_POOL[$node]}"
    mac=$(mac_for "$node" node)
    kv_set "$nd/conf" mac "$mac"

    ns_make "$ns"
    bridge_make "$ns" br-lan
    # A fixed bridge address: ports come and go with clients, the node's MAC must not.
    ip -n "$ns" link set br-lan address "$mac"
    ip -n "$ns" addr replace "$lan" dev br-lan
    ip -n "$ns" link set br-lan up

    if [ -f "$SIM_STANDINS/node-root.sh" ]; then
        if [ ! -e "$nd/root.done" ]; then
            LR_BUILD_DIR="$SIM_BUILD" LR_SIM_NODE_NAME="$node" \
                LR_SIM_DHCP_START="${lan%.*}.${TOPO_NODE_POOL[$node]%-*}" \
                bash "$SIM_STANDINS/node-root.sh" "$root" "${TOPO_NODE_KIND[$node]}" >>"$nd/log/node-root.log" 2>&1 ||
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

    dhcp_up "$node"
    services_up "$node"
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
