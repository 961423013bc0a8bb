#!/usr/bin/env bash
# The main job: builds everything, then runs the simulated router with the daemons and shows
# what the daemon answers.  Falls back to the daemon-spine demo while the simulator is absent.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: run as root (the simulator makes network namespaces)" >&2
  exit 1
fi
bash scripts/deps.sh
bash scripts/build.sh debug
export LR_BUILD_DIR="$top/build/debug"
if [ -x sim/demo.sh ]; then
  exec bash sim/demo.sh "$@"
elif [ -x scripts/demo-spine.sh ]; then
  exec bash scripts/demo-spine.sh "$@"
fi
echo "demo.sh: nothing to run yet" >&2
exit 1
