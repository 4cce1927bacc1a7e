#!/usr/bin/env bash
# demo.sh BUILD_DIR: a development coordinator, a relay and two agents on loopback. Starts
# kestal-devcoord (its own CA and mesh CA), starts the relay with only a one-time registration
# token: it registers, obtains its mesh certificate from the coordinator and opens its QUIC
# listener. agent-a then sends datagrams to agent-b and opens a forwarded stream to it; the
# demo prints what agent-b received, an excerpt of /metrics, waits for the relay's first
# heartbeat (30 s after start; KESTAL_DEMO_SKIP_HEARTBEAT=1 skips the wait), then stops the
# relay with SIGTERM (the script exits with the relay's status).
set -euo pipefail
build=${1:-build/dev}
relay="$build/kestal-relay"
agent="$build/kestal-agent"
devcoord="$build/kestal-devcoord"
work=$(mktemp -d /tmp/kestal-demo.XXXXXX)
relay_pid=""
listener_pid=""
coord_pid=""
cleanup() {
  for pid in "$listener_pid" "$relay_pid" "$coord_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
umask 077

port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1]=="udp" else socket.SOCK_STREAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' "$1"
}
mgmt_port=$(port tcp)
quic_port=$(port udp)
token="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"

echo "== development coordinator (kestal-devcoord) in $work/coord"
"$devcoord" -dir "$work/coord" -token "$token" -request-client-cert -mesh-server-cert \
  >"$work/coord.log" 2>&1 &
coord_pid=$!
for _ in $(seq 1 100); do
  if [ -s "$work/coord/url" ]; then break; fi
  if ! kill -0 "$coord_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ ! -s "$work/coord/url" ]; then
  echo "coordinator did not come up:"; cat "$work/coord.log"; exit 1
fi
coord_url=$(cat "$work/coord/url")
echo "   listening at $coord_url; mesh CA: $(openssl x509 -in "$work/coord/mesh-ca.pem" -noout -subject)"
coord_admin() { # coord_admin PATH [BODY]
  curl -sS --cacert "$work/coord/mesh-ca.pem" -H 'Content-Type: application/json' \
    -d "${2:-}" "$coord_url$1"
}

echo "== agent certificates from the coordinator's mesh CA"
openssl_quiet() { openssl "$@" 2>/dev/null; }
issue() { # issue NAME CN
  openssl_quiet req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=$2" -keyout "$work/$1.key" -out "$work/$1.csr"
  printf 'extendedKeyUsage=clientAuth\n' >"$work/$1.ext"
  openssl_quiet x509 -req -in "$work/$1.csr" -CA "$work/coord/mesh-ca.pem" \
    -CAkey "$work/coord/mesh-ca.key" -CAcreateserial -days 1 -extfile "$work/$1.ext" \
    -out "$work/$1.pem"
}
issue agent-a agent-a
issue agent-b agent-b
for n in agent-a agent-b; do
  echo "   $n: $(openssl x509 -in "$work/$n.pem" -noout -subject)"
done

echo "== starting kestal-relay with a registration token only (management 127.0.0.1:$mgmt_port, QUIC 127.0.0.1:$quic_port)"
SSL_CERT_FILE="$work/coord/mesh-ca.pem" \
  "$relay" -insecure-http -listen "127.0.0.1:$mgmt_port" -quic-listen "127.0.0.1:$quic_port" \
  -coordinator-url "$coord_url" -relay-reg-token "$token" -relay-state "$work/relay.state" \
  -mesh-ca-cert "$work/mesh-ca.pem" -mesh-cert "$work/relay.pem" -mesh-key "$work/relay.key" \
  >"$work/relay.log" 2>&1 &
relay_pid=$!
up=0
for _ in $(seq 1 200); do
  if curl -fsS "http://127.0.0.1:$mgmt_port/healthz" >/dev/null 2>&1; then up=1; break; fi
  if ! kill -0 "$relay_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ "$up" != 1 ]; then
  echo "relay did not come up:"; cat "$work/relay.log"; exit 1
