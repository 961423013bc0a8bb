# Shared constants and helpers of the simulator's network half; sourced by sim/sim.
# Everything the simulator makes carries the prefix "lrs-" (namespaces) or lives under
# $SIM_STATE, so that 'down' can find it again after a crash.

# LRS_PREFIX and LRS_STATE_DIR let a test run its own simulation beside a developer's.
SIM_PREFIX=${LRS_PREFIX:-lrs-}
SIM_STATE=${LRS_STATE_DIR:-/run/lanroster-sim}
if ! [[ $SIM_PREFIX =~ ^[a-z][a-z0-9]{1,5}-$ ]]; then
    printf 'sim: error: LRS_PREFIX must be 2-6 letters or digits and a dash, like lrs-\n' >&2
    exit 1
fi
if ! [[ $SIM_STATE =~ ^/run/[A-Za-z0-9._-]+$ ]]; then
    printf 'sim: error: LRS_STATE_DIR must be a folder right under /run\n' >&2
    exit 1
fi
SIM_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SIM_REPO=$(cd "$SIM_DIR/.." && pwd)
SIM_BUILD=${LR_BUILD_DIR:-$SIM_REPO/build/debug}
# The build folder is handed to programs that run elsewhere: make it absolute.
[ ! -d "$SIM_BUILD" ] || SIM_BUILD=$(cd "$SIM_BUILD" && pwd)
SIM_STANDINS=$SIM_DIR/standins

log() { printf 'sim: %s\n' "$*" >&2; }
note() { [ -n "${SIM_QUIET:-}" ] || printf 'sim: %s\n' "$*" >&2; }
SIM_SAID=0
die() {
    printf 'sim: error: %s\n' "$*" >&2
    SIM_SAID=1
    exit 1
}

