#!/usr/bin/env bash
# container_image.sh BUILD_DIR SOURCE_DIR: packs the built tree into a .deb, builds the relay's
# container image from it with scripts/build-image.sh (as `make image` does) and runs it with
# podman on the host network, everything bound to loopback: the relay registers with
# kestal-devcoord using a one-time token, two kestal-agents exchange datagrams and a forwarded
# stream through it, /healthz and the image's health check answer, `podman stop` ends it with
# exit status 0 while a connected agent hears "shutdown", and a new container on the same
# volume keeps the identity without a token. Firewall mode nftables starts only with
# CAP_NET_ADMIN (checked in a container without network, so the host's rules stay untouched).
# Removes its containers, volumes and image again.
# Exits 77 (skipped) when podman cannot run containers here.
set -uo pipefail

build=$(realpath "$1")
src=$(realpath "$2")
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root for podman's system storage and mmdebstrap"
for tool in podman runc mmdebstrap cpack curl openssl python3; do
  command -v "$tool" >/dev/null || skip "$tool missing (scripts/install-deps.sh installs it)"
done
export CONTAINERS_CONF=${CONTAINERS_CONF:-$src/scripts/containers.conf}
read -r -a podman_args <<<"${KESTAL_PODMAN_ARGS:---runtime runc --cgroup-manager=cgroupfs}"
# Where systemd does not run, podman says on every start and stop that it cannot schedule
# the health check; that noise goes to a log (the check itself is run by hand below).
podman() { command podman "${podman_args[@]}" "$@" 2>>"$podman_log"; }
podman_log=/dev/null
logs() { command podman "${podman_args[@]}" logs "$1" 2>&1; }
if ! info=$(command podman "${podman_args[@]}" info 2>&1); then
  skip "podman cannot run here: $(tail -n 3 <<<"$info")"
fi
for prog in kestal-relay kestal-agent kestal-devcoord; do
  [ -x "$build/$prog" ] || { echo "FAIL: $build/$prog is not built"; exit 1; }
done

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@" >/dev/null; then echo "ok: $what"; else fail "$what"; fi; }

id=$$-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
image=localhost/kestal-relay-test:$id
ctr=kestal-image-test-$id
vol=kestal-image-test-$id
fwvol=kestal-image-test-fw-$id
work=$(mktemp -d /tmp/kestal-image-test.XXXXXX)
podman_log=$work/podman.log
coord_pid=""
agent_pids=()

cleanup() {
  for c in "$ctr" "$ctr-2" "$ctr-fw"; do podman rm -f -t 0 "$c" >/dev/null 2>&1 || true; done
  for v in "$vol" "$fwvol"; do podman volume rm -f "$v" >/dev/null 2>&1 || true; done
  podman rmi -f "$image" >/dev/null 2>&1 || true
  for pid in "${agent_pids[@]}" "$coord_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# ---- the image ---------------------------------------------------------------------------
if ! (cd "$build" && cpack --config CPackConfig.cmake -B "$work/deb" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1
fi
deb=$(ls "$work"/deb/kestal-relay_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no .deb produced"; exit 1; }
if ! bash "$src/scripts/build-image.sh" "$deb" "$image" >"$work/build.log" 2>&1; then
  cat "$work/build.log"; echo "FAIL: build-image.sh"; exit 1
fi
tail -n 1 "$work/build.log"

# A container that cannot start even as root without network is this host's limit, not the
# image's.
if ! podman run --rm --no-healthcheck --user 0 --network none --entrypoint /bin/true "$image"; then
  skip "podman cannot run a container here: $(tail -n 3 "$podman_log")"
fi

field() { podman image inspect -f "$1" "$image"; }
# in_image PROGRAM ARGS...: runs PROGRAM in a throwaway container of the image.
in_image() { podman run --rm --no-healthcheck --network none --entrypoint "$1" "$image" "${@:2}"; }
user=$(field '{{.Config.User}}')
check "the image runs as a numeric non-root user ($user)" \
  bash -c '[[ $1 =~ ^[0-9]+:[0-9]+$ ]] && [ "${1%%:*}" -ne 0 ]' _ "$user"
check "the image runs as the package's user" test "$(in_image id -un)" = kestal-relay
check "the state directory is a volume" \
  grep -q '/var/lib/kestal:' <<<"$(field '{{.Config.Volumes}}')"
check "STOPSIGNAL SIGTERM" test "$(field '{{.Config.StopSignal}}')" = SIGTERM
check "the entry point is the relay" \
  test "$(field '{{.Config.Entrypoint}}')" = "[/usr/bin/kestal-relay]"
check "HEALTHCHECK runs the health check" \
  grep -q kestal-relay-healthcheck <<<"$(field '{{.Config.Healthcheck.Test}}')"
ports=$(field '{{.Config.ExposedPorts}}')
check "QUIC port 4243/udp is declared" grep -q '4243/udp' <<<"$ports"
check "management port 8082/tcp is declared" grep -q '8082/tcp' <<<"$ports"
packages=$(in_image dpkg-query -W -f='${Package} ${Version}\n')
check "the relay is the package's version" \
  grep -qx "kestal-relay $(dpkg-deb -f "$deb" Version)" <<<"$packages"
check "no development packages" \
  bash -c '! grep -Eq -- "-dev |^(gcc|g\+\+|make|cmake) " <<<"$1"' _ "$packages"
check "no documentation beyond copyright files" \
  test -z "$(in_image find /usr/share/doc /usr/share/man -type f ! -name copyright)"

# ---- coordinator, certificates, ports -----------------------------------------------------
port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1]=="udp" else socket.SOCK_STREAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' "$1"
}
mgmt_port=$(port tcp)
quic_port=$(port udp)
token="image-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
"$build/kestal-devcoord" -dir "$work/coord" -token "$token" -request-client-cert \
  -mesh-server-cert >"$work/coord.log" 2>&1 &
coord_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/coord/url" ] && break
  kill -0 "$coord_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/coord/url" ]; then
  cat "$work/coord.log"; echo "FAIL: kestal-devcoord did not start"; exit 1
