#!/usr/bin/env bash
# cross.sh <arch> [build|test]: builds the whole tree (programs, tools, simulator, tests) for a
# router CPU with Debian's cross compiler and runs the suite under qemu's user-mode emulation.
#   s390x   big-endian, standing in for the big-endian MIPS routers (Debian has no big-endian
#           MIPS libraries)
#   mipsel  MT7621-class routers
#   arm64   the newer ones
#   armhf   32-bit ARM
# The target's libraries (json-c, Lua 5.1, libmosquitto, GoogleTest) are unpacked from Debian's packages into
# a sysroot of the build folder: their multiarch packages often cannot be installed beside the
# host's own, whose versions move at another pace.  The emulator's known faults are skipped by
# name, only here, each with its reason (tests/emulation-skips.txt).
#   LR_CROSS_LABELS  the ctest labels to run (default unit|integration|netns; the simulator's
#                    scenarios, e2e, run the whole simulated mesh emulated and are left to the host)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-}
what=${2:-test}
case "$arch" in
  s390x)  triplet=s390x-linux-gnu;     qemu=s390x;   cpu=s390x ;;
  mipsel) triplet=mipsel-linux-gnu;    qemu=mipsel;  cpu=mipsel ;;
  arm64)  triplet=aarch64-linux-gnu;   qemu=aarch64; cpu=aarch64 ;;
  armhf)  triplet=arm-linux-gnueabihf; qemu=arm;     cpu=arm ;;
  *) echo "usage: cross.sh s390x|mipsel|arm64|armhf [build|test]" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "cross.sh: run as root (packages, the emulator's registration, namespace tests)" >&2
  exit 1
fi
bash "$top/scripts/deps.sh"

export DEBIAN_FRONTEND=noninteractive
need=()
for p in qemu-user-static "crossbuild-essential-$arch"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
updated=0
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  dpkg --add-architecture "$arch"
  apt-get update -qq
  updated=1
fi
if [ ${#need[@]} -gt 0 ]; then
  [ $updated -eq 1 ] || apt-get update -qq
  updated=1
  echo "cross: installing ${need[*]}"
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# The target's run-time libraries are installed as multiarch packages where their versions match
# the host's (then every child a test starts, whatever its environment, finds its loader);
# otherwise the emulator is pointed at the sysroot below.
runtime=(libc6 libgcc-s1 libstdc++6 libatomic1 libjson-c5 liblua5.1-0 libmosquitto1 libssl3)
native_runtime=1
missing_rt=()
for p in "${runtime[@]}"; do
  dpkg-query -W -f='${Status}' "$p:$arch" 2>/dev/null | grep -q 'install ok installed' ||
    missing_rt+=("$p:$arch")
done
if [ ${#missing_rt[@]} -gt 0 ]; then
  [ $updated -eq 1 ] || apt-get update -qq
  updated=1
  apt-get install -y -qq --no-install-recommends "${missing_rt[@]}" >/dev/null 2>&1 ||
    native_runtime=0
fi

dir="$top/build/cross-$arch"
sysroot="$dir/sysroot"
debs=(libc6 libgcc-s1 libstdc++6 libjson-c5 libjson-c-dev liblua5.1-0 liblua5.1-0-dev
      libgtest-dev libgmock-dev libmosquitto1 libmosquitto-dev libssl3 libatomic1)
if [ "$(cat "$sysroot/.complete" 2>/dev/null)" != "${debs[*]}" ]; then
  [ $updated -eq 1 ] || apt-get update -qq
  rm -rf "$sysroot" "$dir/debs"
  mkdir -p "$sysroot" "$dir/debs"
  (cd "$dir/debs" && apt-get download -qq "${debs[@]/%/:$arch}" 2>/dev/null)
  for d in "$dir"/debs/*.deb; do dpkg-deb -x "$d" "$sysroot"; done
  echo "${debs[*]}" >"$sysroot/.complete"
fi

# Registered with the kernel (flag F: the emulator is opened now, so it also runs inside the
# tests' mount and network namespaces), so that a test's own children run emulated too.
binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
if [ ! -e "$binfmt/qemu-$qemu" ]; then
  grep -v '^#' "/usr/lib/binfmt.d/qemu-$qemu.conf" >"$binfmt/register"
fi

cat >"$dir/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $cpu)
set(CMAKE_C_COMPILER $triplet-gcc)
set(CMAKE_CXX_COMPILER $triplet-g++)
set(CMAKE_FIND_ROOT_PATH $sysroot /usr/$triplet)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian keeps the target-specific headers (Lua's multiarch configuration) in a folder of the
# triplet that only the native compiler searches by itself.
set(CMAKE_C_FLAGS_INIT "-isystem $sysroot/usr/include/$triplet")
set(CMAKE_CXX_FLAGS_INIT "-isystem $sysroot/usr/include/$triplet")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-$qemu-static)
set(ENV{PKG_CONFIG_LIBDIR} "$sysroot/usr/lib/$triplet/pkgconfig:$sysroot/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "$sysroot")
EOF

if [ $native_runtime -eq 0 ]; then
  # The target's loader and libraries are put where that loader looks, from the sysroot, as the
  # packages would put them (no file of the host's is replaced): a test's child started with
  # an empty environment must find them too, which an emulator setting would not give it.
  echo "cross: the $arch run-time packages do not install beside the host's; staging them from the sysroot"
  cp -an "$sysroot/lib/." /lib/
  mkdir -p "/usr/lib/$triplet"
  cp -an "$sysroot/usr/lib/$triplet/." "/usr/lib/$triplet/"
fi
cmake -S "$top" -B "$dir/tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$dir/toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Debug -DLR_DEV_HOST=ON -DLR_BENCH=OFF -DLR_WERROR=ON >/dev/null
cmake --build "$dir/tree" -j "${LR_JOBS:-$(nproc)}"
file "$dir/tree/src/lanroster" | sed 's/^.*: /cross: lanroster is /'
[ "$what" = test ] || exit 0

# Skips: "<test name regex><TAB><reason>" lines; only the names go to ctest.
skiplist="$top/tests/emulation-skips.txt"
skips=$(awk -F'\t' '!/^#/ && NF { print $1 }' "$skiplist" | paste -sd'|' -)
echo "== cross $arch: skipped under emulation"
awk -F'\t' '!/^#/ && NF { printf "   %s: %s\n", $1, $2 }' "$skiplist"
labels=${LR_CROSS_LABELS:-unit|integration|netns}
sel=(-L "$labels" -LE 'fuzz|soak|pkg|e2e')
cd "$dir/tree"
all=$(ctest -N "${sel[@]}" | sed -n 's/^Total Tests: //p')
[ -z "$skips" ] || sel+=(-E "$skips")
kept=$(ctest -N "${sel[@]}" | sed -n 's/^Total Tests: //p')
echo "== cross $arch: $kept of $all tests run, $((all - kept)) skipped under emulation"
LR_EMULATED=$qemu ctest --output-on-failure --no-tests=error -j "${LR_JOBS:-$(nproc)}" \
  --timeout 900 "${sel[@]}"
