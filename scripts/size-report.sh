#!/usr/bin/env bash
# size-report.sh: what the three programs weigh on the router.  Builds them as the firmware
# does (release, -Os, unused sections dropped, stripped) into build/sizes with a linker map
# per program, then prints each program's stripped size and how many bytes of its code and
# data (sections kept by the linker, without .bss; the total also holds the linker's own
# tables) come from each library we link statically:
# the bus client, blob/blobmsg, the event loop and uci, which the router's own shared
# libraries would otherwise provide.  The share is of the stripped file.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build/sizes"
cmake -S "$top" -B "$dir" -G Ninja -DLR_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DLR_FIRMWARE=ON \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-Map=%.map" >/dev/null
cmake --build "$dir" -j "${LR_JOBS:-$(nproc)}" >/dev/null

# Archive and size (hex) of every input section the map shows in the output (after the list of
# discarded sections); a section whose name is long has its address and size on the next line.
parts() { # <map>
  awk '
    /^Linker script and memory map/ { on = 1; next }
    !on { next }
    /^ \.[^ ]+$/ { pending = $1; next }
    {
      if ($0 ~ /^ \.[^ ]+ +0x[0-9a-f]+ +0x[0-9a-f]+ +[^ ]/) { name = $1; size = $3; file = $4 }
      else if (pending != "" && $0 ~ /^ +0x[0-9a-f]+ +0x[0-9a-f]+ +[^ ]/) { name = pending; size = $2; file = $3 }
      else { pending = ""; next }
      pending = ""
      if (name ~ /^\.(bss|tbss|debug|comment|note\.GNU-stack)/) next
      sub(/\(.*/, "", file); n = split(file, p, "/"); file = p[n]
      print file, size
    }' "$1"
}

printf '%-18s %9s %9s %7s %7s %7s %7s %9s\n' program stripped code+data bus blob loop uci 'bus..uci'
for prog in lanroster lanroster_arping cloudpush; do
  map="$dir/src/$prog.map"
  declare -A b=()
  total=0
  while read -r file bytes; do
    b[$file]=$((${b[$file]:-0} + bytes))
    total=$((total + bytes))
  done < <(parts "$map")
  bus=${b[liblr_bus.a]:-0} blob=${b[liblr_blob.a]:-0} loop=${b[liblr_loop.a]:-0} uci=${b[liblr_uci.a]:-0}
  sum=$((bus + blob + loop + uci))
  size=$(stat -c %s "$dir/src/$prog")
  printf '%-18s %9d %9d %7d %7d %7d %7d %9s\n' "$prog" "$size" "$total" \
    "$bus" "$blob" "$loop" "$uci" "$sum ($((sum * 100 / size))%)"
  unset b
done
