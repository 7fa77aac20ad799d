#!/usr/bin/env bash
# Builds and runs the benchmarks: bash scripts/bench.sh [benchmark filter regex]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target tarnwell_bench
exec ./build/bench/tarnwell_bench ${1:+--benchmark_filter="$1"}
