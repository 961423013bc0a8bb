# Shared by the simulator benchmarks' scripts (sourced; needs $top): the simulator command, the
# background listeners each one starts and ends, and a bounded wait for a condition.
sim() { "$top/sim/sim" "$@"; }
listeners=()
stop_listeners() {
  local p
  for p in "${listeners[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${listeners[@]}"; do wait "$p" 2>/dev/null || true; done
  listeners=()
}
wait_for() { # <tenths> <cmd...>
  local n=$1
  shift
  until "$@"; do
    n=$((n - 1))
    [ "$n" -gt 0 ] || return 1
    sleep 0.1
  done
}
