#!/usr/bin/env bash
# demo.sh BUILD_DIR: starts the relay with a throwaway configuration, shows its log lines and
# stops it with SIGTERM.
set -euo pipefail
build=${1:-build/dev}
relay="$build/kestal-relay"
work=$(mktemp -d /tmp/kestal-demo.XXXXXX)
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ] && kill -0 "$relay_pid" 2>/dev/null; then kill -KILL "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
mgmt_port=$(port)

# A stored relay identity (as left by an earlier registration) lets the relay start without a
# coordinator.
printf '{\n  "relay_id": "relay-demo",\n  "relay_secret": "demo-secret"\n}' >"$work/relay.state"
chmod 600 "$work/relay.state"

echo "== starting kestal-relay (management on 127.0.0.1:$mgmt_port)"
KESTAL_RELAY_RELAY_STATE="$work/relay.state" KESTAL_RELAY_METRICS_PUBLIC=true \
  "$relay" -insecure-http -listen "127.0.0.1:$mgmt_port" -quic-listen "" >"$work/relay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 1 50); do
  if curl -fsS "http://127.0.0.1:$mgmt_port/healthz" >/dev/null 2>&1; then break; fi
  sleep 0.2
done
echo "== GET /healthz"; curl -sS "http://127.0.0.1:$mgmt_port/healthz" || true; echo
echo "== GET /info"; curl -sS "http://127.0.0.1:$mgmt_port/info" || true; echo
echo "== GET /metrics (excerpt)"; curl -sS "http://127.0.0.1:$mgmt_port/metrics" | grep -E '^kestal_relay_(health|ready|uptime)' | head -n 8 || true
echo "== stopping with SIGTERM"
kill -TERM "$relay_pid"
status=0
wait "$relay_pid" || status=$?
relay_pid=""
echo "== relay log"
cat "$work/relay.log"
echo "== exit status: $status"
exit "$status"
