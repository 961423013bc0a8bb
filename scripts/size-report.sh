#!/usr/bin/env bash
# size-report.sh: what the program weighs on the router.  Builds it as the firmware does
# (release, -Os, unused sections dropped, stripped, the C++ run-time linked in: one program that
# is lanroster, lanroster_arping and cloudpush by the name it is started under) into
# build/sizes, then prints its stripped size and how many bytes of its code and data (sections
# kept by the linker, without .bss; the total also holds the linker's own tables) come from each
# library we link statically: the bus client, blob/blobmsg, the event loop and uci, which the
# router's own shared libraries would otherwise provide, and the C++ run-time (libstdc++ and
# libgcc).  The share is of the stripped file.  With cross compilers installed
# (scripts/cross.sh) the same build's size for mipsel and aarch64 follows.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build/sizes"
cmake -S "$top" -B "$dir" -G Ninja -DLR_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DLR_FIRMWARE=ON \
  >/dev/null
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

printf '%-18s %9s %9s %7s %7s %7s %7s %9s %9s\n' program stripped code+data bus blob loop uci \
  'bus..uci' 'C++ rt'
map="$dir/src/lanroster.map"
declare -A b=()
total=0
while read -r file bytes; do
  b[$file]=$((${b[$file]:-0} + bytes))
  total=$((total + bytes))
done < <(parts "$map")
bus=${b[liblr_bus.a]:-0} blob=${b[liblr_blob.a]:-0} loop=${b[liblr_loop.a]:-0} uci=${b[liblr_uci.a]:-0}
rt=$((${b[libstdc++.a]:-0} + ${b[libgcc.a]:-0} + ${b[libgcc_eh.a]:-0} + ${b[libsupc++.a]:-0}))
sum=$((bus + blob + loop + uci))
size=$(stat -c %s "$dir/src/lanroster")
printf '%-18s %9d %9d %7d %7d %7d %7d %9s %9s\n' lanroster "$size" "$total" \
  "$bus" "$blob" "$loop" "$uci" "$sum ($((sum * 100 / size))%)" "$rt ($((rt * 100 / size))%)"
needed=$(readelf -d "$dir/src/lanroster" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "needs: $needed"

for arch in mipsel arm64; do
  if [ -f "$top/build/cross-$arch/toolchain.cmake" ]; then
    fw="$top/build/cross-$arch/firmware"
    cmake -S "$top" -B "$fw" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/build/cross-$arch/toolchain.cmake" \
      -DLR_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DLR_FIRMWARE=ON >/dev/null
    cmake --build "$fw" -j "${LR_JOBS:-$(nproc)}" >/dev/null
    printf '%-18s %9d   (%s, the same build)\n' "lanroster $arch" "$(stat -c %s "$fw/src/lanroster")" \
      "$(file -b "$fw/src/lanroster" | cut -d, -f1-2)"
  else
    echo "lanroster $arch: no cross build (bash scripts/cross.sh $arch build makes one)"
  fi
done
