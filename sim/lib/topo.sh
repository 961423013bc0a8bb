# Topology files: one statement a line ('#' starts a comment), words separated by blanks.
#   node   <name> [kind=main] [lan=<address>/24] [pool=<first>-<last>] [ula=<prefix>::/64]
#                 [ipv6=quiet|talk] [ageing=<seconds>]
#   node   <name> kind=re uplink=<parent>:<port> [lan=<address>/24] [ageing=<seconds>]
#   port   <node> <ifname> [type=wired|switch|radio] [band=band2_4|band5|band6]
#                          [network=main|guest|iot|backhaul]
#   client <name> <node>:<port> [key=value...]        (keys: see client_parse)
# The full description is in sim/README.md.

# Parsed topology, filled by topo_load.
TOPO_NODES=()
TOPO_PORTS=()   # "<node> <ifname> <type> <band> <network>"
TOPO_CLIENTS=() # the client lines as written, checked by client_parse
declare -A TOPO_NODE_LAN=() TOPO_NODE_POOL=() TOPO_NODE_KIND=() TOPO_NODE_UPLINK=() TOPO_NODE_LEVEL=()
# How long the node's bridges keep a MAC they no longer hear from (the kernel's default, 300 s).
declare -A TOPO_NODE_AGEING=()
TOPO_MAIN=
# The LAN's IPv6 prefix, announced by the main AP, and what its clients do over IPv6 unless
# their own line says otherwise.
TOPO_ULA=fd4c:5253:1::/64
TOPO_IPV6=quiet

# Defaults that follow the platform's interface naming: the first digit after "ath" is the
# radio (0 2.4 GHz, 1 5 GHz, 2 6 GHz), a second digit picks the network (1 guest, 8 IoT,
# 3 and 4 the backhaul that links other mesh nodes).
port_defaults() { # <ifname> -> "<type> <band> <network>"
    local ifn=$1 band=- net=main
    if [[ $ifn =~ ^ath([0-2])([0-9]?)$ ]]; then
        case ${BASH_REMATCH[1]} in
        0) band=band2_4 ;;
        1) band=band5 ;;
        2) band=band6 ;;
        esac
        case ${BASH_REMATCH[2]} in
        1) net=guest ;;
        8) net=iot ;;
        3 | 4) net=backhaul ;;
        esac
        printf 'radio %s %s\n' "$band" "$net"
    else
        printf 'wired - main\n'
    fi
}

topo_err() { die "$TOPO_FILE:$TOPO_LINE: $*"; }

