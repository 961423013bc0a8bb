#!/usr/bin/env bash
# clang-build.sh: the program (lanroster, lanroster_arping, cloudpush and lanroster-cli) also builds with clang (the warnings stay errors), as a
# release firmware build into build/clang: no tools, simulator or tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build/clang"
cmake -S "$top" -B "$dir" -G Ninja -DLR_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DLR_FIRMWARE=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir" -j "${LR_JOBS:-$(nproc)}"
for prog in lanroster lanroster_arping cloudpush lanroster-cli; do
  [ -x "$dir/src/$prog" ] || { echo "clang-build: $prog was not built" >&2; exit 1; }
done
echo "clang-build: lanroster, lanroster_arping, cloudpush and lanroster-cli built with $(clang --version | head -1)"
