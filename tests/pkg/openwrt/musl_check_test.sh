#!/usr/bin/env bash
# The musl check tells C-library imports from the C++ runtime's, json-c's and Lua's: a small
# program importing from all four passes, the same program with a planted backtrace() call
# (glibc only) fails, naming that function and no other.
set -euo pipefail

src=${LR_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}
cxx=${CXX:-c++}
work=$(mktemp -d -t lr-pkg-musl.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

read -ra libs <<<"$(pkg-config --cflags --libs json-c lua5.1)"
"$cxx" -std=c++17 -O1 -o "$work/clean" "$src/tests/pkg/openwrt/planted.cpp" "${libs[@]}"
"$cxx" -std=c++17 -O1 -DPLANT_GLIBC_ONLY -o "$work/planted" "$src/tests/pkg/openwrt/planted.cpp" \
  "${libs[@]}"
nm -D --undefined-only "$work/clean" | grep -q '@GLIBCXX_' || fail "the program imports no C++ runtime"

bash "$src/scripts/musl-check.sh" --check "$work/clean" || fail "a program musl can run was refused"
if bash "$src/scripts/musl-check.sh" --check "$work/planted" 2>"$work/err"; then
  fail "the planted backtrace() call passed"
fi
grep -q 'musl does not define: backtrace $' "$work/err" || fail "not named alone: $(cat "$work/err")"
exit $status
