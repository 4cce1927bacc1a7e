#!/usr/bin/env bash
# package_install.sh BUILD_DIR SOURCE_DIR: packs the already-built tree into a .deb, installs it
# with dpkg, checks that the programs run and that every file the systemd unit names is in
# place, then purges it again. Leaves the host as it found it, also when a check fails.
# Needs root and dpkg; exits 77 (skipped) without them or when the host already has the package.
set -uo pipefail

build=$(realpath "$1")
src=$(realpath "$2")
pkg=kestal-relay
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root to install packages"
command -v dpkg >/dev/null && command -v cpack >/dev/null || skip "dpkg or cpack missing"
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'installed'; then
  skip "$pkg is installed on this host; not touching it"
fi
for f in /usr/bin/kestal-relay /usr/bin/kestal-agent /etc/default/kestal-relay \
         /usr/lib/systemd/system/kestal-relay.service; do
  [ -e "$f" ] && skip "$f exists outside the package; not touching it"
done
[ -x "$build/kestal-relay" ] || { echo "FAIL: $build/kestal-relay is not built"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@" >/dev/null; then echo "ok: $what"; else fail "$what"; fi; }

had_user=0; getent passwd kestal-relay >/dev/null && had_user=1
had_group=0; getent group kestal-relay >/dev/null && had_group=1
had_state=0; [ -e /var/lib/kestal ] && had_state=1
work=$(mktemp -d)

cleanup() {
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv 'not-installed'; then
    dpkg -P "$pkg" >/dev/null 2>&1 || echo "cleanup: dpkg -P $pkg failed"
  fi
  if [ "$had_user" -eq 0 ] && getent passwd kestal-relay >/dev/null; then
    userdel kestal-relay >/dev/null 2>&1 || true
  fi
  if [ "$had_group" -eq 0 ] && getent group kestal-relay >/dev/null; then
    groupdel kestal-relay >/dev/null 2>&1 || true
  fi
  if [ "$had_state" -eq 0 ] && [ -d /var/lib/kestal ]; then
    rmdir /var/lib/kestal 2>/dev/null || echo "cleanup: /var/lib/kestal not empty, left in place"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Pack into a scratch directory so the build tree only gains nothing.
if ! (cd "$build" && cpack --config CPackConfig.cmake -B "$work" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1
fi
deb=$(ls "$work"/${pkg}_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no .deb produced"; exit 1; }
echo "package: $(basename "$deb") ($(du -h "$deb" | cut -f1))"

# Depends names exactly the packages of the shared libraries the two binaries link (as
# dpkg-shlibdeps computes them), nothing more and nothing less.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# ownerOf prints the package that owns a library; with /lib merged into /usr the package may
# have registered it under either name.
ownerOf() {
  local real; real=$(realpath "$1")
  for c in "$1" "$real" "${1#/usr}" "${real#/usr}" "/usr$1"; do
    dpkg -S "$c" 2>/dev/null | head -n1 | cut -d: -f1 | grep . && return 0
  done
  return 1
}
declare -A want=()
for bin in "$build/kestal-relay" "$build/kestal-agent"; do
  for soname in $(objdump -p "$bin" | awk '/NEEDED/ {print $2}'); do
    path=$(ldconfig -p | awk -v s="$soname" '$1 == s {print $NF; exit}')
    owner=$(ownerOf "$path")
    [ -n "$owner" ] && want[$owner]=1 || fail "no package owns $soname ($path)"
  done
done
check "the binaries link shared libraries" test "${#want[@]}" -gt 0
declare -A have=()
for dep in $(tr ',' '\n' <<<"$depends" | sed 's/(.*)//; s/[[:space:]]//g'); do have[$dep]=1; done
for p in "${!want[@]}"; do check "Depends names $p" test -n "${have[$p]:-}"; done
for p in "${!have[@]}"; do check "Depends entry $p is a linked library" test -n "${want[$p]:-}"; done

listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/kestal-relay ./usr/bin/kestal-agent ./usr/lib/systemd/system/kestal-relay.service \
         ./etc/default/kestal-relay ./usr/share/man/man1/kestal-relay.1.gz \
         ./usr/share/man/man1/kestal-agent.1.gz ./usr/share/doc/kestal-relay/copyright \
         ./usr/lib/sysusers.d/kestal-relay.conf \
         ./usr/share/doc/kestal-relay/examples/nftables.conf; do
  check "package holds $f" grep -qx -- "$f" <<<"$listing"
done
ctrl=$work/control
dpkg-deb -e "$deb" "$ctrl"
check "the environment file is a conffile" grep -qx /etc/default/kestal-relay "$ctrl/conffiles"

if ! dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1; then
  cat "$work/dpkg-i.log"; echo "FAIL: dpkg -i"; exit 1
fi
echo "ok: dpkg -i"

# -h prints the usage on standard output and ends with status 0; a missing library would end
# with 127 and a loader message instead.
for prog in kestal-relay; do
  out=$("/usr/bin/$prog" -h 2>&1); status=$?
  check "$prog -h exits 0" test "$status" -eq 0
  check "$prog -h writes nothing on stderr" test -z "$("/usr/bin/$prog" -h 2>&1 >/dev/null)"
  check "$prog -h prints the flags" grep -q -- '-quic-listen' <<<"$out"
  check "$prog -h loads every library" bash -c "! grep -q 'error while loading shared libraries' <<<'$out'"
done
out=$(/usr/bin/kestal-agent 2>&1); status=$?
check "kestal-agent without a command is a usage error" test "$status" -eq 2
check "kestal-agent prints its usage" grep -q 'usage: kestal-agent' <<<"$out"

# Everything the unit refers to exists after installation.
unit=/usr/lib/systemd/system/kestal-relay.service
value() { sed -n "s/^$1=//p" "$unit" | head -n1; }
exec_start=$(value ExecStart | awk '{print $1}')
check "ExecStart $exec_start is executable" test -x "$exec_start"
env_file=$(value EnvironmentFile); env_file=${env_file#-}
check "EnvironmentFile $env_file exists" test -f "$env_file"
check "EnvironmentFile is readable by root only" test "$(stat -c '%a %U' "$env_file")" = "600 root"
check "EnvironmentFile sets nothing by default" bash -c "! grep -Eq '^[^#[:space:]]' '$env_file'"
user=$(value User)
check "User $user exists" getent passwd "$user"
check "Group exists" getent group "$(value Group)"
state=/var/lib/$(value StateDirectory)
check "state directory $state exists" test -d "$state"
check "state directory belongs to $user, mode 0700" test "$(stat -c '%U %a' "$state")" = "$user 700"
check "the default state file lies in the state directory" grep -q "RELAY_STATE=$state/" "$env_file"
check "SyslogIdentifier is kestal-relay" test "$(value SyslogIdentifier)" = kestal-relay

usage=$(/usr/bin/kestal-relay -h 2>&1)
# Every relay variable of the usage text is listed in the environment file. The usage shows flag
# names; the variable suffixes differ for a few of them.
declare -A suffix=([relay-reg-token]=RELAY_TOKEN [relay-state]=RELAY_STATE
                   [relay-region]=RELAY_REGION [acme-http-addr]=ACME_HTTP)
for flag in listen coordinator-url api-token db-url mesh-ca-cert mesh-cert mesh-key tls-cert \
            tls-key insecure-http metrics-public metrics-allowed-ips acme-domains acme-email \
            acme-cache acme-http-addr quic-listen quic-public-addr firewall-mode xdp-acl-iface \
            rate-limit rate-burst max-connections quic-workers relay-state relay-reg-token relay-region \
            mtu; do
  s=${suffix[$flag]:-$(tr 'a-z-' 'A-Z_' <<<"$flag")}
  check "environment file lists KESTAL_RELAY_$s" grep -q "^#KESTAL_RELAY_$s=" "$env_file"
  # The default written there is the relay's own, as its usage text reports it.
  def=$(awk -v f="  -$flag " 'index($0, f) == 1 {getline; if (match($0, /\(default "?[^")]*"?\)/)) {
      d = substr($0, RSTART + 9, RLENGTH - 10); gsub(/"/, "", d); print d } }' <<<"$usage")
  if [ -n "$def" ] && [ "$flag" != acme-cache ]; then
    check "KESTAL_RELAY_$s defaults to $def" grep -qx "#KESTAL_RELAY_$s=$def" "$env_file"
  fi
done

if command -v systemd-analyze >/dev/null 2>&1; then
  check "systemd-analyze verify accepts the installed unit" \
    env SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$unit"
fi

dpkg -r "$pkg" >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; fail "dpkg -r"; }
check "dpkg -r removes the relay" test ! -e /usr/bin/kestal-relay
check "dpkg -r removes the unit" test ! -e "$unit"
check "dpkg -r keeps the edited configuration" test -f /etc/default/kestal-relay
dpkg -P "$pkg" >"$work/dpkg-p.log" 2>&1 || { cat "$work/dpkg-p.log"; fail "dpkg -P"; }
check "dpkg -P removes the configuration" test ! -e /etc/default/kestal-relay

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
