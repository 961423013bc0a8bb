#!/usr/bin/env bash
# musl-check.sh: the router's C library is musl, this machine's is glibc.  The programs are
# built here as the firmware builds them, without fortify (whose checked variants such as
# __memcpy_chk exist in glibc only), and every C-library function they import must also be
# defined in musl's own libc.a.
#
#   musl-check.sh                  build the three programs into build/musl and check them
#   musl-check.sh --check ELF...   check the given dynamically linked programs only
#
# Which imports are C-library ones: the program's undefined dynamic symbols that glibc's
# libc.so.6 or libm.so.6 defines.  That leaves out the C++ runtime (libstdc++, libgcc) and the
# other libraries the programs link (json-c, Lua), which the firmware brings built for musl.
# Weak imports are left out too: the start files make them and they may stay unresolved.
# MUSL_LIBC names musl's libc.a when it is not where Debian's musl-dev puts it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

musl_libc() {
  local p
  for p in "${MUSL_LIBC:-}" /usr/lib/musl/lib/libc.a /usr/lib/*-linux-musl/libc.a; do
    [ -n "$p" ] && [ -f "$p" ] && { echo "$p"; return 0; }
  done
  echo "musl-check: musl's libc.a not found (Debian package musl-dev, or set MUSL_LIBC)" >&2
  return 1
}

# Symbol names one a line, version suffixes (name@GLIBC_2.2.5, name@@...) cut off.
defined_in() { nm -D --defined-only "$@" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }'; }

check() {
  local musl cc glibc_syms musl_syms status=0 elf imports missing
  musl=$(musl_libc)
  cc=${CC:-cc}
  glibc_syms=$(mktemp) musl_syms=$(mktemp)
  trap 'rm -f "$glibc_syms" "$musl_syms"' RETURN
  defined_in "$("$cc" -print-file-name=libc.so.6)" "$("$cc" -print-file-name=libm.so.6)" |
    sort -u >"$glibc_syms"
  nm -g --defined-only "$musl" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u >"$musl_syms"
  for elf in "$@"; do
    imports=$(nm -D --undefined-only "$elf" | awk '$1 == "U" { sub(/@.*/, "", $2); print $2 }' |
      sort -u | comm -12 - "$glibc_syms")
    missing=$(comm -23 <(echo "$imports") "$musl_syms")
    if [ -n "$missing" ]; then
      echo "musl-check: $(basename "$elf") imports C-library symbols musl does not define:" \
        "$(echo "$missing" | tr '\n' ' ')" >&2
      status=1
    else
      echo "musl-check: $(basename "$elf"): $(echo "$imports" | grep -c .) C-library imports, all in musl"
    fi
  done
  return $status
}

if [ "${1:-}" = "--check" ]; then
  shift
  [ $# -gt 0 ] || { echo "usage: musl-check.sh [--check ELF...]" >&2; exit 2; }
  check "$@"
  exit
fi

dir="$top/build/musl"
nofortify="-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=0"
# The C++ run-time stays shared here: this machine's libstdc++.a is built for glibc and imports
# glibc's own internals; the router's is built for musl.
cmake -S "$top" -B "$dir" -G Ninja -DLR_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DLR_FIRMWARE=ON \
  -DLR_STATIC_RUNTIME=OFF -DCMAKE_C_FLAGS="$nofortify" -DCMAKE_CXX_FLAGS="$nofortify" >/dev/null
cmake --build "$dir" -j "${LR_JOBS:-$(nproc)}"
check "$dir/src/lanroster" "$dir/src/lanroster_arping" "$dir/src/cloudpush"
