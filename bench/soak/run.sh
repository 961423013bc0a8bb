#!/usr/bin/env bash
# Memory figures: the in-process soak of the main AP (bench_soak: RSS, descriptors and heap at
# cycles 1, 1,000 and 10,000), then the lanroster binary itself in a temporary root inside a
# network namespace of its own, with the real broker and the netifd stand-in: its RSS after
# start-up beside the floor of its shared libraries (soak_floor), after 1,000 and 10,000 cycles
# asked for over the bus, where its resident pages are, and its peak heap under heaptrack.
# BENCH_QUICK=1 runs few cycles.  Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=${BENCH_BUILD_DIR:-$top/build/bench-soak}
# The program is linked as the router gets it (the C++ run-time inside);
# LR_BENCH_STATIC_RUNTIME=OFF measures it against the shared libstdc++ instead.
cmake -S "$top" -B "$dir" -G Ninja -DLR_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DLR_TESTS=OFF \
  -DLR_STATIC_RUNTIME="${LR_BENCH_STATIC_RUNTIME:-ON}" >/dev/null
cmake --build "$dir" -j "${LR_JOBS:-$(nproc)}" --target bench_soak soak_floor lanroster ubusd ubus uci netifd-standin >/dev/null
if [ "$(id -u)" -ne 0 ]; then
  echo "soak: skipped, needs root for network namespaces"
  exit 0
fi
# The driver request of the signal levels fails on these interfaces each cycle, as on a PC.
"$dir/bench/soak/bench_soak" "$@" 2>&1 | grep -v '^ioctl get error: '


first=1000 last=10000
[ "${BENCH_QUICK:-0}" = 1 ] && first=10 last=20
ns=lrsoak$$
root=$(mktemp -d "${TMPDIR:-/tmp}/lrsoak.XXXXXX")
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_all
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
ip netns add "$ns"
for cmd in "link set lo up" "link add br-lan type bridge" "link set br-lan up" \
  "addr add 10.1.0.1/16 dev br-lan"; do
  ip -n "$ns" $cmd
done
export LANROSTER_ROOT=$root
export PATH=$dir/tools/uci:$dir/tools/ubus:$PATH
in_ns=(ip netns exec "$ns")