fi
relay_id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["relay_id"])' "$work/relay.state")
secret=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["relay_secret"])' "$work/relay.state")
echo "   registered as $relay_id (state file $(stat -c %a "$work/relay.state"), secret of ${#secret} characters)"
echo "   relay certificate: $(openssl x509 -in "$work/relay.pem" -noout -subject -issuer | tr '\n' ' ')"
grep -E 'relay_cert_startup|register' "$work/relay.log" | cut -c1-200 | sed 's/^/   /' || true

common=(-relay "127.0.0.1:$quic_port" -ca "$work/coord/mesh-ca.pem" -timeout 10s)
wait_log() { # wait_log TEXT: until the relay log holds TEXT (bounded)
  for _ in $(seq 1 100); do
    if grep -q "$1" "$work/relay.log"; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for: $1"; return 1
}

echo "== agent-b listens (identifies, then prints what reaches it)"
"$agent" listen "${common[@]}" -cert "$work/agent-b.pem" -key "$work/agent-b.key" \
  -count 4 -duration 20s >"$work/agent-b.out" 2>"$work/agent-b.err" &
listener_pid=$!
wait_log '"agent_id":"agent-b"'

echo "== agent-a sends 3 datagrams to agent-b"
"$agent" send "${common[@]}" -cert "$work/agent-a.pem" -key "$work/agent-a.key" \
  -to agent-b -count 3 -payload "hello from agent-a" -rate 20

echo "== agent-a opens a forwarded stream to agent-b"
echo "a line spliced through the relay" |
  "$agent" forward "${common[@]}" -cert "$work/agent-a.pem" -key "$work/agent-a.key" -to agent-b

listener_status=0
wait "$listener_pid" || listener_status=$?
listener_pid=""
echo "== agent-b received (exit status $listener_status)"
while IFS= read -r line; do
  kind=$(printf '%s' "$line" | sed -E 's/^\{"([a-z]+)":.*/\1/')
  data=$(printf '%s' "$line" | sed -E 's/^\{"[a-z]+":"([^"]*)"\}$/\1/' | base64 -d)
  printf '   %-8s %s\n' "$kind" "$data"
done <"$work/agent-b.out"

echo "== /metrics (excerpt; the relay secret is the bearer token once the relay has an identity)"
curl -sS -H "Authorization: Bearer $secret" "http://127.0.0.1:$mgmt_port/metrics" |
  grep -E '^kestal_(quic_(connections_total|datagrams_(in|out)_total|bytes_(in|out)_total)|relay_(agent_identify_total|stream_forward_total))' |
  sed 's/^/   /' || true

if [ "${KESTAL_DEMO_SKIP_HEARTBEAT:-0}" != 1 ]; then
  echo "== waiting for the first heartbeat (sent 30 s after start, over mutual TLS)"
  beats="[]"
  for _ in $(seq 1 450); do
    beats=$(coord_admin /admin/heartbeats)
    if [ "$beats" != "[]" ]; then break; fi
    sleep 0.1
  done
  printf '%s\n' "$beats" | python3 -c 'import json,sys
beats = json.load(sys.stdin)
if not beats:
    print("   no heartbeat arrived"); sys.exit(0)
b = beats[0]; body = b["body"]
print("   relay_id=%s mutual_tls=%s connections=%s public_addr=%s http_addr=%s" % (b["relay_id"],
      b["client_cert_verified"], body.get("connections", 0), body.get("public_addr"), body.get("http_addr")))'
fi

echo "== stopping the relay with SIGTERM"
kill -TERM "$relay_pid"
status=0
wait "$relay_pid" || status=$?
relay_pid=""
kill -TERM "$coord_pid" 2>/dev/null || true
wait "$coord_pid" 2>/dev/null || true
coord_pid=""
echo "== relay log (data plane)"
grep -E 'quic_connection_(added|closed)|relay_agent_identified|relay_stream_decoded|stream_forward' \
  "$work/relay.log" | cut -c1-220 | sed 's/^/   /' || true
echo "== exit status: $status"
exit "$status"
