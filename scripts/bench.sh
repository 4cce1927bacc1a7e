#!/usr/bin/env bash
# bench.sh BUILD_DIR: runs the micro benchmarks (ratios against the baselines measured in the
# same run are printed by each benchmark), then the transport and relay load benchmarks when
# their tools are built.
set -euo pipefail
build=${1:-build/release}
out="$build/bench-results"
mkdir -p "$out"
echo "== micro benchmarks"
"$build/kestal_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/micro.json" --benchmark_out_format=json
if [ -x scripts/bench-relay.sh ] && [ -x "$build/kestal-agent" ]; then
  echo "== relay load benchmark"
  bash scripts/bench-relay.sh "$build" | tee "$out/relay.txt"
fi
echo "results in $out"
