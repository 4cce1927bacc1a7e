#!/usr/bin/env bash
# demo.sh BUILD_DIR: a relay and two agents on loopback. Generates a throwaway mesh CA and
# certificates, starts the relay with a relay state file, lets agent-a send datagrams to
# agent-b and open a forwarded stream to it, prints what agent-b received and an excerpt of
# /metrics, then stops the relay with SIGTERM (the script exits with the relay's status).
set -euo pipefail
build=${1:-build/dev}
relay="$build/kestal-relay"
agent="$build/kestal-agent"
work=$(mktemp -d /tmp/kestal-demo.XXXXXX)
relay_pid=""
listener_pid=""
cleanup() {
  for pid in "$listener_pid" "$relay_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1]=="udp" else socket.SOCK_STREAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' "$1"
}
mgmt_port=$(port tcp)
quic_port=$(port udp)

echo "== throwaway mesh CA and certificates in $work"
openssl_quiet() { openssl "$@" 2>/dev/null; }
openssl_quiet req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=Kestal Demo Mesh CA" -keyout "$work/ca.key" -out "$work/ca.pem"
issue() { # issue NAME CN
  openssl_quiet req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=$2" -keyout "$work/$1.key" -out "$work/$1.csr"
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n' >"$work/$1.ext"
  openssl_quiet x509 -req -in "$work/$1.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 1 -extfile "$work/$1.ext" -out "$work/$1.pem"
  chmod 0600 "$work/$1.key"
}
issue relay relay-demo
issue agent-a agent-a
issue agent-b agent-b
for n in relay agent-a agent-b; do
  echo "   $n: $(openssl x509 -in "$work/$n.pem" -noout -subject)"
done

echo "== relay state file"
umask 077
secret="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
printf '{\n  "relay_id": "relay-demo",\n  "relay_secret": "%s"\n}\n' "$secret" >"$work/relay.state"

echo "== starting kestal-relay (management 127.0.0.1:$mgmt_port, QUIC 127.0.0.1:$quic_port)"
"$relay" -insecure-http -listen "127.0.0.1:$mgmt_port" -quic-listen "127.0.0.1:$quic_port" \
  -mesh-ca-cert "$work/ca.pem" -mesh-cert "$work/relay.pem" -mesh-key "$work/relay.key" \
  -relay-state "$work/relay.state" >"$work/relay.log" 2>&1 &
relay_pid=$!
up=0
for _ in $(seq 1 100); do
  if curl -fsS "http://127.0.0.1:$mgmt_port/healthz" >/dev/null 2>&1; then up=1; break; fi
  if ! kill -0 "$relay_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ "$up" != 1 ]; then
  echo "relay did not come up:"; cat "$work/relay.log"; exit 1
fi

common=(-relay "127.0.0.1:$quic_port" -ca "$work/ca.pem" -timeout 10s)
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

echo "== stopping the relay with SIGTERM"
kill -TERM "$relay_pid"
status=0
wait "$relay_pid" || status=$?
relay_pid=""
echo "== relay log (data plane)"
grep -E 'quic_connection_(added|closed)|relay_agent_identified|relay_stream_decoded|stream_forward' \
  "$work/relay.log" | cut -c1-220 | sed 's/^/   /' || true
echo "== exit status: $status"
exit "$status"