topo_load() { # <file>
    TOPO_FILE=$1
    TOPO_LINE=0
    local line words kind
    [ -r "$TOPO_FILE" ] || die "topology $TOPO_FILE not readable"
    while IFS= read -r line || [ -n "$line" ]; do
        TOPO_LINE=$((TOPO_LINE + 1))
        line=${line%%#*}
        read -r -a words <<<"$line"
        [ ${#words[@]} -gt 0 ] || continue
        kind=${words[0]}
        case $kind in
        node) topo_node "${words[@]:1}" ;;
        port) topo_port "${words[@]:1}" ;;
        client)
            [ ${#words[@]} -ge 3 ] || topo_err "client needs a name and <node>:<port>"
            client_parse "${words[@]:1}" || topo_err "$CLIENT_ERR"
            topo_client_check
            TOPO_CLIENTS+=("${words[*]:1}")
            ;;
        *) topo_err "unknown statement '$kind'" ;;
        esac
    done <"$TOPO_FILE"
    [ ${#TOPO_NODES[@]} -gt 0 ] || die "$TOPO_FILE: no node"
}

topo_port_type() { # <node> <ifname>
    local p pn pi pt
    for p in "${TOPO_PORTS[@]}"; do
        read -r pn pi pt _ <<<"$p"
        [ "$pn" = "$1" ] && [ "$pi" = "$2" ] && echo "$pt"
    done
    return 0
}

# What a client line says about the rest of the file: its port exists, a wired port takes
# one cable, names and MACs are not taken twice.
declare -A TOPO_CLIENT_SEEN=() TOPO_MAC_SEEN=() TOPO_WIRED_TAKEN=()
topo_client_check() {
    local node=${CLIENT_AT%%:*} port=${CLIENT_AT#*:} p type= pn pi pt
    for p in "${TOPO_PORTS[@]}"; do
        read -r pn pi pt _ <<<"$p"
        [ "$pn" = "$node" ] && [ "$pi" = "$port" ] && type=$pt
    done
    [ -n "$type" ] || topo_err "client $CLIENT_NAME: no port $port on node '$node' (declare it first)"
    [ -z "${TOPO_CLIENT_SEEN[$CLIENT_NAME]:-}" ] || topo_err "client $CLIENT_NAME given twice"
    [ -z "${TOPO_MAC_SEEN[$CLIENT_MAC]:-}" ] || topo_err "client $CLIENT_NAME: mac $CLIENT_MAC is taken by ${TOPO_MAC_SEEN[$CLIENT_MAC]}"
    if [ "$type" = wired ]; then
        [ -z "${TOPO_WIRED_TAKEN[$CLIENT_AT]:-}" ] ||
            topo_err "client $CLIENT_NAME: wired port $port is taken by ${TOPO_WIRED_TAKEN[$CLIENT_AT]} (put a switch on it for more)"
        TOPO_WIRED_TAKEN[$CLIENT_AT]=$CLIENT_NAME
    fi
    TOPO_CLIENT_SEEN[$CLIENT_NAME]=1
    TOPO_MAC_SEEN[$CLIENT_MAC]=$CLIENT_NAME
}

topo_node() {
    local name=${1:-} kv k v lan= pool= uplink= ula= ipv6= ageing=300
    valid_name "$name" || topo_err "bad node name '$name'"
    [ -z "${TOPO_NODE_KIND[$name]:-}" ] || topo_err "node $name given twice"
    TOPO_NODE_KIND[$name]=main
    shift
    for kv in "$@"; do
        k=${kv%%=*} v=${kv#*=}
        [[ $kv == *=* ]] || topo_err "expected key=value, got '$kv'"
        case $k in
        kind) [[ $v =~ ^(main|re)$ ]] || topo_err "node kind '$v' not supported (main or re)" ;;
        lan)
            [[ $v =~ ^([0-9.]+)/24$ ]] && valid_ipv4 "${BASH_REMATCH[1]}" ||
                topo_err "lan wants a private address with prefix /24, got '$v'"
            [[ $v =~ ^(10\.|192\.168\.|172\.(1[6-9]|2[0-9]|3[01])\.) ]] ||
                topo_err "lan address must be private, got '$v'"
            ;;
        pool)
            [[ $v =~ ^([0-9]{1,3})-([0-9]{1,3})$ ]] &&
                ((10#${BASH_REMATCH[1]} >= 2 && 10#${BASH_REMATCH[1]} <= 10#${BASH_REMATCH[2]} &&
                    10#${BASH_REMATCH[2]} <= 254)) || topo_err "pool wants <first>-<last> octets, got '$v'"
            ;;
        uplink) [[ $v =~ ^[a-z0-9-]+:[a-z][a-z0-9]{1,9}$ ]] || topo_err "uplink wants <node>:<port>, got '$v'" ;;
        ula) valid_ula "$v" || topo_err "ula wants a unique local prefix <fdxx:...>::/64, got '$v'" ;;
        ipv6) [[ $v =~ ^(quiet|talk)$ ]] || topo_err "node ipv6 '$v' (quiet or talk)" ;;
        ageing)
            [[ $v =~ ^[0-9]{1,5}$ ]] && ((10#$v >= 1 && 10#$v <= 86400)) ||
                topo_err "ageing wants whole seconds 1..86400, got '$v'"
            ;;
        *) topo_err "unknown node key '$k'" ;;
        esac
        case $k in
        kind) TOPO_NODE_KIND[$name]=$v ;;
        lan) lan=$v ;;
        pool) pool=$v ;;
        uplink) uplink=$v ;;
        ula) ula=$v ;;
        ipv6) ipv6=$v ;;
        ageing) ageing=$((10#$v)) ;;
        esac
    done
    TOPO_NODE_AGEING[$name]=$ageing
    # the whole mesh is one LAN with one prefix: the main AP's line gives it
    [ -z "$ula$ipv6" ] || [ "${TOPO_NODE_KIND[$name]}" = main ] ||
        topo_err "node $name: ula= and ipv6= belong on the main AP's line"
    [ -z "$ula" ] || TOPO_ULA=$ula
    [ -z "$ipv6" ] || TOPO_IPV6=$ipv6
    if [ "${TOPO_NODE_KIND[$name]}" = main ]; then
        [ -z "$uplink" ] || topo_err "node $name: the main AP has no uplink (kind=re for a range extender)"
        [ -z "$TOPO_MAIN" ] || topo_err "node $name: the mesh has one main AP, $TOPO_MAIN"
        TOPO_MAIN=$name
        TOPO_NODE_LAN[$name]=${lan:-192.168.1.1/24}
        TOPO_NODE_POOL[$name]=${pool:-100-199}
        TOPO_NODE_LEVEL[$name]=0
    else
        topo_re "$name" "$uplink" "$lan" "$pool"
    fi
    TOPO_NODES+=("$name")
}

# A range extender hangs off a port of a node declared before it: a plain wired port (the
# cable is the wired backhaul) or a backhaul radio. The mesh is one LAN, one subnet and one
# DHCP server: the extender's address lies in the main AP's subnet, outside its pool.
declare -A TOPO_LAN_TAKEN=()
topo_re() { # <name> <uplink> <lan> <pool>
    local name=$1 uplink=$2 lan=$3 pool=$4 parent port p pn pi pt pw type= net= main_lan net3 host first last
    [ -n "$uplink" ] || topo_err "node $name: kind=re needs uplink=<parent>:<port>"
    [ -z "$pool" ] || topo_err "node $name: a range extender runs no DHCP server (no pool)"
    parent=${uplink%%:*} port=${uplink#*:}
    [ -n "${TOPO_NODE_KIND[$parent]:-}" ] || topo_err "node $name: uplink to unknown node '$parent' (declare it first)"
    for p in "${TOPO_PORTS[@]}"; do
        read -r pn pi pt _ pw <<<"$p"
        [ "$pn" = "$parent" ] && [ "$pi" = "$port" ] && type=$pt net=$pw
    done
    [ -n "$type" ] || topo_err "node $name: uplink to unknown port '$port' of node $parent (declare it first)"
    case $type in
    wired)
        [ -z "${TOPO_WIRED_TAKEN[$uplink]:-}" ] || topo_err "node $name: wired port $port of $parent is taken by ${TOPO_WIRED_TAKEN[$uplink]}"
        TOPO_WIRED_TAKEN[$uplink]=$name
        ;;
    radio) [ "$net" = backhaul ] || topo_err "node $name: uplink port $port of $parent is no backhaul radio" ;;
    *) topo_err "node $name: uplink port $port of $parent is a $type port (a wired port or a backhaul radio)" ;;
    esac
    main_lan=${TOPO_NODE_LAN[$TOPO_MAIN]%/*}
    net3=${main_lan%.*}
    first=${TOPO_NODE_POOL[$TOPO_MAIN]%-*} last=${TOPO_NODE_POOL[$TOPO_MAIN]#*-}
    TOPO_LAN_TAKEN[$main_lan]=$TOPO_MAIN
    if [ -z "$lan" ]; then
        for ((host = 2; host < 255; host++)); do
            ((host >= first && host <= last)) && continue
            [ -n "${TOPO_LAN_TAKEN[$net3.$host]:-}" ] || break
        done
        ((host < 255)) || topo_err "node $name: no free address in $net3.0/24"
        lan=$net3.$host/24
    fi
    host=${lan%/*}
    [ "${host%.*}" = "$net3" ] || topo_err "node $name: lan $lan is outside the main AP's subnet $net3.0/24"
    host=${host##*.}
    ((10#$host != 0 && 10#$host != 255)) || topo_err "node $name: lan $lan is no host address"
    ((10#$host < first || 10#$host > last)) || topo_err "node $name: lan $lan lies in the main AP's DHCP pool"
    [ -z "${TOPO_LAN_TAKEN[${lan%/*}]:-}" ] || topo_err "node $name: lan $lan is taken by ${TOPO_LAN_TAKEN[${lan%/*}]}"
    TOPO_LAN_TAKEN[${lan%/*}]=$name
    TOPO_NODE_LAN[$name]=$lan
    TOPO_NODE_POOL[$name]=-
    TOPO_NODE_UPLINK[$name]=$uplink
    TOPO_NODE_LEVEL[$name]=$((TOPO_NODE_LEVEL[$parent] >= 1 ? 2 : 1))
}

# The RE's own end of its uplink, named as its platform names it.
uplink_ifname() { # <parent port type>
    if [ "$1" = radio ]; then echo ath15; else echo eth4; fi
}

topo_port() {
    local node=${1:-} ifn=${2:-} kv k v type band net p
    [ -n "${TOPO_NODE_KIND[$node]:-}" ] || topo_err "port of unknown node '$node' (declare the node first)"
    valid_ifname "$ifn" || topo_err "bad interface name '$ifn'"
    [ "$ifn" != br-lan ] || topo_err "br-lan is the bridge, not a port"
    if [ "${TOPO_NODE_KIND[$node]}" = re ]; then
        local up=${TOPO_NODE_UPLINK[$node]} upt
        upt=$(topo_port_type "${up%%:*}" "${up#*:}")
        [ "$ifn" != "$(uplink_ifname "$upt")" ] || topo_err "port $ifn of $node is its uplink"
    fi
    for p in "${TOPO_PORTS[@]}"; do
        [ "${p%% *}" != "$node" ] || [ "$(cut -d' ' -f2 <<<"$p")" != "$ifn" ] || topo_err "port $ifn given twice"
    done
    read -r type band net <<<"$(port_defaults "$ifn")"
    shift 2
    for kv in "$@"; do
        k=${kv%%=*} v=${kv#*=}
        [[ $kv == *=* ]] || {
            # a bare word names the type, the common case in topology files
            k=type v=$kv
        }
        case $k in
        type) [[ $v =~ ^(wired|switch|radio)$ ]] || topo_err "port type '$v' (wired, switch or radio)" && type=$v ;;
        band) [[ $v =~ ^band(2_4|5|6)$ ]] || topo_err "band '$v' (band2_4, band5 or band6)" && band=$v ;;
        network) [[ $v =~ ^(main|guest|iot|backhaul)$ ]] || topo_err "network '$v' (main, guest, iot or backhaul)" && net=$v ;;
        *) topo_err "unknown port key '$k'" ;;
        esac
    done
    if [ "$type" = radio ] && [ "$band" = - ]; then
        topo_err "radio port $ifn needs band="
    fi
    if [ "$type" != radio ]; then
        band=-
        # the backhaul is a radio link between mesh nodes; a cable to one is a plain port
        [ "$net" != backhaul ] || topo_err "port $ifn: only a radio port can be a backhaul"
    fi
    TOPO_PORTS+=("$node $ifn $type $band $net")
}

# A client statement: <name> <node>:<port> [key=value...]. Fills CLIENT_* or sets CLIENT_ERR.
#   mac=aa:bb:..        default: derived from the name
#   hostname=NAME|none  host name sent in DHCP (default: the client name); none sends no name
#   lease=plain|quoted  line form in the lease file (default plain; a client without a name
#                       is always written quoted, the only form that can hold an empty name)
#   type=0..7           client-type digit of the quoted form (default 0)
#   respond=LIST        name protocols answered: netbios, mdns (the project's responders),
#                       nmbd, avahi (the Debian daemons), mdns-claim (a foreign host: mDNS
#                       answers with its name for every address asked about), none (default)
#   respond-name=NAME   the name they answer with (default: the host name, else the client name);
#                       hex:BYTES gives the name's bytes (a code page, invalid UTF-8) for the
#                       project's responders only
#   signal=N            signal figure handed to the radio stand-in for wireless clients (default 40)
#   ip=a.b.c.d          address reserved for the client in the DHCP server (default: from the pool)
#   dhcp=yes|no         no: the client takes no lease at all (default yes)
#   mesh=yes|no         yes: the device is another mesh node, listed by the node's "sync" object
#                       (default no)
#   service=mqtt|none   mqtt: the device is the home's automation box running a real MQTT broker
#                       (mosquitto, port 1883 on its address), and the main AP's lanroster_mqtt
#                       is pointed at it (default none)
#   ipv6=quiet|talk|ADDRESS
#                       every client has a link-local address and one from the prefix the main
#                       AP announces; quiet: it sends nothing else over IPv6, so no node's
#                       neighbour table holds it; talk: it pings its node and the main AP when
#                       it comes up or moves, so their tables hold its addresses; ADDRESS: a
#                       static address in the LAN's prefix instead of the announced one, and it
#                       talks (default: the main AP's ipv6=, else quiet)
client_parse() {
    CLIENT_ERR=
    CLIENT_NAME=${1:-} CLIENT_AT=${2:-}
    CLIENT_MAC= CLIENT_HOSTNAME= CLIENT_LEASE=plain CLIENT_TYPE=0 CLIENT_RESPOND=none
    CLIENT_RESPOND_NAME= CLIENT_SIGNAL=40 CLIENT_IP= CLIENT_DHCP=yes CLIENT_MESH=no CLIENT_SERVICE=none CLIENT_IPV6=${CLIENT_IPV6_DEFAULT:-$TOPO_IPV6}
    local kv k v r
    valid_name "$CLIENT_NAME" || {
        CLIENT_ERR="bad client name '$CLIENT_NAME' (lower-case letters, digits, '-'; 20 at most)"
        return 1
    }
    [[ $CLIENT_AT =~ ^([a-z0-9-]+):([a-z0-9]+)$ ]] || {
        CLIENT_ERR="client $CLIENT_NAME: expected <node>:<port>, got '$CLIENT_AT'"
        return 1
    }
    CLIENT_HOSTNAME=$CLIENT_NAME
    shift 2
    for kv in "$@"; do
        [[ $kv == *=* ]] || {
            CLIENT_ERR="client $CLIENT_NAME: expected key=value, got '$kv'"
            return 1
        }
        k=${kv%%=*} v=${kv#*=}
        case $k in
        mac)
            v=${v,,}
            valid_mac "$v" || CLIENT_ERR="bad mac '$v'"
            (( (16#${v:0:2} & 1) == 0 )) || CLIENT_ERR="mac '$v' is a group address"
            CLIENT_MAC=$v
            ;;
        hostname) [ "$v" = none ] || valid_hostname "$v" || CLIENT_ERR="bad hostname '$v'"
            CLIENT_HOSTNAME=$v ;;
        lease) [[ $v =~ ^(plain|quoted)$ ]] || CLIENT_ERR="lease '$v' (plain or quoted)"
            CLIENT_LEASE=$v ;;
        type) [[ $v =~ ^[0-7]$ ]] || CLIENT_ERR="type '$v' (0..7)"
            CLIENT_TYPE=$v ;;
        respond)
            for r in ${v//,/ }; do
                [[ $r =~ ^(netbios|mdns|mdns-claim|nmbd|avahi|none)$ ]] || CLIENT_ERR="respond '$r' (netbios, mdns, mdns-claim, nmbd, avahi, none)"
            done
            CLIENT_RESPOND=$v
            ;;
        respond-name)
            if [[ $v == hex:* ]]; then
                [[ ${v#hex:} =~ ^([0-9a-f]{2}){1,15}$ ]] && ! [[ ${v#hex:} =~ ^(..)*00 ]] ||
                    CLIENT_ERR="bad respond-name '$v' (hex: and 1 to 15 bytes as lower-case pairs, no zero byte)"
            else
                valid_hostname "$v" && ((${#v} <= 15)) || CLIENT_ERR="bad respond-name '$v' (15 characters at most)"
            fi
            CLIENT_RESPOND_NAME=$v ;;
        signal) [[ $v =~ ^-?[0-9]{1,3}$ ]] && ((v >= -128 && v <= 127)) || CLIENT_ERR="signal '$v' (-128..127)"
            CLIENT_SIGNAL=$v ;;
        ip) valid_ipv4 "$v" || CLIENT_ERR="bad ip '$v'"
            CLIENT_IP=$v ;;
        dhcp) [[ $v =~ ^(yes|no)$ ]] || CLIENT_ERR="dhcp '$v' (yes or no)"
            CLIENT_DHCP=$v ;;
        mesh) [[ $v =~ ^(yes|no)$ ]] || CLIENT_ERR="mesh '$v' (yes or no)"
            CLIENT_MESH=$v ;;
        service) [[ $v =~ ^(mqtt|none)$ ]] || CLIENT_ERR="service '$v' (mqtt or none)"
            CLIENT_SERVICE=$v ;;
        ipv6)
            if [[ $v =~ ^(quiet|talk)$ ]]; then
                CLIENT_IPV6=$v
            elif ! CLIENT_IPV6=$(ipv6_static_in "$v" "${CLIENT_ULA:-$TOPO_ULA}"); then
                CLIENT_ERR="ipv6 '$v' (quiet, talk, or an address of the LAN's prefix ${CLIENT_ULA:-$TOPO_ULA})"
            fi
            ;;
        *) CLIENT_ERR="unknown client key '$k'" ;;
        esac
        if [ -n "$CLIENT_ERR" ]; then
            CLIENT_ERR="client $CLIENT_NAME: $CLIENT_ERR"
            return 1
        fi
    done
    [ -n "$CLIENT_MAC" ] || CLIENT_MAC=$(mac_for "$CLIENT_NAME" client)
    if [ -z "$CLIENT_RESPOND_NAME" ]; then
        if [ "$CLIENT_HOSTNAME" != none ]; then CLIENT_RESPOND_NAME=${CLIENT_HOSTNAME:0:15}; else CLIENT_RESPOND_NAME=${CLIENT_NAME:0:15}; fi
    fi
    if [[ $CLIENT_RESPOND_NAME == hex:* && ,$CLIENT_RESPOND, =~ ,(nmbd|avahi), ]]; then
        CLIENT_ERR="client $CLIENT_NAME: a hex: respond-name is for the project's responders (netbios, mdns, mdns-claim)"
        return 1
    fi
    return 0
}
