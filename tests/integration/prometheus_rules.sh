#!/usr/bin/env bash
# prometheus_rules.sh SOURCE_DIR: promtool accepts the packaged alert rules and they pass the
# timelines of tests/integration/prometheus/alerts_test.yml (promtool comes with Debian's
# prometheus package, installed by scripts/install-deps.sh).
set -euo pipefail

src=$(realpath "$1")
command -v promtool >/dev/null 2>&1 ||
  { echo "FAIL: promtool missing (run scripts/install-deps.sh)"; exit 1; }

promtool check rules "$src/deploy/prometheus/alerts.yml"
promtool test rules "$src/tests/integration/prometheus/alerts_test.yml"
