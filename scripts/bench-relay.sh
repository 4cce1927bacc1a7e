#!/usr/bin/env bash
# bench-relay.sh BUILD_DIR: relay load benchmark on loopback. Starts kestal-relay (throwaway
# mesh CA, relay state file, no coordinator) and the plain UDP forwarder baseline, then drives
# them with `kestal-agent bench`: datagram rate with 1 and 50 pairs, ping-pong latency, one
# FORWARD splice, new mutual-TLS connections per relay CPU second, the round trip of a
# well-behaved pair while one attacker works on the same relay (isolation), and the relay's
# resident memory with 1,000 and 5,000 idle identified agents, and a churn of 100 agent pairs
# that connect, exchange datagrams and a FORWARD echo, leave and come back. Every figure is
# printed next to the baseline measured in the same run, as a ratio.
#
# Environment: BENCH_DURATION (5s), BENCH_REPEAT (2), BENCH_IDLE ("1000 5000"),
# BENCH_HANDSHAKES (agents per handshake run, 1000), BENCH_ONLY (run only these groups:
# any of "rate latency splice handshake isolation idle churn"; default all),
# BENCH_CHURN (duration of the churn run, 60s; at most 150s),
# BENCH_RELAY_BIN (the relay binary; default BUILD_DIR/kestal-relay).
set -euo pipefail
build=${1:-build/release}
relay_bin=${BENCH_RELAY_BIN:-$build/kestal-relay}
agent="$build/kestal-agent"
duration=${BENCH_DURATION:-5s}
repeat=${BENCH_REPEAT:-2}
idle_counts=${BENCH_IDLE:-1000 5000}
handshakes=${BENCH_HANDSHAKES:-1000}
churn_duration=${BENCH_CHURN:-60s}
only=" ${BENCH_ONLY:-rate latency splice handshake isolation idle churn} "
want() { [[ "$only" == *" $1 "* ]]; }
for b in "$relay_bin" "$agent"; do
  [ -x "$b" ] || { echo "bench-relay: $b is not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kestal-bench-relay.XXXXXX)
relay_pid=""
fwd_pid=""
stop_pid() { # stop_pid PID: TERM, wait up to 5 s, then KILL
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$fwd_pid"
  stop_pid "$relay_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1]=="udp" else socket.SOCK_STREAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' "$1"
}

echo "== throwaway mesh CA and relay certificate in $work"
openssl_quiet() { openssl "$@" 2>/dev/null; }
openssl_quiet req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=Kestal Bench Mesh CA" -keyout "$work/ca.key" -out "$work/ca.pem"
openssl_quiet req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=relay-bench" -keyout "$work/relay.key" -out "$work/relay.csr"
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n' >"$work/relay.ext"
openssl_quiet x509 -req -in "$work/relay.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 1 -extfile "$work/relay.ext" -out "$work/relay.pem"
chmod 0600 "$work/ca.key" "$work/relay.key"
umask 077
printf '{\n  "relay_id": "relay-bench",\n  "relay_secret": "bench-%s"\n}\n' \
  "$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" >"$work/relay.state"

# start_relay: a fresh relay process (fresh memory figures); sets relay_pid and quic_addr.
# The flood limit (attempts per source IP) is not configurable; the bench spreads its agents
# over 127.x.y.z source addresses instead. -max-connections leaves room for 5,000 agents.
start_relay() {
  stop_pid "$relay_pid"
  relay_pid=""
  local mgmt_port quic_port
  mgmt_port=$(port tcp)
  quic_port=$(port udp)
  quic_addr="127.0.0.1:$quic_port"
  "$relay_bin" -insecure-http -listen "127.0.0.1:$mgmt_port" -quic-listen "$quic_addr" \
    -mesh-ca-cert "$work/ca.pem" -mesh-cert "$work/relay.pem" -mesh-key "$work/relay.key" \
    -relay-state "$work/relay.state" -max-connections 20000 >"$work/relay.log" 2>&1 &
  relay_pid=$!
  for _ in $(seq 1 100); do
    if curl -fsS "http://127.0.0.1:$mgmt_port/healthz" >/dev/null 2>&1; then return 0; fi
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "relay did not come up:" >&2
  tail -20 "$work/relay.log" >&2
  exit 1
}

start_forwarder() {
  local fwd_port
  fwd_port=$(port udp)
  fwd_addr="127.0.0.1:$fwd_port"
  "$agent" udp-forwarder -listen "$fwd_addr" >"$work/forwarder.log" 2>&1 &
  fwd_pid=$!
  for _ in $(seq 1 50); do
    if grep -q '"listen"' "$work/forwarder.log" 2>/dev/null; then return 0; fi
    kill -0 "$fwd_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "udp forwarder did not come up:" >&2
  cat "$work/forwarder.log" >&2
  exit 1
}

results="$work/results.jsonl"
: >"$results"
# run LABEL ARGS...: one bench run, its JSON line tagged with LABEL (bounded by a time-out).
# A relay that died is reported with the end of its log and started again.
run() {
  local label=$1
  shift
  local out
  if [ -n "$relay_pid" ] && ! kill -0 "$relay_pid" 2>/dev/null; then
    echo "   the relay died before $label:"
    grep -v '"level":"info"' "$work/relay.log" | tail -3 | cut -c1-200 | sed 's/^/     /'
    start_relay
    relay_args=(-relay "$quic_addr" -ca "$work/ca.pem" -ca-key "$work/ca.key" -relay-pid "$relay_pid")
  fi
  if out=$(timeout 180 "$agent" bench -json -timeout 20s "$@" 2>"$work/bench.err"); then
    printf '%s\n' "$out" | sed "s/^{/{\"label\":\"$label\",/" | tee -a "$results" |
      cut -c1-200 | sed 's/^/   /'
  else
    echo "   $label failed: $(tail -1 "$work/bench.err")"
    if ! kill -0 "$relay_pid" 2>/dev/null; then
      wait "$relay_pid" 2>/dev/null || echo "   relay exited with status $?"
    fi
  fi
}

start_relay
start_forwarder
relay_args=(-relay "$quic_addr" -ca "$work/ca.pem" -ca-key "$work/ca.key" -relay-pid "$relay_pid")
udp_args=(-baseline udp -relay "$fwd_addr" -relay-pid "$fwd_pid")
echo "== relay pid $relay_pid at $quic_addr, udp forwarder pid $fwd_pid at $fwd_addr"
echo "== duration $duration per run, $repeat runs each"

# Rate: open loop (each sender as fast as its transport or socket takes datagrams; the relay
# drops what its per-agent queues cannot hold), and closed loop with a window of datagrams in
# flight per pair end to end (256 for one pair, 16 each for 50), which measures what gets
# through without overload.
for r in $(seq 1 "$repeat"); do
  if want rate; then
    for p in 1 50; do
      for w in 0 closed; do
        win=0
        if [ "$w" = closed ]; then win=$((p == 1 ? 256 : 16)); fi
        run "rate-$p-w$w-relay" -mode rate -pairs "$p" -size 1200 -window "$win" \
          -duration "$duration" "${relay_args[@]}"
        run "rate-$p-w$w-udp" -mode rate -pairs "$p" -size 1200 -window "$win" \
          -duration "$duration" "${udp_args[@]}"
      done
    done
  fi
  if want latency; then
    run "latency-relay" -mode latency -pairs 1 -size 1200 -rate 200 -duration "$duration" \
      "${relay_args[@]}"
    run "latency-udp" -mode latency -pairs 1 -size 1200 -rate 200 -duration "$duration" \
      "${udp_args[@]}"
  fi
  if want splice; then
    run "splice-relay" -mode splice -pairs 1 -duration "$duration" "${relay_args[@]}"
  fi
  # New agents: connect, mutual-TLS handshake, IDENTIFY, close; relay CPU per connection.
  if want handshake; then
    run "handshake" -mode handshake -agents "$handshakes" -concurrency 32 "${relay_args[@]}"
  fi
done

# Isolation: a fresh relay per run (half-open handshakes and a stalled agent leave state
# behind), the pair's round trip without attack measured first in the same run.
if want isolation; then
  for r in $(seq 1 "$repeat"); do
    start_relay
    relay_args=(-relay "$quic_addr" -ca "$work/ca.pem" -ca-key "$work/ca.key" -relay-pid "$relay_pid")
    run "isolation" -mode isolation -size 1200 -rate 200 -duration "$duration" "${relay_args[@]}"
  done
fi

# Memory: a fresh relay for each count, so RSS(0) is the idle process and nothing is left
# over from earlier runs.
want idle || idle_counts=""
for n in $idle_counts; do
  for r in $(seq 1 "$repeat"); do
    start_relay
    relay_args=(-relay "$quic_addr" -ca "$work/ca.pem" -ca-key "$work/ca.key" -relay-pid "$relay_pid")
    run "idle-$n" -mode idle -agents "$n" -duration 1s -concurrency 32 "${relay_args[@]}"
  done
done

# Churn: a fresh relay; the bench fails the run if any connect is refused, any FORWARD echo
# differs or any datagram arrives corrupt.
if want churn; then
  start_relay
  relay_args=(-relay "$quic_addr" -ca "$work/ca.pem" -ca-key "$work/ca.key" -relay-pid "$relay_pid")
  run "churn" -mode churn -pairs 100 -per-ip 1 -rate 20 -duration "$churn_duration" "${relay_args[@]}"
fi

echo "== summary (median of $repeat runs; ratios relay / same-run UDP forwarder baseline)"
python3 - "$results" <<'EOF'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
def med(label, key):
    v = [r[key] for r in rows if r.get("label") == label and key in r]
    return statistics.median(v) if v else None
def fmt(v, unit=""):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return f"{v:,.0f}{unit}"
    return f"{v:.3g}{unit}"
def ratio(a, b):
    return f"{a / b:.3g}" if a is not None and b else "-"
table = []
for w, how in (("0", "open loop"), ("closed", "closed loop")):
    for p in (1, 50):
        r, u = f"rate-{p}-w{w}-relay", f"rate-{p}-w{w}-udp"
        tag = f"P={p}, {how}"
        table.append((f"datagrams/s, {tag}", med(r, "delivered_per_s"), med(u, "delivered_per_s")))
        table.append((f"  CPU s per 1M datagrams", med(r, "cpu_s_per_mdgram"), med(u, "cpu_s_per_mdgram")))
        table.append((f"  delivery ratio", med(r, "delivery_ratio"), med(u, "delivery_ratio")))
table.append(("RTT p50 ms (200/s)", med("latency-relay", "rtt_p50_ms"), med("latency-udp", "rtt_p50_ms")))
table.append(("RTT p99 ms (200/s)", med("latency-relay", "rtt_p99_ms"), med("latency-udp", "rtt_p99_ms")))
udp_mbs = med("rate-1-w0-udp", "delivered_per_s")
udp_mbs = udp_mbs * 1200 / 1e6 if udp_mbs else None
table.append(("splice MB/s (baseline: UDP P=1 payload MB/s)", med("splice-relay", "mb_per_s"), udp_mbs))
table.append(("splice CPU s per GB", med("splice-relay", "cpu_s_per_gb"), None))
table = [t for t in table if t[1] is not None or t[2] is not None]
w = max([len(t[0]) for t in table] + [12])
if table:
    print(f"   {'measurement':<{w}}  {'relay':>12}  {'baseline':>12}  {'relay/base':>10}")
for name, a, b in table:
    print(f"   {name:<{w}}  {fmt(a):>12}  {fmt(b):>12}  {ratio(a, b):>10}")
if med("handshake", "conns_per_relay_cpu_s") is not None:
    print(f"   new mutual-TLS agents (connect+IDENTIFY+close): "
          f"{fmt(med('handshake', 'conns_per_relay_cpu_s'))} per relay CPU second "
          f"({fmt(med('handshake', 'relay_cpu_ms_per_conn'))} ms each), "
          f"{fmt(med('handshake', 'connects_per_s'))}/s wall clock")
iso = [r for r in rows if r.get("label") == "isolation"]
if iso:
    attacks = ["unknown_target", "bad_length", "foreign_ca", "half_open", "stalled_receiver"]
    print(f"   isolation: one pair pinging at 200/s (median of {len(iso)} runs; each run's "
          f"idle phase is its baseline)")
    print(f"   {'phase':<18} {'p50 ms':>8} {'p99 ms':>8} {'p99/idle':>9} {'lost':>6} "
          f"{'relay CPU':>9} {'attack rate/s':>13}")
    def m(key):
        v = [r[key] for r in iso if key in r]
        return statistics.median(v) if v else None
    idle99 = m("idle_p99_ms")
    for ph in ["idle"] + attacks:
        p50, p99 = m(f"{ph}_p50_ms"), m(f"{ph}_p99_ms")
        if p50 is None and m(f"{ph}_pings") is None:
            continue
        lost = sum(r.get(f"{ph}_lost", 0) for r in iso)
        cpu = m(f"{ph}_relay_cpu_share")
        rate = m(f"{ph}_actions_per_s")
        print(f"   {ph:<18} {fmt(p50):>8} {fmt(p99):>8} {ratio(p99, idle99):>9} {lost:>6} "
              f"{(f'{cpu*100:.0f}%' if cpu is not None else '-'):>9} {fmt(rate):>13}")
ch = [r for r in rows if r.get("label") == "churn"]
if ch:
    c = ch[-1]
    print(f"   churn (100 pairs, {c.get('duration_s')} s): {c.get('sessions')} sessions, "
          f"{c.get('connect_failed')} connects failed ({c.get('rate_limited')} rate limited), "
          f"{c.get('forward_failed')} of {c.get('forwards')} FORWARD echoes failed, datagram "
          f"delivery {fmt(c.get('dgram_delivery'))}; relay RSS {fmt(c.get('relay_rss_before_kb'))} "
          f"-> {fmt(c.get('relay_rss_after_kb'))} kB")
idle = sorted({r["label"] for r in rows if r["label"].startswith("idle-")}, key=lambda l: int(l[5:]))
for label in idle:
    n = label[5:]
    print(f"   relay RSS with {n} idle agents: {fmt(med(label, 'relay_rss_kb'))} kB "
          f"(idle process {fmt(med(label, 'relay_rss_before_kb'))} kB), "
          f"per connection {fmt(med(label, 'rss_per_conn_kb'))} kB; "
          f"{fmt(med(label, 'connects_per_s'))} connects+identify/s; "
          f"identified {fmt(med(label, 'identified'))} of {n}")
EOF
