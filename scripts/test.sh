#!/usr/bin/env bash
# The whole test suite: installs what it needs, then builds and runs
#   1. every test (unit, integration, netns, e2e) in the debug build,
#   2. the same suite under AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the libFuzzer targets for a few seconds each over their seed corpora,
#   4. the firmware builds of the three programs: with clang, and without fortify checked
#      against musl's C library,
#   5. the unit, integration and namespace suites cross-built for the big-endian s390x and for
#      mipsel, under qemu's user-mode emulation (scripts/cross.sh; never the simulator's
#      scenarios),
# checks the formatting against .clang-format, records the stripped release binaries' sizes
# (build/release/sizes.txt) and runs every benchmark once in quick mode on that release build
# (scripts/bench.sh with BENCH_QUICK=1: they must keep working; no timing is asserted).  Exits
# non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ "$(id -u)" -ne 0 ]; then
  echo "test.sh: run as root (network namespace tests and package installs need it)" >&2
  exit 1
fi
bash scripts/deps.sh
jobs=${LR_JOBS:-$(nproc)} # a shared machine keeps to fewer (LR_JOBS, as the builds and the cross runs)
status=0

run_ctest() { # <build dir> [ctest args...]
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600 "$@") || status=1
}

echo "== formatting (.clang-format)"
bash scripts/format.sh --check || { echo "test.sh: run 'bash scripts/format.sh'" >&2; status=1; }

echo "== debug build and tests"
bash scripts/build.sh debug
run_ctest build/debug

echo "== sanitizer build and tests"
bash scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build/asan

echo "== fuzz targets"
bash scripts/build.sh fuzz
run_ctest build/fuzz -L fuzz

echo "== firmware builds: clang, and the C-library imports against musl"
bash scripts/clang-build.sh || status=1
bash scripts/musl-check.sh || status=1

echo "== router CPUs under emulation: s390x (big-endian), mipsel"
for arch in s390x mipsel; do
  bash scripts/cross.sh "$arch" || status=1
done

echo "== release binary sizes (bytes, stripped)"
bash scripts/build.sh release >/dev/null
find build/release -maxdepth 3 -type f -perm -u+x \( -path '*/tools/*' -o -path '*/src/*' \) \
  ! -name '*.so' -printf '%f %s\n' 2>/dev/null | sort >build/release/sizes.txt || status=1
cat build/release/sizes.txt

echo "== benchmarks, quick mode (they must run; no figure is checked)"
BENCH_QUICK=1 BENCH_BUILD_DIR="$top/build/release" bash scripts/bench.sh || status=1

exit $status