# A fresh node: its files, the broker, the netifd stand-in, and the daemon (under the given
# wrapper, if any) once it has published its object.  Sets $daemon.
start_node() {
  rm -rf "${root:?}"/*
  mkdir -p "$root"/{dev,var/run,var/state,etc/config,tmp/lanroster,usr/sbin}
  : >"$root/dev/console"
  : >"$root/tmp/stalist"
  echo >"$root/tmp/lanroster_clients"
  printf 'exit 0\n' >"$root/usr/sbin/updateassoclist.sh"
  printf 'exit 0\n' >"$root/usr/sbin/updateneigh.sh"
  chmod 755 "$root"/usr/sbin/*.sh
  "${in_ns[@]}" "$dir/tools/ubusd/ubusd" 2>"$root/ubusd.err" &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$root/var/run/ubus.sock" ] && break; sleep 0.05; done
  "${in_ns[@]}" "$dir/sim/netifd/netifd-standin" 2>"$root/netifd.err" &
  pids+=($!)
  for _ in $(seq 100); do ubus list network.device >/dev/null 2>&1 && break; sleep 0.05; done
  "${in_ns[@]}" "$@" "$dir/src/lanroster" >"$root/daemon.out" 2>"$root/daemon.err" &
  daemon=$!
  pids=("$daemon" "${pids[@]}")
  for _ in $(seq 400); do ubus list lanroster >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "soak: the daemon did not publish its object" >&2
  cat "$root/daemon.err" >&2
  return 1
}
cycles() { # <n>: check cycles asked for over the bus, one after the other
  for _ in $(seq "$1"); do ubus call lanroster trigger_check >/dev/null; done
}
rss() { awk '/^VmRSS/ {print $2}' "/proc/$daemon/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$daemon/status"; }
fds() { ls "/proc/$daemon/fd" | wc -l; }
row() { printf 'lanroster binary %-22s rss %5s KiB  peak rss %5s KiB  fds %s\n' "$1" "$(rss)" "$(hwm)" "$(fds)"; }

start_node
row "after start-up:"
"$dir/bench/soak/soak_floor" >"$root/floor.out" &
floor=$!
for _ in $(seq 100); do [ -s "$root/floor.out" ] && break; sleep 0.02; done
printf 'floor: the same libraries, idle:         rss %5s KiB\n' \
  "$(awk '/^VmRSS/ {print $2}' "/proc/$floor/status")"
kill -TERM "$floor"
wait "$floor" || true
cycles "$first"
row "after $first cycles:"
cycles $((last - first))
row "after $last cycles:"
grep -E '^(Rss|Pss|Shared_Clean|Private_Clean|Private_Dirty):' "/proc/$daemon/smaps_rollup" |
  tr -s ' ' | sed 's/^/  smaps /'
# Where the resident pages are, by mapping (KiB): the binary, each library, heap, stack.
awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "" ? "[anon]" : $6)}
     /^Rss:/ {rss[name] += $2}
     /^Private_Dirty:/ {dirty[name] += $2}
     END {for (n in rss) if (rss[n] > 0) printf "  %6d KiB resident, %5d KiB private dirty  %s\n", rss[n], dirty[n], n}' \
  "/proc/$daemon/smaps" | sort -rn
stop_all

# The same program with 512 clients on its LAN: 512 neighbours of br-lan and their leases, each
# with a host name; the legacy list and the cycles take them all in.  Its memory from /proc:
# resident, anonymous, and private (anonymous and the private pages of its mappings).  Those
# clients reach the legacy list only: with "stations" the same 512 are also the stations of the
# node's radios (/tmp/stalist), so the check cycle's tables, the client view and the history
# hold all 512 as well, as on a main AP whose 512 clients are its own.
at_512() { # <what the figure adds> <"" or stations> <target>
  start_node
  {
    for i in $(seq 0 511); do
      printf 'neigh replace 10.1.%d.%d lladdr 02:00:00:00:%02x:%02x dev br-lan nud permanent\n' \
        $((i / 200 + 1)) $((i % 200 + 2)) $((i / 256)) $((i % 256))
    done
  } | ip -n "$ns" -batch -
  for i in $(seq 0 511); do
    printf '1700000000 02:00:00:00:%02x:%02x 10.1.%d.%d host-%03d *\n' \
      $((i / 256)) $((i % 256)) $((i / 200 + 1)) $((i % 200 + 2)) "$i"
  done >"$root/tmp/udhcpd_br-lan.leases"
  if [ "${2:-}" = stations ]; then
    for i in $(seq 0 511); do
      printf 'host 02:00:00:00:%02x:%02x\n' $((i / 256)) $((i % 256))
    done >"$root/tmp/stalist"
  fi
  listed=$(ubus -t 60 call lanroster get '{"request_type":0}' | grep -c '"mac"' || true)
  cycles "$first"
  ubus -t 60 call lanroster get '{"request_type":0}' >/dev/null
  ubus -t 60 call lanroster get_myself >/dev/null
  viewed=$(ubus -t 60 call lanroster.clients list | grep -c '"mac"' || true)
  mem() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$daemon/smaps_rollup"; }
  private=$(($(mem Private_Clean) + $(mem Private_Dirty)))
  echo "lanroster binary, 512 clients ($listed in get, $viewed in the client view), after" \
    "$first cycles: rss $(mem Rss) KiB, anonymous $(mem Anonymous) KiB, private $private KiB" \
    "(clean $(mem Private_Clean), dirty $(mem Private_Dirty)), peak rss $(hwm) KiB"
  printf 'FIGURE|memory: daemon at 512 clients%s, private (anonymous included)|%d KiB|-|%s\n' \
    "$1" "$private" "$3"
  printf 'FIGURE|memory: daemon at 512 clients%s, resident|%d KiB|-|(printed)\n' "$1" "$(mem Rss)"
  # Those figures come right after three large replies, whose buffer is kept for reuse until the
  # next cycle's end; between cycles on a quiet router it has gone back.
  cycles 1
  sleep 1
  private=$(($(mem Private_Clean) + $(mem Private_Dirty)))
  echo "  after the next cycle: rss $(mem Rss) KiB, anonymous $(mem Anonymous) KiB, private $private KiB"
  printf 'FIGURE|memory: daemon at 512 clients%s, private after the next cycle|%d KiB|-|%s\n' \
    "$1" "$private" "$3"
  # What those private pages are.  The program's own file is counted private while no other
  # process maps it (dirty, too, until a fresh link is written back), though nothing writes to
  # its text; on the router the companions run from the same file and share it.
  awk -v prog="$dir/src/lanroster" '
    /^[0-9a-f]+-[0-9a-f]+ / {kind = ($6 == prog) ? "file" : ($6 ~ /^\// ? "libs" : "anon")}
    /^Private_(Clean|Dirty):/ {p[kind] += $2}
    /^Anonymous:/ {a[kind] += $2}
    END {printf "  private by mapping: the program file %d KiB (%d of it written), anonymous %d KiB, libraries %d KiB (written pages)\n", p["file"], a["file"], p["anon"], p["libs"]}' \
    "/proc/$daemon/smaps"
  # Which tables those resident pages are (the linker map names every variable).
  if command -v python3 >/dev/null && [ -f "$dir/src/lanroster.map" ]; then
    python3 "$top/bench/soak/bss_pages.py" "$daemon" "$dir/src/lanroster" "$dir/src/lanroster.map" 16 ||
      true
  fi
  stop_all
}
at_512 "" "" "<= 1536 KiB"
at_512 " in the tables (stations)" stations "<= 1536 KiB"

# The daemon's own peak heap, counted by heaptrack over start-up and some cycles.
if command -v heaptrack >/dev/null && command -v heaptrack_print >/dev/null; then
  start_node heaptrack -o "$root/heap" >/dev/null
  cycles "$first"
  # The daemon itself ends on SIGTERM through its exit path; heaptrack, its parent, then writes
  # its record and ends.
  traced=$(pgrep -P "$daemon" -x lanroster || true)
  [ -n "$traced" ] && kill -TERM "$traced"
  wait "$daemon" 2>/dev/null || true
  stop_all
  trace=$(ls "$root"/heap*.zst 2>/dev/null | head -1)
  if [ -n "$trace" ]; then
    echo "lanroster binary under heaptrack, start-up and $first cycles:"
    heaptrack_print -f "$trace" 2>/dev/null |
      grep -E '^(peak heap memory consumption|calls to allocation functions|total memory leaked)' |
      sed 's/^/  /'
    echo "  the largest holders at the peak (bytes, first frame):"
    heaptrack_print -f "$trace" -a 0 -T 0 -n 6 -s 0 2>/dev/null |
      awk '/^PEAK MEMORY CONSUMERS/ {on = 1; next} on && /^[0-9.]+[KMB]* peak memory consumed/ {
             amount = $1; getline; getline where; sub(/^ +/, "", where); print "    " amount "  " $1 "  " where }
           on && /^(MOST CALLS|MOST TEMPORARY|total runtime)/ {on = 0}'
  fi
fi
