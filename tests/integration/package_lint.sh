#!/usr/bin/env bash
# package_lint.sh BUILD_DIR SOURCE_DIR: packs the already-built tree into a .deb and runs lintian
# on it: no errors and no warnings, and no override in use but the deliberate one (the
# environment file holds secrets and is 0600). Also checks what lintian does not: the
# changelog's top entry is the package's version, and the compressed files carry no name or
# time stamp. lintian comes from scripts/install-deps.sh.
set -uo pipefail

build=$(realpath "$1")
src=$(realpath "$2")
command -v lintian >/dev/null 2>&1 ||
  { echo "FAIL: lintian missing (run scripts/install-deps.sh)"; exit 1; }
command -v cpack >/dev/null 2>&1 || { echo "FAIL: cpack missing"; exit 1; }
[ -x "$build/kestal-relay" ] || { echo "FAIL: $build/kestal-relay is not built"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! (cd "$build" && cpack --config CPackConfig.cmake -B "$work" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1
fi
deb=$(ls "$work"/kestal-relay_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no .deb produced"; exit 1; }

# Root is how CI runs; lintian only advises against it.
if ! lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1; then
  fail "lintian reports errors or warnings"
fi
grep -v 'running with root privileges' "$work/lintian.txt" || true
# A second pass lists the overrides in use (its exit status counts them as findings).
lintian --show-overrides "$deb" >"$work/overrides.txt" 2>&1 || true
overrides=$(grep '^O: ' "$work/overrides.txt")
[ "$overrides" = "O: kestal-relay: non-standard-file-perm 0600 != 0644 [etc/default/kestal-relay]" ] ||
  fail "overrides in use other than the 0600 environment file: $overrides"

version=$(dpkg-deb -f "$deb" Version)
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
doc=$work/root/usr/share/doc/kestal-relay
head -n1 <(zcat "$doc/changelog.gz") | grep -q "^kestal-relay ($version) " ||
  fail "changelog.gz does not start with version $version: $(zcat "$doc/changelog.gz" | head -n1)"
for gz in "$doc/changelog.gz" "$work"/root/usr/share/man/man1/*.gz; do
  # Bytes 4-7: flags (no FNAME) and MTIME (zero).
  header=$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' \n')
  [ "$header" = "0000000000" ] || fail "$(basename "$gz") carries a name or time stamp ($header)"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "lintian: clean"
