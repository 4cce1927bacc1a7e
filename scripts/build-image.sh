#!/usr/bin/env bash
# build-image.sh DEB [IMAGE]: builds the relay's container image IMAGE from the package DEB
# and prints its name and size. IMAGE defaults to localhost/kestal-relay:<version of DEB>,
# which is then also tagged :latest.
#
# The image's one layer is a Debian 12 root file system that mmdebstrap makes from Debian's
# archive: the minbase variant, DEB with the packages it depends on, ca-certificates (the
# coordinator's and the ACME CA's HTTPS), curl (the health check) and nftables (firewall mode
# nftables). Documentation, man pages and translations are left out; copyright files stay.
# packaging/Containerfile adds the run-time settings. bookworm-backports is among apt's
# sources, where apt takes only what bookworm lacks (backports never win by default), and it
# stays in the image's sources.list only when a package came from there. dpkg runs under
# mmdebstrap's eatmydata hook (no fsync while the throwaway root is built).
#
# Needs root (mmdebstrap's root mode and podman's system storage), podman and mmdebstrap, all
# from scripts/install-deps.sh. Environment:
#   KESTAL_IMAGE_MIRROR    Debian mirror (default http://deb.debian.org/debian)
#   KESTAL_IMAGE_SECURITY  Debian security mirror (default http://deb.debian.org/debian-security)
#   KESTAL_PODMAN_ARGS     podman's global options
#                          (default --runtime runc --cgroup-manager=cgroupfs)
#   CONTAINERS_CONF        podman's configuration (default scripts/containers.conf)
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)

# Run by mmdebstrap as a customize hook with the root file system's path, before it packs it.
customize() {
  local root=$1
  install -m 0755 "$src/packaging/container-healthcheck" \
    "$root/usr/local/bin/kestal-relay-healthcheck"
  if ! dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}\n' | grep -q '~bpo'; then
    sed -i '/ bookworm-backports /,+1d' "$root/etc/apt/sources.list"
  fi
  # The build host's name and resolver; every container runtime provides its own.
  rm -f "$root/etc/hostname" "$root/etc/resolv.conf"
}
if [ "${1:-}" = --customize ]; then
  customize "$2"
  exit 0
fi

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 DEB [IMAGE]" >&2
  exit 2
fi
[ -f "$1" ] || { echo "build-image: no package $1 (make package builds it)" >&2; exit 1; }
deb=$(realpath "$1")
for tool in mmdebstrap podman dpkg-deb; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-image: $tool missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
[ "$(id -u)" -eq 0 ] || { echo "build-image: needs root" >&2; exit 1; }

version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
name=localhost/kestal-relay
image=${2:-$name:$(printf '%s' "$version" | tr -c 'A-Za-z0-9_.-' '_')}
mirror=${KESTAL_IMAGE_MIRROR:-http://deb.debian.org/debian}
security=${KESTAL_IMAGE_SECURITY:-http://deb.debian.org/debian-security}
export CONTAINERS_CONF=${CONTAINERS_CONF:-$src/scripts/containers.conf}
read -r -a podman_args <<<"${KESTAL_PODMAN_ARGS:---runtime runc --cgroup-manager=cgroupfs}"
podman() { command podman "${podman_args[@]}" "$@"; }

work=$(mktemp -d /tmp/kestal-image.XXXXXX)
trap 'rm -rf "$work"' EXIT
started=$(date +%s)

echo "build-image: root file system from $mirror (bookworm minbase + $(basename "$deb"))" >&2
if ! mmdebstrap --variant=minbase --architectures="$arch" --format=tar --skip=output/dev \
  --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --hook-dir=/usr/share/mmdebstrap/hooks/eatmydata \
  --aptopt='Acquire::Languages "none"' \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/info/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/lintian/*' \
  --include="$deb" --include=ca-certificates,curl,nftables \
  --customize-hook="bash '$src/scripts/build-image.sh' --customize \"\$1\"" \
  bookworm "$work/rootfs.tar" \
  "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
  "deb $security bookworm-security main" "deb $mirror bookworm-backports main" \
  >"$work/mmdebstrap.log" 2>&1; then
  cat "$work/mmdebstrap.log" >&2
  echo "build-image: mmdebstrap failed" >&2
  exit 1
fi
# The package's postinst created its user; the image runs as it, by number.
passwd_line=$(tar -xOf "$work/rootfs.tar" ./etc/passwd | grep '^kestal-relay:') ||
  { echo "build-image: the package created no kestal-relay user" >&2; exit 1; }
uid=$(cut -d: -f3 <<<"$passwd_line")
gid=$(cut -d: -f4 <<<"$passwd_line")

cp "$src/packaging/Containerfile" "$work/Containerfile"
old_id=$(podman image inspect -f '{{.Id}}' "$image" 2>/dev/null || true)
# The docker format keeps HEALTHCHECK, which the OCI image configuration has no field for.
podman build --quiet --format docker --file "$work/Containerfile" \
  --build-arg VERSION="$version" --build-arg RELAY_UID="$uid" --build-arg RELAY_GID="$gid" \
  --tag "$image" "$work" >/dev/null
if [ -z "${2:-}" ]; then
  podman tag "$image" "$name:latest"
fi
new_id=$(podman image inspect -f '{{.Id}}' "$image")
# The image this one replaces under its name goes, unless something still uses or names it.
if [ -n "$old_id" ] && [ "$old_id" != "$new_id" ]; then
  podman rmi "$old_id" >/dev/null 2>&1 || true
fi

size=$(podman image inspect -f '{{.Size}}' "$image")
mb=$(awk -v s="$size" 'BEGIN { printf "%.1f", s / 1000000 }')
echo "image: $image ($mb MB, built in $(($(date +%s) - started)) s)"
