#!/usr/bin/env bash
# Installs every Debian package the relay's build, tests, demo, benchmarks and container image
# need.
# Idempotent: does nothing when all packages are present, and refreshes the package
# lists only when something is missing or the backports entry is new.
#
# The QUIC library (ngtcp2 >= 1.11) comes from Debian's own bookworm-backports archive: the
# script enables that archive (unless a source for it is already configured) and pins only
# the libngtcp2* packages to it; everything else keeps Debian 12's own versions.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl curl
  libboost1.81-dev libboost-json1.81-dev
  libgnutls28-dev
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
# Packages that must be at least NGTCP2_MIN (older ones are upgraded from backports).
NGTCP2_PACKAGES=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)
NGTCP2_MIN=1.11

BACKPORTS_SOURCE=/etc/apt/sources.list.d/kestal-bookworm-backports.sources
BACKPORTS_PIN=/etc/apt/preferences.d/kestal-ngtcp2
BACKPORTS_SOURCE_TEXT='# Written by the relay'"'"'s scripts/install-deps.sh: ngtcp2 >= 1.11 for Debian 12.
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
'
BACKPORTS_PIN_TEXT='# Written by the relay'"'"'s scripts/install-deps.sh: only the QUIC library comes from
# bookworm-backports; every other package stays on Debian 12'"'"'s own versions.
Package: libngtcp2*
Pin: release n=bookworm-backports
Pin-Priority: 990

Package: *
Pin: release n=bookworm-backports
Pin-Priority: 100
'

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

installed_version() {
  if dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -Eq ' ok installed$'; then
    dpkg-query -W -f='${Version}' "$1"
  fi
}

# write_file PATH TEXT: writes TEXT to PATH unless it already holds exactly that; returns 0 when
# it wrote.
write_file() {
  if [ -f "$1" ] && [ "$(cat "$1")" = "$(printf '%s' "$2")" ]; then
    return 1
  fi
  printf '%s' "$2" | $SUDO tee "$1" >/dev/null
  return 0
}

# Whether some configured source other than ours already carries bookworm-backports from
# Debian's archive (a second entry for it with other options would make apt refuse to run).
backports_configured_elsewhere() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    if grep -Eq '^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?https?://deb\.debian\.org/debian/?[[:space:]]+bookworm-backports[[:space:]]' "$f"; then
      return 0
    fi
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$BACKPORTS_SOURCE" ] || continue
    # deb822: one stanza per paragraph.
    if awk -v RS= '
      BEGIN { IGNORECASE = 1 }
      {
        uri = 0; suite = 0; deb = 0; off = 0
        n = split($0, lines, "\n")
        for (i = 1; i <= n; i++) {
          l = lines[i]
          if (l ~ /^[[:space:]]*#/) continue
          if (l ~ /^Types:.*(^|[[:space:]:])deb([[:space:]]|$)/) deb = 1
          if (l ~ /^URIs:.*https?:\/\/deb\.debian\.org\/debian\/?([[:space:]]|$)/) uri = 1
          if (l ~ /^Suites:.*[[:space:]]bookworm-backports([[:space:]]|$)/) suite = 1
          if (l ~ /^Enabled:[[:space:]]*no/) off = 1
        }
        if (deb && uri && suite && !off) found = 1
      }
      END { exit found ? 0 : 1 }' "$f"; then
      return 0
    fi
  done
  return 1
}

need_update=0
if backports_configured_elsewhere; then
  if [ -f "$BACKPORTS_SOURCE" ]; then
    $SUDO rm -f "$BACKPORTS_SOURCE"
    need_update=1
  fi
elif write_file "$BACKPORTS_SOURCE" "$BACKPORTS_SOURCE_TEXT"; then
  echo "install-deps: enabled bookworm-backports in $BACKPORTS_SOURCE" >&2
  need_update=1
fi
if [ -d /etc/apt/preferences.d ] || $SUDO mkdir -p /etc/apt/preferences.d; then
  if write_file "$BACKPORTS_PIN" "$BACKPORTS_PIN_TEXT"; then
    echo "install-deps: pinned libngtcp2* to bookworm-backports in $BACKPORTS_PIN" >&2
  fi
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if [ -z "$(installed_version "$p")" ]; then
    missing+=("$p")
  fi
done
ngtcp2_old=0
for p in "${NGTCP2_PACKAGES[@]}"; do
  v="$(installed_version "$p")"
  if [ -z "$v" ] || ! dpkg --compare-versions "$v" ge "$NGTCP2_MIN"; then
    missing+=("$p")
    ngtcp2_old=1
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

# The package lists know the backports version only after an update.
candidate_ok() {
  local c
  c="$(apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}')"
  [ -n "$c" ] && [ "$c" != "(none)" ] && dpkg --compare-versions "$c" ge "$NGTCP2_MIN"
}
if [ "$ngtcp2_old" -eq 1 ] && ! candidate_ok "${NGTCP2_PACKAGES[0]}"; then
  need_update=1
fi

echo "install-deps: installing ${missing[*]}" >&2
if [ "$need_update" -eq 1 ]; then
  $SUDO apt-get update
fi
# A fresh machine may have no package lists yet; retry once after an update.
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
for p in "${NGTCP2_PACKAGES[@]}"; do
  v="$(installed_version "$p")"
  if [ -z "$v" ] || ! dpkg --compare-versions "$v" ge "$NGTCP2_MIN"; then
    echo "install-deps: $p ${v:-not installed} is older than $NGTCP2_MIN;" \
      "bookworm-backports must be reachable" >&2
    exit 1
  fi
done
# The packaged services must not run on their own: tests start private instances.
for svc in postgresql fail2ban prometheus; do
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl stop "$svc" >/dev/null 2>&1 || true; fi
done
