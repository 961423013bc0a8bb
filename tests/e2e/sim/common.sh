# shellcheck shell=bash
# The frame of the simulator's end-to-end runs, sourced by each of them after it has set
# LRS_PREFIX and LRS_STATE_DIR to a simulation of its own: root and namespace checks (exit 77
# without them), the counters and their checks, step names, sanitizer reports, and a 'sim down'
# at every exit. A run ends with 'finish'.

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root for network namespaces"
    exit 77
fi
if ! unshare -n true 2>/dev/null; then
    echo "skipped: network namespaces are not available here"
    exit 77
fi
# A run's names are fixed, so that it cleans up after one that was killed; another
# checkout's run of the same test (a second build tree, a second test run) waits for this one
# to end. The lock goes with the process, however it ends.
exec 9>"$LRS_STATE_DIR.lock"
if ! flock -w 200 9; then
    echo "FAIL: another run of this test kept $LRS_STATE_DIR.lock for 200 s"
    exit 1
fi

src=${LR_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}
export LR_BUILD_DIR=${LR_BUILD_DIR:-$src/build/debug}
export SIM_QUIET=1
build=$LR_BUILD_DIR
prefix=$LRS_PREFIX
state=$LRS_STATE_DIR
query=$build/sim/responders/lrs-namequery
root=$state/nodes/main/root
ns=${prefix}n-main

sim() { "$src/sim/sim" "$@"; }
tmp=$(mktemp -d)
# The node's services and the clients' responders log into the state folder, which 'down'
# removes: a sanitizer build's reports are sent here instead, to be shown and counted.
san=$tmp/sanitizer
mkdir "$san"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$san/asan:log_exe_name=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$san/ubsan:log_exe_name=1"
sanitizer_reports() {
    local f
    for f in "$san"/*; do
        [ -f "$f" ] || continue
        echo "---- ${f##*/}"
        cat "$f"
    done
}

# set -e ends the run at the first unexpected failure: say where, and what the sanitizers saw.
step=start finished=0 err_at=
set -E
trap '[ "$BASH_SUBSHELL" -ne 0 ] || err_at="line $LINENO: $BASH_COMMAND"' ERR
# One "ubus listen" on the main AP in the background, its output in a file; ended at exit too.
listener=
start_listener() { # <event pattern> <file>
    in_node ubus listen "$1" >"$2" 2>&1 &
    listener=$!
}
stop_listener() {
    [ -z "$listener" ] || kill "$listener" 2>/dev/null || true
    listener=
}
on_exit() {
    local rc=$?
    set +e
    stop_listener
    sim down >/dev/null 2>&1
    if [ "$finished" != 1 ]; then
        echo "FAIL: stopped early in step '$step' (exit $rc)${err_at:+ at $err_at}"
        sanitizer_reports | sed 's/^/    /'
    fi
    rm -rf "$tmp"
}
trap on_exit EXIT

passes=0 fails=0 skips=0
ok() { # <what> <cmd...>
    local what=$1
    shift
    if "$@" >"$tmp/out" 2>&1; then
        passes=$((passes + 1))
    else
        fails=$((fails + 1))
        echo "FAIL: $what"
        sed 's/^/    /' "$tmp/out" | head -20
    fi
}
eq() { # <what> <expected> <actual>
    if [ "$2" = "$3" ]; then
        passes=$((passes + 1))
    else
        fails=$((fails + 1))
        printf 'FAIL: %s\n    expected: %s\n    actual:   %s\n' "$1" "$2" "$3"
    fi
}
skip() {
    skips=$((skips + 1))
    echo "skip: $*"
}
since() { # <start from 'date +%s%N'>: seconds since then, to a tenth
    local d=$((($(date +%s%N) - $1) / 100000000))
    printf '%d.%d' $((d / 10)) $((d % 10))
}
phase_start=$(date +%s%N)
phase() {
    printf '== %s (previous step %s s)\n' "$1" "$(since "$phase_start")"
    phase_start=$(date +%s%N)
    step=$1
}
t0=$(date +%s%N)

# The programs the run needs; a missing one ends it at once.
need_built() { # <file...>
    local f
    for f in "$@"; do
        [ -x "$f" ] || {
            echo "FAIL: $f not built"
            exit 1
        }
    done
}

# The sanitizer reports of every program the run started count as one check; then the totals.
finish() {
    local reports
    phase "sanitizer reports of every program the run started"
    reports=$(sanitizer_reports)
    if [ -z "$reports" ]; then
        passes=$((passes + 1))
    else
        fails=$((fails + 1))
        echo "FAIL: sanitizer reports"
        printf '%s\n' "$reports" | sed 's/^/    /'
    fi
    finished=1
    printf '== total %s s\n' "$(since "$t0")"
    echo "$passes passed, $fails failed, $skips skipped"
    [ "$fails" -eq 0 ]
}

