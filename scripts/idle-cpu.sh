#!/usr/bin/env bash
# Measures what the running window costs while nothing changes: starts
# Tarnwell on a virtual display, lets it settle, then samples its CPU time and
# each thread's wake-ups (voluntary context switches) over a period. The window's own
# 100 ms timer wakes the main thread 10 times a second; a thread that wakes
# more often than that while idle is polling and is marked.
# Usage: bash scripts/idle-cpu.sh [seconds] (default 10).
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
  log=$(mktemp)
  "$exe" --no-audio > "$log" &
  pid=$!
  # The first frame can take a while on a busy machine; then the start-up
  # frames settle.
  for _ in $(seq 600); do grep -q "first frame drawn" "$log" && break; sleep 0.1; done
  sleep 2
  ticks() { awk "{ print \$14 + \$15 }" "/proc/$pid/stat"; }
  # One line per thread: id, wake-ups so far, name.
  wakes() {
    for t in /proc/$pid/task/*; do
      [ -r "$t/status" ] || continue
      # Voluntary switches: the thread went to sleep, so something woke it
      # (preemption on a busy machine is not counted).
      n=$(awk "/^voluntary_ctxt_switches/ { s += \$2 } END { print s + 0 }" "$t/status")
      echo "${t##*/} $n $(cat "$t/comm" 2>/dev/null)"
    done
  }
  hz=$(getconf CLK_TCK)
  before=$(wakes); a=$(ticks)
  sleep "$seconds"
  b=$(ticks); after=$(wakes)
  kill -TERM "$pid"; wait "$pid" || true
  rm -f "$log"
  awk -v a="$a" -v b="$b" -v hz="$hz" -v s="$seconds" \
    "BEGIN { printf \"idle CPU: %.2f %% of one core over %d s (%d ticks)\\n\", 100 * (b - a) / hz / s, s, b - a }"
  # The main thread wakes for the 100 ms timer (10 a second; a lock or a page
  # taken inside a tick may add a sleep); a worker with nothing to do sleeps.
  printf "%s\n---\n%s\n" "$before" "$after" | awk -v s="$seconds" -v main="$pid" "
    /^---/ { second = 1; next }
    !second { was[\$1] = \$2; next }
    {
      name = \$3; for (i = 4; i <= NF; i++) name = name \" \" \$i
      rate = (\$2 - (\$1 in was ? was[\$1] : 0)) / s
      limit = \$1 == main ? 20 : 1
      flag = rate > limit ? \"  <- wakes more often than the pacing timer\" : \"\"
      if (rate > limit) bad++
      printf \"  thread %-8s %-16s %6.1f wake-ups/s%s\\n\", \$1, name, rate, flag
    }
    END { if (bad) { printf \"%d thread(s) poll while idle\\n\", bad; exit 1 } }"
' _ "$exe" "$seconds"
