#!/usr/bin/env bash
# run-tests.sh BUILD_DIR [LABEL]: runs the CTest suite of a build, optionally only one label.
set -euo pipefail
build=$1
label=${2:-}
args=(--test-dir "$build" --output-on-failure --timeout 300 -j "$(nproc)")
if [ -n "$label" ]; then args+=(-L "$label"); fi
ctest "${args[@]}"
