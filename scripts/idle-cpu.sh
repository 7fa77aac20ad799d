#!/usr/bin/env bash
# Measures the CPU time the running window uses while nothing changes: starts
# Tarnwell on a virtual display, lets it settle, then samples its CPU time
# over a period. Usage: bash scripts/idle-cpu.sh [seconds] (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
exe=./build/app/tarnwell
if [ ! -x "$exe" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target tarnwell tw_resources
fi
xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
  exe="$1"; seconds="$2"
  "$exe" --no-audio > /dev/null &
  pid=$!
  sleep 2  # the start-up frames settle
  ticks() { awk "{ print \$14 + \$15 }" "/proc/$pid/stat"; }
  hz=$(getconf CLK_TCK)
  a=$(ticks); sleep "$seconds"; b=$(ticks)
  kill -TERM "$pid"; wait "$pid" || true
  awk -v a="$a" -v b="$b" -v hz="$hz" -v s="$seconds" \
    "BEGIN { printf \"idle CPU: %.2f %% of one core over %d s (%d ticks)\\n\", 100 * (b - a) / hz / s, s, b - a }"
' _ "$exe" "$seconds"
