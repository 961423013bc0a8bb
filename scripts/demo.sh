#!/usr/bin/env bash
# The main job: brings up what works end to end so far and shows it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh
bash scripts/build.sh debug
echo "demo: nothing to run yet"
