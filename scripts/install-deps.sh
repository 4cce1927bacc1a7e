#!/usr/bin/env bash
# Installs every Debian package the relay's build, tests, demo, benchmarks and container image
# need. Idempotent: does nothing when all packages are present, and refreshes the package
# lists only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl curl
  libboost1.81-dev libboost-json1.81-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libssl-dev libcurl4-openssl-dev libfmt-dev libpqxx-dev libsystemd-dev
  libbpf-dev clang llvm bpftool
  clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 nftables fail2ban python3-systemd systemd
  postgresql pebble
  # make image and its test; runc is named so that apt does not pick crun for podman
  podman runc mmdebstrap
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}" >&2
# A fresh machine may have no package lists yet; retry once after an update.
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
# The packaged services must not run on their own: tests start private instances.
for svc in postgresql fail2ban; do
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl stop "$svc" >/dev/null 2>&1 || true; fi
done