# Independent of the simulator's own bookkeeping: what is left of a simulation.
leftovers() {
    local f
    for f in /run/netns/"$prefix"*; do [ -e "$f" ] && echo "namespace ${f##*/}"; done
    grep -lzxF "LRS_SIM=$state" /proc/[0-9]*/environ 2>/dev/null | sed 's/^/process /' || true
    awk -v s="$state" -v n="/run/netns/$prefix" 'index($2, s) == 1 || index($2, n) == 1 { print "mount " $2 }' /proc/self/mounts
    ip -o link show | awk -F': ' -v p="$prefix" 'index($2, p) == 1 { print "link " $2 }'
    [ ! -e "$state" ] || echo "folder $state"
}
# Each "<topology text>|<part of the message>" must be refused by 'up' with that message,
# before anything is made. A case is named by its last line.
refused_topologies() {
    local c what
    for c in "$@"; do
        printf '%s\n' "${c%|*}" >"$tmp/bad.topo"
        what=$(tail -n1 <<<"${c%|*}")
        if sim up "$tmp/bad.topo" >"$tmp/err" 2>&1; then
            eq "refused: $what" refused accepted
            sim down >/dev/null 2>&1
        else
            ok "message for '$what' says '${c##*|}'" grep -q -- "${c##*|}" "$tmp/err"
        fi
        ok "nothing made for '$what'" nothing_left
    done
}
# 'up' killed once the namespace shows up, then 'down': it must leave nothing either.
down_after_killed_up() { # <topology> <namespace that shows the up under way> <what it shows>
    local upid
    sim up "$1" >/dev/null 2>&1 &
    upid=$!
    ok "the interrupted up had $3" wait_for_netns "$2"
    kill -KILL "$upid" 2>/dev/null || true
    wait "$upid" 2>/dev/null || true
    ok "down after the crash" sim down
    ok "nothing left after the crash and down" nothing_left
}
wait_for_netns() { for _ in $(seq 1 200); do [ -e "/run/netns/$1" ] && return 0; sleep 0.05; done; return 1; }
nothing_left() { [ -z "$(leftovers)" ] || { leftovers; return 1; }; }

in_node() { ip netns exec "$ns" env LANROSTER_ROOT="$root" PATH="$root/usr/bin:$root/usr/sbin:$PATH" "$@"; }
conf() { sed -n "s/^$2=//p" "$state/clients/$1/conf"; }
dash_mac() { local m=${1^^}; printf '%s\n' "${m//:/-}"; }
client_addr() { ip -n "${prefix}c-$1" -4 -o addr show | awk '$2 != "lo" { sub(/\/.*/, "", $4); print $4 }'; }
# The kernel keeps one neighbour table for the whole machine: with many simulations side by
# side (a full test run, a benchmark) it takes entries out of every namespace, the oldest or
# long-unused first (its garbage collection past gc_thresh1 and gc_thresh2, machine-wide).  A
# run whose checks hang on what the main AP's table holds of a quiet client pins those entries,
# as they would stay on a router that has its table to itself.
pin_neigh() { # <-4|-6> <client>...: the main AP's br-lan entries of the clients' addresses
    local family=$1 c mac
    shift
    for c in "$@"; do
        mac=$(conf "$c" mac)
        ip -n "${prefix}c-$c" "$family" -o addr show | awk '$2 != "lo" { sub(/\/.*/, "", $4); print $4 }' |
            while read -r a; do
                ip -n "$ns" "$family" neigh replace "$a" lladdr "$mac" dev br-lan nud permanent || return 1
            done || return 1
    done
}
fdb_port() { # <mac> [node]: the port the node's br-lan (default the main AP's) learned the MAC on
    local in=$ns
    [ -z "${2:-}" ] || in=${prefix}n-$2
    bridge -n "$in" fdb show br br-lan | awk -v m="$1" '$1 == m && !/permanent/ { print $3 }'
}

ask() { # <tries> <query tool args...>: the name the roster daemon would learn, or nothing
    local tries=$1 i
    shift
    for ((i = 0; i < tries; i++)); do
        in_node "$query" "$@" --wait 500 && return 0
    done
    return 0
}

# Waiting on files and commands, for the runs that watch a daemon work.
count() { # <fixed text> <file>: lines holding the text (0 for a missing file)
    local n
    n=$(grep -cF -- "$1" "$2" 2>/dev/null || true)
    echo "${n:-0}"
}
wait_for() { # <tenths> <command...>: polls the command, at most <tenths> times 0.1 s
    local n=$1
    shift
    until "$@" >/dev/null 2>&1; do
        n=$((n - 1))
        [ "$n" -gt 0 ] || return 1
        sleep 0.1
    done
}
more_than() { [ "$(count "$2" "$3")" -gt "$1" ]; } # <n> <text> <file>
at_least() { [ "$(count "$2" "$3")" -ge "$1" ]; }  # <n> <text> <file>
wait_daemon() { wait_for 100 in_node ubus list lanroster; } # the main AP's daemon is published
# Ends the main AP's daemon and waits until its supervisor has started it again and it is
# published.
restart_daemon() {
    local old p
    old=$(cat "$root/var/run/sim/lanroster.child.pid")
    kill "$old"
    restarted() {
        p=$(cat "$root/var/run/sim/lanroster.child.pid" 2>/dev/null) && [ "$p" != "$old" ] && kill -0 "$p"
    }
    wait_for 100 restarted && wait_daemon
}
# One check cycle on demand on a node (default the main AP; its daemon at debug level).  Returns
# once a cycle that started after the call has ended: the start is its first log line, and the
# daemon answers the next call only between cycles.  (The periodic cycle may be the one that
# ran; either saw everything done before the call.)
start_line='dbg: [check_client_info] Start check updated client info.'
cycle() {
    local node=${1:-main} n console
    console=$state/nodes/$node/root/dev/console
    n=$(count "$start_line" "$console")
    sim exec "$node" ubus call lanroster trigger_check >/dev/null
    wait_for 200 more_than "$n" "$start_line" "$console"
    sim exec "$node" ubus -t 60 call lanroster get_ARP >/dev/null
}

# The client view's events that "start_listener lanroster.client $tmp/events" wrote: those after
# line <n> as "<action> <MAC> <node>" each; seen counts the lines.
events_after() {
    tail -n +$(($1 + 1)) "$tmp/events" | python3 -c 'import json, sys
for line in sys.stdin:
    e = json.loads(line)["lanroster.client"]
    print(e["action"], e["client"]["mac"], e["client"]["node"])'
}
seen() { wc -l <"$tmp/events"; }
