# Teardown and leftover checks. 'down' must work from any state, including a crash halfway
# through 'up': it finds our things by their marks (the "lrs-" prefix, the state folder and
# the LRS_SIM variable in the environment of every process we start), not by what a state
# file says.

marked_pids() { # pids of processes started by this simulator (LRS_SIM=<state> in their env)
    local f pid
    for f in $(grep -lzxF "LRS_SIM=$SIM_STATE" /proc/[0-9]*/environ 2>/dev/null || true); do
        pid=${f#/proc/}
        pid=${pid%/environ}
        [ "$pid" != $$ ] && [ "$pid" != "$BASHPID" ] && printf '%s\n' "$pid"
    done
    return 0
}

our_netns() { # namespace names with our prefix
    local f
    for f in /run/netns/"$SIM_PREFIX"*; do
        [ -e "$f" ] && printf '%s\n' "${f##*/}"
    done
    return 0
}

our_mounts() { # mount points inside our state folder or on our namespace files
    awk -v s="$SIM_STATE" -v n="/run/netns/$SIM_PREFIX" \
        'index($2, s) == 1 || index($2, n) == 1 { print $2 }' /proc/self/mounts
}

our_host_links() { # links in this namespace that carry our prefix (a crash between steps)
    ip -o link show 2>/dev/null | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }' | grep "^$SIM_PREFIX" || true
}

teardown_all() {
    local nd f ns pids i m l
    for nd in "$SIM_STATE"/nodes/*/; do
        [ -d "$nd" ] || continue
        services_down "$(basename "$nd")" || true
    done
    for f in "$SIM_STATE"/clients/*/run/*.pid "$SIM_STATE"/nodes/*/run/*.pid; do
        [ -f "$f" ] && stop_pidfile "$f"
    done
    pids=$(marked_pids)
    if [ -n "$pids" ]; then
        kill -TERM $pids 2>/dev/null || true
        for ((i = 0; i < 30; i++)); do
            pids=$(marked_pids)
            [ -n "$pids" ] || break
            sleep 0.1
        done
        [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    fi
    for ns in $(our_netns); do
        ns_kill_all "$ns"
        ip netns del "$ns" 2>/dev/null || true
    done
    for l in $(our_host_links); do
        ip link del "$l" 2>/dev/null || true
    done
    for m in $(our_mounts | sort -r); do
        umount -l "$m" 2>/dev/null || true
    done
    for ns in $(our_netns); do # a namespace file whose mount is gone is a plain file
        rm -f "/run/netns/$ns"
    done
    rm -rf "$SIM_STATE"
    if leftovers_report >&2; then
        note "down: nothing left"
    else
        die "down: the leftovers above remain"
    fi
}

leftovers_report() { # prints what is left; success when nothing is
    local left=0 x
    for x in $(our_netns); do
        echo "left: namespace $x"
        left=1
    done
    for x in $(marked_pids); do
        echo "left: process $x ($(tr '\0' ' ' <"/proc/$x/cmdline" 2>/dev/null | cut -c1-80))"
        left=1
    done
    for x in $(our_mounts); do
        echo "left: mount $x"
        left=1
    done
    for x in $(our_host_links); do
        echo "left: link $x"
        left=1
    done
    if [ -e "$SIM_STATE" ]; then
        echo "left: folder $SIM_STATE"
        left=1
    fi
    return $left
}

# Installing samba or avahi-daemon may start their system services on the host (where
# policy-rc.d does not forbid it). None of them belongs on the host for the simulator: ours
# run inside client namespaces with private configuration. Stop and disable the host's.
host_services_check() {
    local svc pid pnet hostnet
    # The simulator runs on the host's own network; pid 1 may be out of sight in a sandbox, and
    # an empty name would match every process that has just ended.
    hostnet=$(readlink /proc/self/ns/net 2>/dev/null || true)
    [ -n "$hostnet" ] || return 0
    for svc in nmbd smbd samba-ad-dc avahi-daemon; do
        for pid in $(pgrep -x "$svc" 2>/dev/null || true); do
            pnet=$(readlink "/proc/$pid/ns/net" 2>/dev/null) || continue
            [ "$pnet" = "$hostnet" ] || continue
            tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -q '^LRS_SIM=' && continue
            log "host service $svc is running (pid $pid): stopping and disabling it"
            if [ -d /run/systemd/system ]; then
                systemctl disable --now "$svc" >/dev/null 2>&1 || true
                [ "$svc" != avahi-daemon ] || systemctl disable --now avahi-daemon.socket >/dev/null 2>&1 || true
            else
                invoke-rc.d "$svc" stop >/dev/null 2>&1 || service "$svc" stop >/dev/null 2>&1 || true
                update-rc.d "$svc" disable >/dev/null 2>&1 || true
            fi
            break
        done
    done
}
