#!/usr/bin/env bash
# docs/api.md is what scripts/api-doc.sh makes of docs/api.md.in on a fresh simulator run:
# regenerated into a temporary file, both compared with run data masked (api-doc.sh
# --normalize).  Needs root and network namespaces (exit 77 without).
set -euo pipefail
src=${LR_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}
export LR_BUILD_DIR=${LR_BUILD_DIR:-$src/build/debug}
if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2>/dev/null; then
  echo "skipped: needs root and network namespaces"
  exit 77
fi
work=$(mktemp -d -t lr-apidoc-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
bash "$src/scripts/api-doc.sh" "$work/api.md"
bash "$src/scripts/api-doc.sh" --normalize "$src/docs/api.md" >"$work/committed"
bash "$src/scripts/api-doc.sh" --normalize "$work/api.md" >"$work/fresh"
if ! diff -u "$work/committed" "$work/fresh" >"$work/diff"; then
  echo "FAIL: docs/api.md is not what a run gives; regenerate it with 'bash scripts/api-doc.sh'"
  head -60 "$work/diff"
  exit 1
fi
echo "docs/api.md matches a fresh run"