fi
coord_url=$(cat "$work/coord/url")

issue() { # issue NAME: an agent certificate of the mesh CA
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null &&
    printf 'extendedKeyUsage=clientAuth\n' >"$work/$1.ext" &&
    openssl x509 -req -in "$work/$1.csr" -CA "$work/coord/mesh-ca.pem" \
      -CAkey "$work/coord/mesh-ca.key" -CAcreateserial -days 1 -extfile "$work/$1.ext" \
      -out "$work/$1.pem" 2>/dev/null
}
issue agent-a && issue agent-b || { echo "FAIL: agent certificates"; exit 1; }
agent() { # agent NAME COMMAND ARGS...
  local name=$1 cmd=$2; shift 2
  "$build/kestal-agent" "$cmd" -relay "127.0.0.1:$quic_port" -ca "$work/coord/mesh-ca.pem" \
    -timeout 10s -cert "$work/$name.pem" -key "$work/$name.key" "$@"
}

# ---- the relay in a container ---------------------------------------------------------------
# run_relay NAME [ARGS...]: the relay on the host network with the state volume, without any
# capability (firewall mode off) on a read-only root; the coordinator's certificate comes from
# its mesh CA, given read-only.
run_relay() {
  local name=$1; shift
  podman run -d --name "$name" --network host --stop-timeout 45 --read-only \
    --cap-drop ALL --security-opt no-new-privileges \
    -v "$vol:/var/lib/kestal" -v "$work/coord/mesh-ca.pem:/etc/kestal/coordinator-ca.pem:ro" \
    -e SSL_CERT_FILE=/etc/kestal/coordinator-ca.pem \
    -e KESTAL_RELAY_COORDINATOR_URL="$coord_url" -e KESTAL_RELAY_INSECURE_HTTP=true \
    -e KESTAL_RELAY_LISTEN="127.0.0.1:$mgmt_port" \
    -e KESTAL_RELAY_QUIC_LISTEN="127.0.0.1:$quic_port" \
    "$@" "$image" >/dev/null
}
wait_healthy() { # wait_healthy NAME: until /healthz answers from the host (bounded)
  for _ in $(seq 1 300); do
    curl -fsS "http://127.0.0.1:$mgmt_port/healthz" >/dev/null 2>&1 && return 0
    [ "$(podman inspect -f '{{.State.Running}}' "$1" 2>/dev/null)" = true ] || break
    sleep 0.1
  done
  echo "relay in $1 did not come up:"; logs "$1" | tail -n 30; return 1
}
wait_log() { # wait_log NAME REGEX [COUNT]: until COUNT lines of the container's log match
  for _ in $(seq 1 100); do
    [ "$(logs "$1" | grep -cE -- "$2")" -ge "${3:-1}" ] && return 0
    sleep 0.1
  done
  echo "timed out waiting for $2 in the log of $1"; return 1
}
# A log line (keys in order) saying that agent-b identified itself.
b_identified='"agent_id":"agent-b".*"msg":"relay_agent_identified"'
stop_relay() { # stop_relay NAME: podman stop, then the exit status
  podman stop -t 45 "$1" >/dev/null
  podman inspect -f '{{.State.ExitCode}}' "$1"
}
state_file() { echo "$(podman volume inspect -f '{{.Mountpoint}}' "$vol")/relay.state"; }
relay_id() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["relay_id"])' "$(state_file)"
}

podman volume create "$vol" >/dev/null
run_relay "$ctr" -e KESTAL_RELAY_RELAY_TOKEN="$token" || { echo "FAIL: podman run"; exit 1; }
wait_healthy "$ctr" || { echo "FAIL: the relay did not start"; exit 1; }
echo "ok: /healthz answers from the host"
check "the image's health check passes" podman healthcheck run "$ctr"
first_id=$(relay_id)
check "registered with the token (relay id $first_id)" test -n "$first_id"
state=$(state_file)
check "identity file in the volume, the relay user's, mode 0600" \
  test "$(stat -c '%u %a' "$state")" = "${user%%:*} 600"
check "mesh certificate, key and CA bundle in the volume" \
  test -s "${state%/*}/relay.pem" -a -s "${state%/*}/relay.key" -a -s "${state%/*}/mesh-ca.pem"

