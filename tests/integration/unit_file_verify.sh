#!/usr/bin/env bash
# unit_file_verify.sh BUILD_DIR SOURCE_DIR: systemd-analyze verify accepts the relay's unit on
# its own and together with the nftables drop-in. The unit is checked from a scratch copy whose
# ExecStart points at the built binary, so no installation is needed.
# Exits 77 (skipped) when systemd-analyze is not available.
set -euo pipefail

build=$(realpath "$1")
src=$(realpath "$2")
command -v systemd-analyze >/dev/null 2>&1 || { echo "SKIP: systemd-analyze missing"; exit 77; }
[ -x "$build/kestal-relay" ] || { echo "FAIL: $build/kestal-relay is not built"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

unit=$work/kestal-relay.service
grep -q '^ExecStart=/usr/bin/kestal-relay$' "$src/packaging/kestal-relay.service" ||
  { echo "FAIL: ExecStart is not /usr/bin/kestal-relay"; exit 1; }
sed "s|^ExecStart=/usr/bin/kestal-relay|ExecStart=$build/kestal-relay|" \
  "$src/packaging/kestal-relay.service" >"$unit"

verify() {
  # The man pages are not installed here; the installed-package test checks them.
  if ! out=$(systemd-analyze verify --man=no "$unit" 2>&1) || [ -n "$out" ]; then
    echo "FAIL: systemd-analyze verify ($1):"; echo "$out"; exit 1
  fi
  echo "ok: verify $1"
}
verify "unit"

mkdir "$unit.d"
cp "$src/packaging/nftables.conf" "$unit.d/nftables.conf"
verify "unit with the nftables drop-in"
echo "all checks passed"
