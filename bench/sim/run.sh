#!/usr/bin/env bash
# The daemon on the simulator at scale: sim/topologies/large.topo (the main AP with 200 clients)
# comes up, the daemon's "get_myself" and "get" lists name every client, and its own CPU per
# check cycle (children excluded) is taken from the kernel's run-time count of the process over
# ten triggered cycles and the periodic ones in between.  Then the daemon's memory from /proc:
# resident, anonymous and private (smaps_rollup), and how much of the resident is the host's
# shared libraries.  Under BENCH_QUICK only the memory of the main AP of sim/topologies/main.topo
# (8 clients) is taken, after a few cycles: a few seconds.  A prefix and state folder of its own
# (lrp-, /run/lanroster-sim-perf) keep it apart from any other simulation.  Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export LR_BUILD_DIR=${BENCH_BUILD_DIR:-$top/build/bench}
export LRS_PREFIX=${LRS_PREFIX:-lrp-} LRS_STATE_DIR=${LRS_STATE_DIR:-/run/lanroster-sim-perf}
export SIM_QUIET=1
if [ "$(id -u)" -ne 0 ]; then
  echo "bench sim: skipped, needs root"
  exit 0
fi
quick=0
[ "${BENCH_QUICK:-0}" = 0 ] || quick=1
topo=large
[ "$quick" = 1 ] && topo=main
sim=$top/sim/sim
clients=$(grep -c '^client ' "$top/sim/topologies/$topo.topo")
trap '"$sim" down >/dev/null 2>&1 || true' EXIT
"$sim" down >/dev/null 2>&1 || true

t0=$(date +%s%N)
"$sim" up "$topo"
t1=$(date +%s%N)
up_ms=$(((t1 - t0) / 1000000))
for _ in $(seq 1 300); do
  "$sim" exec main ubus list lanroster >/dev/null 2>&1 && break
  sleep 0.1
done

listed() { # <method> [body]: the clients the daemon's list names
  "$sim" exec main ubus -t 60 call lanroster "$@" 2>/dev/null | grep -c '"mac"' || true
}
# The first cycles learn what the leases and the radios already know.
for _ in $(seq 1 30); do
  [ "$(listed get_myself)" -ge "$clients" ] && break
  "$sim" exec main ubus call lanroster trigger_check >/dev/null 2>&1 || true
  sleep 1
done
n_myself=$(listed get_myself)
n_get=$(listed get '{"request_type":0}')

pid=
for p in $(pgrep -x lanroster); do
  tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "LRS_SIM=$LRS_STATE_DIR" && pid=$p
done
if [ -z "$pid" ]; then
  echo "bench sim: the main AP's daemon was not found" >&2
  exit 1
fi

# The main AP's daemon as it stands between cycles, from /proc: resident, anonymous and private
# (its own pages: anonymous, and the pages of its mappings no other process shares), and the
# part of the resident that is pages of the host's shared libraries (file mappings under /lib
# or /usr/lib), with glibc's libc and libstdc++ named: a router's musl libc is smaller, and the
# firmware program carries its C++ run-time inside (here the preloaded driver stand-in maps
# libstdc++ into the daemon even then).
memory_figures() {
  local rollup=/proc/$pid/smaps_rollup rss anon private libs musl_kib=
  mem() { awk -v k="$1:" '$1 == k {print $2}' "$rollup"; }
  rss=$(mem Rss)
  anon=$(mem Anonymous)
  private=$(($(mem Private_Clean) + $(mem Private_Dirty)))
  # glibc comes as libc, libm, libdl and the loader; musl has them all in its one libc.so.
  libs=$(awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6}
              /^Rss:/ && name ~ /^\/(usr\/)?lib/ {
                all += $2
                if (name ~ /\/libc\.so/) libc += $2
                if (name ~ /\/(libc|libm|libdl|ld-linux[^\/]*)\.so/) glibc += $2
                if (name ~ /\/libstdc\+\+\.so/) cxx += $2 }
              END {printf "%d %d %d %d", all, libc, cxx, glibc}' "/proc/$pid/smaps")
  set -- $libs
  for f in /lib/*-linux-musl/libc.so /usr/lib/*-linux-musl/libc.so /usr/lib/musl/lib/libc.so; do
    [ -f "$f" ] && { musl_kib=$((($(stat -Lc %s "$f") + 1023) / 1024)); break; }
  done
  echo "$topo.topo: the main AP's daemon with $n_myself clients: rss $rss KiB, anonymous $anon KiB," \
    "private $private KiB; host shared libraries $1 KiB of the rss (libc $2, libstdc++ $3; glibc's libc, libm, libdl and loader $4)"
  echo "FIGURE|simulator $topo.topo: main AP daemon resident ($n_myself clients)|$rss KiB|-|<= 3072 KiB"
  echo "FIGURE|simulator $topo.topo: main AP daemon anonymous / private|$anon / $private KiB|-|(printed)"
  echo "NOTE|simulator $topo.topo memory|of the resident, $1 KiB are the host's shared libraries (glibc's libc $2 KiB, libstdc++ $3 KiB); without them $((rss - $1)) KiB"
  # The router's C library is musl: the most it can add is its whole file, resident.
  [ -z "$musl_kib" ] ||
    echo "FIGURE|simulator $topo.topo: main AP daemon resident with musl's libc.so ($musl_kib KiB, all of it counted) for glibc's $4 KiB|$((rss - $4 + musl_kib)) KiB|-|<= 3072 KiB"
}

if [ "$quick" = 1 ]; then
  for _ in 1 2 3; do "$sim" exec main ubus call lanroster trigger_check >/dev/null; done
  memory_figures
  exit 0
fi
ran() { awk '{ print $1 }' "/proc/$pid/schedstat"; }
triggers=10
c0=$(ran)
s0=$(date +%s%N)
for _ in $(seq 1 "$triggers"); do
  "$sim" exec main ubus call lanroster trigger_check >/dev/null
  sleep 1
done
c1=$(ran)
s1=$(date +%s%N)
cycles=$((triggers + (s1 - s0) / 15000000000)) # the 15 s period's own cycles in the window
per_us=$(((c1 - c0) / cycles / 1000))

echo "large.topo: $clients clients up in $up_ms ms; get_myself lists $n_myself, get lists $n_get"
printf 'FIGURE|simulator large.topo: up|%d.%03d s|-|< 60 s\n' $((up_ms / 1000)) $((up_ms % 1000))
echo "FIGURE|simulator large.topo: clients listed by get_myself / get|$n_myself / $n_get|-|$clients / $clients"
printf 'FIGURE|simulator large.topo: daemon CPU per check cycle|%d.%03d ms|-|(printed)\n' \
  $((per_us / 1000)) $((per_us % 1000))
echo "NOTE|simulator large.topo|$cycles cycles ($triggers triggered) in $(((s1 - s0) / 1000000)) ms, the trigger calls' own cost included"
memory_figures
[ "$n_myself" -ge "$clients" ] && [ "$n_get" -ge "$clients" ]