agent agent-b listen -count 4 -duration 20s >"$work/b.out" 2>"$work/b.err" &
listener=$!
agent_pids+=("$listener")
wait_log "$ctr" "$b_identified" || fail "agent-b did not identify"
check "agent-a sends datagrams" \
  agent agent-a send -to agent-b -count 3 -payload "through the image" -rate 20
check "agent-a forwards a stream" \
  bash -c 'echo "a stream through the image" | "$@"' _ "$build/kestal-agent" forward \
  -relay "127.0.0.1:$quic_port" -ca "$work/coord/mesh-ca.pem" -timeout 10s \
  -cert "$work/agent-a.pem" -key "$work/agent-a.key" -to agent-b 2>"$work/forward.err"
wait "$listener"; listener_status=$?
check "agent-b received everything (status $listener_status)" test "$listener_status" -eq 0
b64() { printf '%s' "$1" | base64 -w0; }
check "agent-b got the 3 datagrams" \
  test "$(grep -cxF "{\"datagram\":\"$(b64 'through the image')\"}" "$work/b.out")" -eq 3
check "agent-b got the stream" \
  grep -qxF "{\"stream\":\"$(b64 $'a stream through the image\n')\"}" "$work/b.out"
[ "$failures" -eq 0 ] || { cat "$work/b.out" "$work/b.err"; logs "$ctr" | tail -n 30; }

# An agent that stays connected hears why the relay goes away.
agent agent-b listen >"$work/stay.out" 2>"$work/stay.err" &
stay=$!
agent_pids+=("$stay")
wait_log "$ctr" "$b_identified" 2 || fail "the staying agent did not identify"
status=$(stop_relay "$ctr")
check "podman stop ends the relay with status 0 (got $status)" test "$status" = 0
check "the relay finished its graceful shutdown" wait_log "$ctr" graceful_shutdown_complete
stay_status=0
for _ in $(seq 1 100); do kill -0 "$stay" 2>/dev/null || break; sleep 0.1; done
wait "$stay" || stay_status=$?
check "the connected agent ended with status 1" test "$stay_status" -eq 1
check "the connected agent heard \"shutdown\"" grep -q shutdown "$work/stay.err"
[ "$failures" -eq 0 ] || { cat "$work/stay.err"; logs "$ctr" | tail -n 30; }

# A new container on the same volume, without a token: the identity and certificate stay.
podman rm "$ctr" >/dev/null
run_relay "$ctr-2" || { echo "FAIL: podman run (second container)"; exit 1; }
if wait_healthy "$ctr-2"; then
  check "the identity is kept across containers" test "$(relay_id)" = "$first_id"
  check "the coordinator saw one registration only" \
    test "$(grep -c '"path":"/v1/relay/register"' "$work/coord.log")" -eq 1
  check "agents reach the restarted relay" agent agent-a ping
  status=$(stop_relay "$ctr-2")
  check "the second container stops with status 0 (got $status)" test "$status" = 0
else
  fail "the relay did not start again on its volume"
fi

# ---- firewall mode nftables: CAP_NET_ADMIN, nothing else ----------------------------------
# A stored identity lets the relay start without coordinator; flags after the image name go
# to the relay (-quic-listen= : no agents here). The container's own network namespace takes
# the table.
fwdir=$(podman volume inspect -f '{{.Mountpoint}}' "$(podman volume create "$fwvol")")
printf '{"relay_id": "relay-fw", "relay_secret": "s3cret"}\n' >"$fwdir/relay.state"
chown "$user" "$fwdir/relay.state"
chmod 0600 "$fwdir/relay.state"
fw_run() {
  podman run --name "$ctr-fw" --network none -v "$fwvol:/var/lib/kestal" \
    -e KESTAL_RELAY_FIREWALL_MODE=nftables -e KESTAL_RELAY_INSECURE_HTTP=true \
    -e KESTAL_RELAY_LISTEN=127.0.0.1:8082 "$@" "$image" -quic-listen=
}
fw_run -d >/dev/null
for _ in $(seq 1 100); do
  [ "$(podman inspect -f '{{.State.Running}}' "$ctr-fw")" = true ] || break
  sleep 0.1
done
check "without CAP_NET_ADMIN nftables mode stops the relay with status 1" \
  test "$(podman inspect -f '{{.State.ExitCode}}' "$ctr-fw")" = 1
check "... naming the firewall" grep -q firewall_bootstrap_error <<<"$(logs "$ctr-fw")"
podman rm -f "$ctr-fw" >/dev/null
fw_run -d --cap-add NET_ADMIN >/dev/null
if wait_log "$ctr-fw" firewall_initialize_complete; then
  echo "ok: with CAP_NET_ADMIN the relay installs its table"
  check "the relay serves in nftables mode" podman healthcheck run "$ctr-fw"
  check "the table is in the container's namespace" \
    podman exec --user 0 "$ctr-fw" nft list table inet kestal
else
  fail "nftables mode with CAP_NET_ADMIN"; logs "$ctr-fw" | tail -n 20
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