# Names end up in namespace names, interface names and paths: keep them to a plain alphabet.
valid_name() { [[ $1 =~ ^[a-z0-9][a-z0-9-]{0,19}$ ]]; }
valid_ifname() { [[ $1 =~ ^[a-z][a-z0-9]{1,9}$ ]]; }
valid_mac() { [[ $1 =~ ^[0-9a-f]{2}(:[0-9a-f]{2}){5}$ ]]; }
valid_hostname() { [[ $1 =~ ^[A-Za-z0-9][A-Za-z0-9._-]{0,30}$ ]]; }
valid_ipv4() {
    local IFS=. a
    [[ $1 =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || return 1
    for a in $1; do
        ((10#$a <= 255)) || return 1
    done
}

# IPv6 text as the eight groups of four hex digits, for comparing prefixes; fails on anything
# else (no embedded IPv4, no zone).
ipv6_expand() { # <address>
    local a=${1,,} head tail g n=0 out= IFS=:
    local -a h=() t=()
    [[ $a =~ ^[0-9a-f:]{2,39}$ ]] && ! [[ $a =~ (^:[^:]|[^:]:$|:::) ]] || return 1
    if [[ $a == *::* ]]; then
        head=${a%%::*} tail=${a#*::}
        [[ $tail != *::* ]] || return 1
    else
        head=$a tail=
    fi
    [ -z "$head" ] || read -r -a h <<<"$head"
    [ -z "$tail" ] || read -r -a t <<<"$tail"
    if [[ $a == *::* ]]; then
        n=$((8 - ${#h[@]} - ${#t[@]}))
        ((n >= 1)) || return 1
    else
        ((${#h[@]} == 8)) || return 1
    fi
    for g in "${h[@]}"; do
        [[ $g =~ ^[0-9a-f]{1,4}$ ]] || return 1
        out+=$(printf '%04x:' $((16#$g)))
    done
    for ((; n > 0; n--)); do out+=0000:; done
    for g in "${t[@]}"; do
        [[ $g =~ ^[0-9a-f]{1,4}$ ]] || return 1
        out+=$(printf '%04x:' $((16#$g)))
    done
    printf '%s\n' "${out%:}"
}
# A unique local /64 written with its trailing "::" (fd4c:5253:1::/64), the LAN's own prefix.
valid_ula() { [[ $1 =~ ^fd[0-9a-f]{2}(:[0-9a-f]{1,4}){0,3}::/64$ ]]; }
# A static client address: inside the /64, not its all-zero interface part (the routers'
# anycast address). Prints it in lower case.
ipv6_static_in() { # <address> <prefix>::/64
    local a p
    a=$(ipv6_expand "$1") && p=$(ipv6_expand "${2%/64}") || return 1
    [ "${a:0:19}" = "${p:0:19}" ] && [ "${a:20}" != 0000:0000:0000:0000 ] || return 1
    printf '%s\n' "${1,,}"
}

# Key=value files: read by matching, never sourced, so a value can hold anything but a newline.
kv_get() { # <file> <key> [default]
    local line
    if [ -f "$1" ]; then
        while IFS= read -r line; do
            if [ "${line%%=*}" = "$2" ] && [[ $line == *=* ]]; then
                printf '%s\n' "${line#*=}"
                return 0
            fi
        done <"$1"
    fi
    [ $# -ge 3 ] || return 1
    printf '%s\n' "$3"
}

kv_set() { # <file> <key> <value>
    local tmp line
    tmp=$(mktemp "$1.XXXXXX")
    if [ -f "$1" ]; then
        while IFS= read -r line; do
            [ "${line%%=*}" = "$2" ] || printf '%s\n' "$line"
        done <"$1" >"$tmp"
    fi
    printf '%s=%s\n' "$2" "$3" >>"$tmp"
    mv -f "$tmp" "$1"
}

ns_node() { printf '%sn-%s' "$SIM_PREFIX" "$1"; }
ns_seg() { printf '%ss-%s-%s' "$SIM_PREFIX" "$1" "$2"; }
ns_park() { printf '%sp-%s' "$SIM_PREFIX" "$1"; }
ns_client() { printf '%sc-%s' "$SIM_PREFIX" "$1"; }

ns_exists() { [ -e "/run/netns/$1" ]; }
nsx() { # <ns> <cmd...>: run a command inside a namespace
    local ns=$1
    shift
    ip netns exec "$ns" "$@"
}

node_dir() { printf '%s/nodes/%s' "$SIM_STATE" "$1"; }
node_root() { printf '%s/nodes/%s/root' "$SIM_STATE" "$1"; }
client_dir() { printf '%s/clients/%s' "$SIM_STATE" "$1"; }

# A stable, locally administered unicast MAC for a name, so reruns give the same leases.
mac_for() { # <name> <salt>
    local h
    h=$(printf '%s/%s' "$2" "$1" | md5sum | cut -c1-10)
    printf '02:%s:%s:%s:%s:%s\n' "${h:0:2}" "${h:2:2}" "${h:4:2}" "${h:6:2}" "${h:8:2}"
}

# Processes are started detached, with their pid in a file; 'down' ends exactly those.
start_bg() { # <pidfile> <logfile> <ns> <cmd...>
    local pidfile=$1 logf=$2 ns=$3
    shift 3
    # 7 is the simulator's lock: a daemon must not keep holding it
    setsid ip netns exec "$ns" "$@" </dev/null >>"$logf" 2>&1 7<&- &
    printf '%s\n' "$!" >"$pidfile"
}

# A zombie counts as gone: our daemons are reaped by whoever adopted them, maybe late.
pid_alive() {
    local st
    [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
    st=$(cat "/proc/$1/stat" 2>/dev/null || true)
    st=${st##*) } # the state follows the command name, which may hold anything
    [ -n "$st" ] && [ "${st:0:1}" != Z ]
}

stop_pidfile() { # <pidfile> [signal]: ends the process and waits a little for it
    local pid i
    [ -f "$1" ] || return 0
    pid=$(cat "$1" 2>/dev/null || true)
    if [[ $pid =~ ^[0-9]+$ ]] && pid_alive "$pid"; then
        kill "-${2:-TERM}" "$pid" 2>/dev/null || true
        for ((i = 0; i < 30; i++)); do
            pid_alive "$pid" || break
            sleep 0.1
        done
        pid_alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$1"
}

wait_for() { # <tries of 0.1 s> <cmd...>: polls until the command succeeds
    local n=$1 i
    shift
    for ((i = 0; i < n; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

need_root() { [ "$(id -u)" -eq 0 ] || die "run as root (the simulator makes network namespaces)"; }

need_tool() {
    command -v "$1" >/dev/null 2>&1 || die "$1 not found: run 'bash scripts/deps.sh' (package $2)"
}
