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
  iproute2 nftables fail2ban python3-systemd systemd linux-perf
  postgresql pebble
  prometheus lintian
  # make image and its test; runc is named so that apt does not pick crun for podman
  podman runc mmdebstrap
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# ---- Go and quic-go for tools/kestal-goagent (the agent on another QUIC stack) ----
# Debian 12's own Go (1.19) and quic-go (0.29) are too old; quic-go 0.46 and Go 1.23 come from
# Debian's bookworm-backports. A pin limited to these Go packages lets them (and the Go library
# sources quic-go needs at backports' versions) come from there whatever other pins say, and
# touches nothing else on the machine.
GO_PACKAGES=(golang-1.23-go golang-github-lucas-clemente-quic-go-dev)
go_missing=()
for p in "${GO_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    go_missing+=("$p")
  fi
done
if [ ${#go_missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    printf '%s\n' 'Types: deb' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm-backports' \
      'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
      $SUDO tee /etc/apt/sources.list.d/debian-backports.sources >/dev/null
  fi
  printf '%s\n' \
    'Package: golang-1.23* golang-github-lucas-clemente-quic-go-dev golang-github-quic-go-* golang-github-marten-seemann-qpack-dev golang-golang-x-*' \
    'Pin: release n=bookworm-backports' 'Pin-Priority: 500' |
    $SUDO tee /etc/apt/preferences.d/kestal-go-backports >/dev/null
  echo "install-deps: installing ${go_missing[*]} from bookworm-backports" >&2
  if ! $SUDO apt-get install -y --no-install-recommends -t bookworm-backports "${go_missing[@]}"; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends -t bookworm-backports "${go_missing[@]}"
  fi
fi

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
for svc in postgresql fail2ban prometheus; do
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl stop "$svc" >/dev/null 2>&1 || true; fi
done

