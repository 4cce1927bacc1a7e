#!/usr/bin/env bash
# bench-relay.sh BUILD_DIR: relay load benchmark on loopback. Starts kestal-relay (throwaway
# mesh CA, relay state file, no coordinator) and the plain UDP forwarder baseline, then drives
# them with `kestal-agent bench`. Groups (BENCH_ONLY names them):
#   rate       datagram rate with 1 and 50 pairs, open and closed loop (relay: default workers)
#   latency    ping-pong round trip at 200/s
#   splice     one FORWARD splice, MB/s
#   handshake  new mutual-TLS connections per relay CPU second
#   fixed      4 and 50 pairs each sending at a fixed rate below saturation: relay CPU per
#              delivered datagram with the default worker count and with -quic-workers 1,
#              next to the forwarder at the same rate
#   workers    saturation (the rate runs) with -quic-workers 1 and 2: datagrams/s, CPU per
#              datagram, and 2-worker/1-worker datagrams per relay CPU second
#   cross      -quic-workers 2 at the fixed rates, each pair's agents placed on the same
#              worker or on different workers (kestal-agent bench -placement)
#   scale      the relay pinned to W CPUs with -quic-workers W, for W = 1 2 4 8 where this
#              shell may use W + 2 CPUs (skipped with a message otherwise), the load on the other
#              CPUs: BENCH_SCALE_PROCS closed-loop bench processes (8, at most one per CPU) of
#              BENCH_SCALE_PAIRS pairs (16) that start sending at one time, each pair's agents
#              on the workers the relay gave them (random), on one worker or on two; datagrams/s
#              and relay CPU per datagram over the middle half of the run, per-CPU efficiency
#              against W = 1, and cross/same ratios. Ignores BENCH_RELAY_CPUS/BENCH_LOAD_CPUS.
#   isolation  the round trip of a well-behaved pair while one attacker works on the relay
#   idle       resident memory with 1,000 and 5,000 idle identified agents, -quic-workers 1
#              and 2
#   churn      100 agent pairs that connect, exchange datagrams and a FORWARD echo, leave and
#              come back
#   soak       the churn for BENCH_CHURN (1h by default here) on a fresh relay, sampling its
#              resident memory, descriptors and threads every BENCH_SOAK_SAMPLE seconds (30);
#              prints the memory slope over the second half. Not one of the default groups.
# Every figure is printed next to the baseline measured in the same run, as a ratio: the UDP
# forwarder, the 1-worker relay, the same-worker placement or the idle phase.
#
# Environment: BENCH_DURATION (5s), BENCH_REPEAT (2), BENCH_IDLE ("1000 5000"),
# BENCH_HANDSHAKES (agents per handshake run, 1000), BENCH_ONLY (run only these groups;
# default all), BENCH_FIXED (pairs:datagrams per second per sender of the fixed and cross
# runs, "4:3000 50:600": 50 senders at 3,000/s would saturate a two-core machine),
# BENCH_CHURN (duration of the churn run, 60s; at most 150s; of the soak, 1h),
# BENCH_RELAY_BIN (the relay binary; default BUILD_DIR/kestal-relay),
# BENCH_AGENTS (agent kinds for the rate, latency and fixed groups: "kestal" is kestal-agent,
# "go" kestal-goagent on quic-go; default both when kestal-goagent is built), BENCH_RELAY_CPUS
# and BENCH_LOAD_CPUS (taskset CPU lists for the relay and for the agents; default unpinned),
# BENCH_GO_PACE (how paced quic-go senders space their datagrams: "even", each at its own time
# as an agent sends what it has when it has it, or "tick", kestal-agent's bursts per 1 ms tick).
# Runs of the rate, latency and fixed groups also count, per relayed datagram, the relay's system
# calls by kind (perf stat on its tracepoints) and its UDP packets by size class (counters of an
# nftables table on the relay's port; see stats_begin), printed per agent kind at the end.
set -euo pipefail
build=${1:-build/release}
relay_bin=${BENCH_RELAY_BIN:-$build/kestal-relay}
agent="$build/kestal-agent"
goagent="$build/kestal-goagent"
if [ -z "${BENCH_AGENTS:-}" ]; then
  BENCH_AGENTS=kestal
  if [ -x "$goagent" ]; then BENCH_AGENTS="kestal go"; else
    echo "bench-relay: $goagent is not built; quic-go agents left out" >&2
  fi
fi
agent_kinds=" $BENCH_AGENTS "
go_pace=${BENCH_GO_PACE:-even}
relay_cpus=${BENCH_RELAY_CPUS:-}
load_cpus=${BENCH_LOAD_CPUS:-}
duration=${BENCH_DURATION:-5s}
repeat=${BENCH_REPEAT:-2}
idle_counts=${BENCH_IDLE:-1000 5000}
handshakes=${BENCH_HANDSHAKES:-1000}
churn_duration=${BENCH_CHURN:-60s}
soak_duration=${BENCH_CHURN:-1h}
soak_sample=${BENCH_SOAK_SAMPLE:-30}
fixed_loads=${BENCH_FIXED:-4:3000 50:600}
only=" ${BENCH_ONLY:-rate latency splice handshake fixed workers cross scale isolation idle churn} "
want() { [[ "$only" == *" $1 "* ]]; }
for b in "$relay_bin" "$agent"; do
  [ -x "$b" ] || { echo "bench-relay: $b is not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kestal-bench-relay.XXXXXX)
relay_pid=""
fwd_pid=""
nft_table="kestal_bench_$$"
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
  if [ -n "${nft_ok:-}" ]; then nft delete table inet "$nft_table" 2>/dev/null || true; fi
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

# start_relay [RELAY FLAGS...]: a fresh relay process (fresh memory figures) with these extra
# flags (e.g. -quic-workers 1); sets relay_pid, quic_addr, relay_args and relay_workers (the
# worker count the relay reports). Without -quic-workers the relay runs its default count,
# whatever KESTAL_RELAY_QUIC_WORKERS says in this shell.
# The flood limit (attempts per source IP) is not configurable; the bench spreads its agents
# over 127.x.y.z source addresses instead. -max-connections leaves room for 5,000 agents.
relay_extra=()
start_relay() {
  stop_pid "$relay_pid"
  relay_pid=""
  relay_extra=("$@")
  local mgmt_port quic_port
  mgmt_port=$(port tcp)
  quic_port=$(port udp)
  quic_addr="127.0.0.1:$quic_port"
  mgmt_addr="127.0.0.1:$mgmt_port"
  env -u KESTAL_RELAY_QUIC_WORKERS ${relay_cpus:+taskset -c "$relay_cpus"} "$relay_bin" -insecure-http -listen "127.0.0.1:$mgmt_port" \
    -quic-listen "$quic_addr" -mesh-ca-cert "$work/ca.pem" -mesh-cert "$work/relay.pem" \
    -mesh-key "$work/relay.key" -relay-state "$work/relay.state" -max-connections 20000 \
    "$@" >"$work/relay.log" 2>&1 &
  relay_pid=$!
  relay_args=(-relay "$quic_addr" -ca "$work/ca.pem" -ca-key "$work/ca.key" -relay-pid "$relay_pid")
  for _ in $(seq 1 100); do
    if curl -fsS "http://127.0.0.1:$mgmt_port/healthz" >/dev/null 2>&1; then
      relay_workers=$(grep -o '"msg":"quic_listening".*"workers":[0-9]*' "$work/relay.log" |
        grep -o '[0-9]*$' | tail -1)
      relay_workers=${relay_workers:-0}
      stats_port "$quic_port"
      return 0
    fi
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "relay did not come up:" >&2
  tail -20 "$work/relay.log" >&2
  exit 1
}

# relay_metrics: the current relay's /metrics (its secret is the bearer token).
relay_metrics() {
  local secret
  secret=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["relay_secret"])' \
    "$work/relay.state")
  curl -fsS -H "Authorization: Bearer $secret" "http://$mgmt_addr/metrics"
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

# ---- the relay's cost per relayed datagram: system calls and packets ----
# System calls: perf stat on the syscall tracepoints of the relay process (all its threads),
# from just before a bench run to its end; what connecting and identifying the agents costs is
# included but small next to the datagrams of a run. Packets: a table of our own in nftables
# (policy accept, counters only, on the relay's current port) counts in the output hook, which
# every loopback packet passes once, the UDP packets from and to the relay in three classes by
# IP length: below 100 bytes a packet carries no datagram of the bench (its payloads are at
# least 16 bytes plus the envelope): ACK-only, or rarely a lone PING or connection-ID frame;
# 100-1500 one packet; above 1500 a GSO train, counted as its bytes over the run's mean single
# packet size. Both need root (and linux-perf); without them the figures are left out.
syscall_kinds="sendmmsg sendmsg sendto recvmmsg recvmsg recvfrom epoll_wait epoll_pwait timerfd_settime futex read write"
perf_events=""
if command -v perf >/dev/null 2>&1 && perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then
  perf_events="raw_syscalls:sys_enter,context-switches"
  for sc in $syscall_kinds; do
    if perf stat -e "syscalls:sys_enter_$sc" -- true >/dev/null 2>&1; then
      perf_events+=",syscalls:sys_enter_$sc"
    fi
  done
else
  echo "bench-relay: no perf syscall tracepoints (needs root and linux-perf): system calls not counted" >&2
fi
nft_ok=""
stats_port() { # stats_port PORT: packet counters for the relay's (new) port
  nft_ok=""
  [ "$(id -u)" -eq 0 ] && command -v nft >/dev/null 2>&1 || return 0
  nft delete table inet "$nft_table" 2>/dev/null || true
  local rules="" dir flt
  for dir in out in; do
    flt="udp sport $1"
    [ "$dir" = in ] && flt="udp dport $1"
    rules+="$flt meta length < 100 counter name ${dir}_small
    $flt meta length 100-1500 counter name ${dir}_one
    $flt meta length > 1500 counter name ${dir}_gso
    "
  done
  if nft -f - <<EOF 2>/dev/null; then nft_ok=1; fi
table inet $nft_table {
  counter out_small {}
  counter out_one {}
  counter out_gso {}
  counter in_small {}
  counter in_one {}
  counter in_gso {}
  chain out {
    type filter hook output priority 0; policy accept;
    $rules
  }
}
EOF
}
nft_counts() { # "name packets bytes" per counter
  [ -n "$nft_ok" ] || return 0
  nft list counters table inet "$nft_table" 2>/dev/null |
    awk '$1 == "counter" { n = $2 } $1 == "packets" { print n, $2, $4 }'
}
perf_pid=""
stats_begin() {
  : >"$work/perf.txt"
  nft_counts >"$work/nft0.txt"
  if [ -n "$perf_events" ] && [ -n "$relay_pid" ]; then
    perf stat -x, -e "$perf_events" -p "$relay_pid" -o "$work/perf.txt" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.2
  fi
}
stats_end() {
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    perf_pid=""
  fi
  nft_counts >"$work/nft1.txt"
}
# stats_merge JSON: the result line with the run's per-datagram figures added.
stats_merge() {
  python3 - "$1" "$work/perf.txt" "$work/nft0.txt" "$work/nft1.txt" <<'EOF'
import json, sys
r = json.loads(sys.argv[1])
relayed = r.get("received") if r.get("mode") == "rate" else 2 * r.get("pongs", 0)
def counts(path):
    out = {}
    for line in open(path):
        f = line.split()
        if len(f) == 3:
            out[f[0]] = (int(f[1]), int(f[2]))
    return out
if relayed:
    for line in open(sys.argv[2]):
        f = line.strip().split(",")
        if len(f) < 3 or not f[0].isdigit():
            continue
        ev = f[2]
        name = {"raw_syscalls:sys_enter": "all", "context-switches": "cs"}.get(
            ev, ev.replace("syscalls:sys_enter_", ""))
        key = "ctx_switches_per_dgram" if name == "cs" else f"sys_{name}_per_dgram"
        r[key] = round(int(f[0]) / relayed, 4)
    a, b = counts(sys.argv[3]), counts(sys.argv[4])
    if a and b:
        d = {k: (b[k][0] - a.get(k, (0, 0))[0], b[k][1] - a.get(k, (0, 0))[1]) for k in b}
        def packets(side):
            one, gso = d.get(f"{side}_one", (0, 0)), d.get(f"{side}_gso", (0, 0))
            mean = one[1] / one[0] if one[0] else 1300
            return d.get(f"{side}_small", (0, 0))[0] + one[0] + round(gso[1] / mean)
        r["ack_only_out_per_dgram"] = round(d.get("out_small", (0, 0))[0] / relayed, 4)
        r["ack_only_in_per_dgram"] = round(d.get("in_small", (0, 0))[0] / relayed, 4)
        r["gso_trains_out_per_dgram"] = round(d.get("out_gso", (0, 0))[0] / relayed, 4)
        r["wire_packets_per_dgram"] = round((packets("out") + packets("in")) / relayed, 4)
print(json.dumps(r, separators=(",", ":")))
EOF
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
    local old_addr=$quic_addr old_pid=$relay_pid
    start_relay "${relay_extra[@]}"
    # This run's arguments still name the dead relay.
    local args=() prev="" a
    for a in "$@"; do
      if [ "$prev" = -relay ] && [ "$a" = "$old_addr" ]; then a=$quic_addr; fi
      if [ "$prev" = -relay-pid ] && [ "$a" = "$old_pid" ]; then a=$relay_pid; fi
      args+=("$a")
      prev=$a
    done
    set -- "${args[@]}"
  fi
  local bin=$agent
  [ "${kind:-kestal}" = go ] && bin=$goagent
  [ -n "${stats:-}" ] && stats_begin
  if out=$(timeout "${run_limit:-180}" ${load_cpus:+taskset -c "$load_cpus"} "$bin" bench -json -timeout 20s "$@" \
    2>"$work/bench.err"); then
    if [ -n "${stats:-}" ]; then
      stats_end
      out=$(stats_merge "$out")
    fi
    printf '%s\n' "$out" |
      sed "s/^{/{\"label\":\"$label\",\"relay_workers\":${relay_workers:-0},/" |
      tee -a "$results" |
      cut -c1-200 | sed 's/^/   /'
  else
    [ -n "${stats:-}" ] && stats_end
    echo "   $label failed: $(tail -1 "$work/bench.err")"
    # The result line (with the first errors) and the relay's log outlive the work directory.
    if [ -n "$out" ]; then
      printf '%s\n' "$out" | cut -c1-600 | sed 's/^/   /'
    fi
    cp "$work/relay.log" "$build/bench-$label-relay.log" 2>/dev/null || true
    if ! kill -0 "$relay_pid" 2>/dev/null; then
      wait "$relay_pid" 2>/dev/null || echo "   relay exited with status $?"
    fi
  fi
}

# run_kinds LABEL ARGS...: run with each agent kind of BENCH_AGENTS, counting the relay's system
# calls and packets; kestal-agent's line keeps LABEL, kestal-goagent's is LABEL-go.
run_kinds() {
  local label=$1 k
  shift
  for k in $BENCH_AGENTS; do
    if [ "$k" = go ]; then
      kind=go stats=1 run "$label-go" "$@" -pace "$go_pace"
    else
      kind=$k stats=1 run "$label" "$@"
    fi
  done
}

start_relay
start_forwarder
udp_args=(-baseline udp -relay "$fwd_addr" -relay-pid "$fwd_pid")
echo "== relay pid $relay_pid at $quic_addr ($relay_workers workers by default)," \
  "udp forwarder pid $fwd_pid at $fwd_addr"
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
        run_kinds "rate-$p-w$w-relay" -mode rate -pairs "$p" -size 1200 -window "$win" \
          -duration "$duration" "${relay_args[@]}"
        run "rate-$p-w$w-udp" -mode rate -pairs "$p" -size 1200 -window "$win" \
          -duration "$duration" "${udp_args[@]}"
      done
    done
  fi
  if want latency; then
    run_kinds "latency-relay" -mode latency -pairs 1 -size 1200 -rate 200 -duration "$duration" \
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
    # The same agents coming back (each of 100 connects $handshakes/100 times).
    run "handshake-return" -mode handshake -agents "$handshakes" -identities 100 \
      -concurrency 32 "${relay_args[@]}"
  fi
done

# Fixed load: each sender paced below saturation, so CPU per datagram compares the work per
# datagram rather than who wins the CPU; the relay with its default worker count and with one
# worker, the forwarder at the same rates.
if want fixed; then
  for q in default 1; do
    if [ "$q" = default ]; then start_relay; else start_relay -quic-workers "$q"; fi
    for r in $(seq 1 "$repeat"); do
      for load in $fixed_loads; do
        p=${load%%:*} rt=${load#*:}
        run_kinds "fixed-$p-q$q-relay" -mode rate -pairs "$p" -size 1200 -rate "$rt" \
          -duration "$duration" "${relay_args[@]}"
        if [ "$q" = default ]; then
          run "fixed-$p-udp" -mode rate -pairs "$p" -size 1200 -rate "$rt" \
            -duration "$duration" "${udp_args[@]}"
        fi
      done
    done
  done
fi

# Workers: the rate runs (saturation) against a relay with one and with two data-plane workers.
if want workers; then
  for q in 1 2; do
    start_relay -quic-workers "$q"
    for r in $(seq 1 "$repeat"); do
      for p in 1 50; do
        for w in 0 closed; do
          win=0
          if [ "$w" = closed ]; then win=$((p == 1 ? 256 : 16)); fi
          run "sat-$p-w$w-q$q" -mode rate -pairs "$p" -size 1200 -window "$win" \
            -duration "$duration" "${relay_args[@]}"
        done
      done
    done
  done
fi

# Cross-worker: two workers, the fixed rates, each pair's two agents on one worker (pairs
# spread round robin) or on different workers.
if want cross; then
  start_relay -quic-workers 2
  for r in $(seq 1 "$repeat"); do
    for load in $fixed_loads; do
      p=${load%%:*} rt=${load#*:}
      for pl in same cross; do
        run "cross-$p-$pl" -mode rate -pairs "$p" -size 1200 -rate "$rt" -placement "$pl" \
          -relay-workers 2 -duration "$duration" "${relay_args[@]}"
      done
    done
  done
fi

# Scale: the relay on W CPUs with W workers, the load on the rest. One bench process can
# drive about one relay worker, so several run side by side, each on a CPU of its own, and
# all start sending at one wall-clock time (after BENCH_SCALE_SETUP ms for connecting): the
# middle half of their runs is one window, over which each reads the relay's CPU time.
scale_pairs=${BENCH_SCALE_PAIRS:-16}
scale_procs=${BENCH_SCALE_PROCS:-8}
scale_setup=${BENCH_SCALE_SETUP:-3000}
# run_scale LABEL PROCS ARGS...: PROCS bench processes at once, process k on load CPU k; each
# result line is tagged with LABEL and its process index.
run_scale() {
  local label=$1 n=$2 k ok=1
  shift 2
  local start=$(($(date +%s%3N) + scale_setup))
  local pids=()
  for k in $(seq 0 $((n - 1))); do
    timeout 120 taskset -c "${scale_load[k]}" "$agent" bench -json -timeout 20s -start-at "$start" \
      "$@" >"$work/scale-$k.out" 2>"$work/scale-$k.err" &
    pids+=($!)
  done
  for k in $(seq 0 $((n - 1))); do
    if ! wait "${pids[k]}"; then
      ok=""
      echo "   $label process $k failed: $(tail -1 "$work/scale-$k.err")"
    fi
  done
  [ -n "$ok" ] || cp "$work/relay.log" "$build/bench-$label-relay.log" 2>/dev/null || true
  for k in $(seq 0 $((n - 1))); do
    [ -s "$work/scale-$k.out" ] || continue
    sed "s/^{/{\"label\":\"$label\",\"proc\":$k,\"relay_workers\":${relay_workers:-0},/" \
      "$work/scale-$k.out" >>"$results"
  done
  python3 - "$results" "$label" <<'EOF'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
rows = [r for r in rows if r.get("label") == sys.argv[2]]
if rows:
    got = sum(r.get("mid_received", 0) for r in rows)
    s = sum(r.get("mid_s", 0) for r in rows) / len(rows)
    cpu = sum(r.get("mid_relay_cpu_s", 0) for r in rows) / len(rows)
    late = max(r.get("start_late_ms", 0) for r in rows)
    same = sum(r.get("same_worker_pairs", 0) for r in rows)
    pairs = sum(r.get("pairs", 0) for r in rows)
    redials = sum(r.get("placement_redials", 0) for r in rows)
    sent = sum(r.get("sent", 0) for r in rows)
    received = sum(r.get("received", 0) for r in rows)
    print(f"   {sys.argv[2]}: {len(rows)} processes, {got / s if s else 0:,.0f} datagrams/s, "
          f"{cpu / got * 1e6 if got else 0:.3g} µs relay CPU per datagram, relay "
          f"{cpu / s if s else 0:.2f} CPUs busy, delivery {received / sent if sent else 0:.3f}; "
          f"{same} of {pairs} pairs on one worker "
          f"({redials} reconnects); latest start {late:.0f} ms late")
    # How the relay's work spread over its threads (one process's view of the whole run).
    print(f"     relay threads' CPU s, busiest first: {rows[0].get('relay_thread_cpu_s', '-')}")
EOF
}
if want scale; then
  read -r -a scale_cpus <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
  saved_relay_cpus=$relay_cpus
  for q in 1 2 4 8; do
    if [ "${#scale_cpus[@]}" -lt $((q + 2)) ]; then
      echo "== scale: $q workers skipped: needs $((q + 2)) CPUs, this shell may use ${#scale_cpus[@]}"
      continue
    fi
    relay_cpus=$(IFS=,; echo "${scale_cpus[*]:0:q}")
    scale_load=("${scale_cpus[@]:q}")
    n=$((${#scale_load[@]} < scale_procs ? ${#scale_load[@]} : scale_procs))
    start_relay -quic-workers "$q"
    echo "== scale: relay on CPUs $relay_cpus with $relay_workers workers, $n load processes of" \
      "$scale_pairs pairs on CPUs $(IFS=,; echo "${scale_load[*]:0:n}")"
    # One worker has every pair on it: random is the same placement there.
    placements="any"
    [ "$q" -gt 1 ] && placements="any same cross"
    for r in $(seq 1 "$repeat"); do
      for pl in $placements; do
        run_scale "scale-q$q-$pl-$r" "$n" -mode rate -pairs "$scale_pairs" -size 1200 -window 16 \
          -placement "$pl" -relay-workers "$q" -duration "$duration" "${relay_args[@]}"
      done
    done
  done
  relay_cpus=$saved_relay_cpus
  stop_pid "$relay_pid"
  relay_pid=""
fi

# Isolation: a fresh relay per run (half-open handshakes and a stalled agent leave state
# behind), the pair's round trip without attack measured first in the same run.
if want isolation; then
  for r in $(seq 1 "$repeat"); do
    start_relay
    run "isolation" -mode isolation -size 1200 -rate 200 -duration "$duration" "${relay_args[@]}"
  done
fi

# Memory: a fresh relay for each count, so RSS(0) is the idle process and nothing is left
# over from earlier runs; one and two data-plane workers.
want idle || idle_counts=""
for n in $idle_counts; do
  for q in 1 2; do
    for r in $(seq 1 "$repeat"); do
      start_relay -quic-workers "$q"
      run "idle-$n-q$q" -mode idle -agents "$n" -duration 1s -concurrency 32 "${relay_args[@]}"
    done
  done
done

# Churn: a fresh relay; the bench fails the run if any connect is refused, any FORWARD echo
# differs or any datagram arrives corrupt.
if want churn; then
  start_relay
  run "churn" -mode churn -pairs 100 -per-ip 1 -rate 20 -duration "$churn_duration" "${relay_args[@]}"
fi

# Soak: the churn for much longer, with the relay's memory, descriptors and threads sampled
# from /proc; the bench fails the run on any refused connect, failed echo or corrupt datagram.
# Kept in BUILD_DIR for finding the cause of a failure after the work directory is gone: the
# samples, the result line, the agents' stderr (one line per failure, with its time), the
# relay's log (compressed) and its /metrics at the start and at the end.
# BENCH_SOAK_WORKERS sets -quic-workers (default: the relay's own default).
if want soak; then
  if [ -n "${BENCH_SOAK_WORKERS:-}" ]; then
    start_relay -quic-workers "$BENCH_SOAK_WORKERS"
  else
    start_relay
  fi
  echo "   soak: relay pid $relay_pid, $relay_workers workers, $soak_duration"
  relay_metrics >"$build/bench-soak-metrics-start.txt" 2>&1 || true
  samples="$work/soak-samples.txt"
  : >"$samples"
  (
    t0=$(date +%s)
    while kill -0 "$relay_pid" 2>/dev/null; do
      rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$relay_pid/status" 2>/dev/null || echo 0)
      thr=$(awk '/^Threads:/ {print $2}' "/proc/$relay_pid/status" 2>/dev/null || echo 0)
      fds=$(ls "/proc/$relay_pid/fd" 2>/dev/null | wc -l)
      echo "$(($(date +%s) - t0)) ${rss:-0} ${fds:-0} ${thr:-0}" >>"$samples"
      sleep "$soak_sample"
    done
  ) &
  sampler_pid=$!
  secs=$(python3 -c 'import re,sys; m=re.fullmatch(r"(\d+)(h|m|s)?", sys.argv[1]); print(int(m[1])*{"h":3600,"m":60,"s":1,None:1}[m[2]])' "$soak_duration")
  run_limit=$((secs + 300)) run "soak" -mode churn -pairs 100 -per-ip 1 -rate 20 \
    -duration "$soak_duration" "${relay_args[@]}"
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  relay_metrics >"$build/bench-soak-metrics-end.txt" 2>&1 || true
  cp "$samples" "$build/bench-soak-samples.txt" 2>/dev/null || true
  cp "$work/bench.err" "$build/bench-soak-agent.err" 2>/dev/null || true
  gzip -c "$work/relay.log" >"$build/bench-soak-relay.log.gz" 2>/dev/null || true
  grep '"label":"soak"' "$results" >"$build/bench-soak-result.json" 2>/dev/null || true
  nfail=$(grep -c '^churn ' "$build/bench-soak-agent.err" 2>/dev/null || true)
  echo "   soak: agent failures (first 10 of ${nfail:-0} logged):"
  grep '^churn ' "$build/bench-soak-agent.err" 2>/dev/null | head -10 | cut -c1-300 | sed 's/^/     /' || true
  echo "   soak: relay log lines above info, by event:"
  grep -v '"level":"info"' "$work/relay.log" | grep -o '"msg":"[^"]*"' | sort | uniq -c |
    sort -rn | head -15 | sed 's/^/     /' || true
  echo "   soak: non-zero refusal, drop and failure counters at the end:"
  grep -v '^#' "$build/bench-soak-metrics-end.txt" 2>/dev/null |
    grep -Ei 'refus|drop|reject|limit|fail|error|evict|timeout|overflow|full' |
    grep -Ev '_bucket\{|_sum\{|_sum |decision="allowed"|tracker_size' | awk '$NF != 0' | head -40 | sed 's/^/     /' || true
  python3 - "$samples" "$results" <<'EOF'
import json, sys
for l in open(sys.argv[2]):
    r = json.loads(l) if l.strip() else {}
    if r.get("label") == "soak":
        print(f"   soak: {r.get('sessions')} sessions, {r.get('connect_failed')} of "
              f"{r.get('connects')} connects failed, {r.get('forward_failed')} of "
              f"{r.get('forwards')} FORWARD echoes failed, datagrams {r.get('dgram_sent')} sent, "
              f"{r.get('dgram_received')} delivered, {r.get('dgram_corrupt')} corrupt "
              f"({r.get('dgram_lossy_sessions')} sessions lost some; {r.get('dgram_late')} arrived "
              f"late), delivery "
              f"{r.get('dgram_delivery')}")
rows = [tuple(int(x) for x in l.split()) for l in open(sys.argv[1]) if len(l.split()) == 4]
if len(rows) < 4:
    print("   soak: too few samples")
    sys.exit(0)
marks = []
for m in (0, 5, 15, 30, 45, 60, 90, 120):
    at = min(rows, key=lambda r: abs(r[0] - 60 * m))
    if abs(at[0] - 60 * m) <= max(60, 2 * (rows[1][0] - rows[0][0])):
        marks.append(f"{m} min {at[1]} kB")
print("   soak: RSS at " + ", ".join(marks))
half = rows[len(rows) // 2:]
n = len(half)
mt = sum(r[0] for r in half) / n
mr = sum(r[1] for r in half) / n
num = sum((r[0] - mt) * (r[1] - mr) for r in half)
den = sum((r[0] - mt) ** 2 for r in half) or 1
print(f"   soak: {len(rows)} samples over {rows[-1][0]} s; second half RSS "
      f"{min(r[1] for r in half)}..{max(r[1] for r in half)} kB, slope {num / den * 60:.1f} KiB/min; "
      f"fds {min(r[2] for r in half)}..{max(r[2] for r in half)} (first {rows[0][2]}); "
      f"threads {min(r[3] for r in half)}..{max(r[3] for r in half)} (first {rows[0][3]})")
EOF
fi

echo "== summary (median of $repeat runs; each ratio against the baseline beside it)"
python3 - "$results" "$fixed_loads" <<'EOF'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
fixed = [tuple(int(x) for x in s.split(":")) for s in sys.argv[2].split()]
def val(r, key):
    return key(r) if callable(key) else r.get(key)
def med(label, key):
    v = [val(r, key) for r in rows if r.get("label") == label]
    v = [x for x in v if x is not None]
    return statistics.median(v) if v else None
def fmt(v, unit=""):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return f"{v:,.0f}{unit}"
    return f"{v:.3g}{unit}"
def ratio(a, b):
    return f"{a / b:.3g}" if a is not None and b else "-"
def per_cpu_s(r):  # delivered datagrams per relay CPU second
    c = r.get("cpu_s_per_mdgram")
    return 1e6 / c if c else None
def busiest(r):  # the busiest relay thread's share of the relay's CPU time
    split, total = r.get("relay_thread_cpu_s"), r.get("relay_cpu_s")
    if not split or not total:
        return None
    return float(split.split(",")[0]) / total
def workers(label):
    v = [r.get("relay_workers") for r in rows if r.get("label") == label]
    return v[0] if v else None
def table(title, cols, entries):
    """entries: (name, value, baseline); prints value, baseline and value/baseline."""
    entries = [e for e in entries if e[1] is not None or e[2] is not None]
    if not entries:
        return
    w = max([len(e[0]) for e in entries] + [len(title)])
    print(f"   {title:<{w}}  {cols[0]:>12}  {cols[1]:>12}  {cols[2]:>11}")
    for name, a, b in entries:
        print(f"   {name:<{w}}  {fmt(a):>12}  {fmt(b):>12}  {ratio(a, b):>11}")
    print()

q = workers("rate-1-w0-relay") or workers("latency-relay")
entries = []
for w, how in (("0", "open loop"), ("closed", "closed loop")):
    for p in (1, 50):
        r, u = f"rate-{p}-w{w}-relay", f"rate-{p}-w{w}-udp"
        entries.append((f"datagrams/s, P={p}, {how}", med(r, "delivered_per_s"), med(u, "delivered_per_s")))
        entries.append(("  CPU µs per datagram", med(r, "cpu_s_per_mdgram"), med(u, "cpu_s_per_mdgram")))
        entries.append(("  delivery ratio", med(r, "delivery_ratio"), med(u, "delivery_ratio")))
entries.append(("RTT p50 ms (200/s)", med("latency-relay", "rtt_p50_ms"), med("latency-udp", "rtt_p50_ms")))
entries.append(("RTT p99 ms (200/s)", med("latency-relay", "rtt_p99_ms"), med("latency-udp", "rtt_p99_ms")))
udp_mbs = med("rate-1-w0-udp", "delivered_per_s")
udp_mbs = udp_mbs * 1200 / 1e6 if udp_mbs else None
entries.append(("splice MB/s (baseline: UDP P=1 payload MB/s)", med("splice-relay", "mb_per_s"), udp_mbs))
entries.append(("splice CPU s per GB", med("splice-relay", "cpu_s_per_gb"), None))
table(f"relay with {q} workers (default)" if q else "relay", ("relay", "forwarder", "relay/fwd"),
      entries)

# Fixed load: relay CPU per delivered datagram next to the forwarder at the same rates.
entries = []
for p, rt in fixed:
    u = f"fixed-{p}-udp"
    for qq in ("default", "1"):
        r = f"fixed-{p}-q{qq}-relay"
        tag = f"{workers(r)} workers (default)" if qq == "default" else "1 worker"
        entries.append((f"P={p} x {rt:,}/s, {tag}: CPU µs per datagram",
                        med(r, "cpu_s_per_mdgram"), med(u, "cpu_s_per_mdgram")))
        entries.append(("  offered datagrams/s", med(r, "offered_per_s"), med(u, "offered_per_s")))
        entries.append(("  delivered datagrams/s", med(r, "delivered_per_s"), med(u, "delivered_per_s")))
        entries.append(("  delivery ratio", med(r, "delivery_ratio"), med(u, "delivery_ratio")))
table("fixed load, paced senders", ("relay", "forwarder", "relay/fwd"), entries)

# Agent kinds: the same runs with kestal-agent and with kestal-goagent (quic-go), the relay's
# cost per relayed datagram.
kinds = []
for r in rows:
    l = r.get("label", "")
    base = l[:-3] if l.endswith("-go") else l
    if "sys_all_per_dgram" in r or "wire_packets_per_dgram" in r or l.endswith("-go"):
        if base not in kinds:
            kinds.append(base)
per_dgram = [("relay CPU µs", "cpu_s_per_mdgram"), ("delivered datagrams/s", "delivered_per_s"),
             ("RTT p99 ms", "rtt_p99_ms"), ("system calls", "sys_all_per_dgram")]
per_dgram += [(f"  {k}", f"sys_{k}_per_dgram") for k in
              "sendmmsg sendmsg sendto recvmmsg recvmsg recvfrom epoll_wait epoll_pwait "
              "timerfd_settime futex read write".split()]
per_dgram += [("context switches", "ctx_switches_per_dgram"),
              ("ACK-only packets sent", "ack_only_out_per_dgram"),
              ("ACK-only packets received", "ack_only_in_per_dgram"),
              ("GSO trains sent", "gso_trains_out_per_dgram"),
              ("packets on the wire", "wire_packets_per_dgram")]
for base in kinds:
    entries = [(name, med(base + "-go", key), med(base, key)) for name, key in per_dgram]
    # System calls neither agent kind made the relay use are left out.
    entries = [e for e in entries if e[1] or e[2]]
    table(f"{base}, per relayed datagram", ("quic-go", "kestal-agent", "go/kestal"), entries)

# Workers: the saturation runs against one and two data-plane workers.
entries = []
for w, how in (("0", "open loop"), ("closed", "closed loop")):
    for p in (1, 50):
        a, b = f"sat-{p}-w{w}-q2", f"sat-{p}-w{w}-q1"
        entries.append((f"P={p}, {how}: datagrams/s", med(a, "delivered_per_s"), med(b, "delivered_per_s")))
        entries.append(("  CPU µs per datagram", med(a, "cpu_s_per_mdgram"), med(b, "cpu_s_per_mdgram")))
        entries.append(("  datagrams per relay CPU second", med(a, per_cpu_s), med(b, per_cpu_s)))
        entries.append(("  busiest relay thread's CPU share", med(a, busiest), med(b, busiest)))
table("saturation by workers", ("2 workers", "1 worker", "2w/1w"), entries)

# Cross-worker: each pair's agents on different workers vs on one worker.
entries = []
for p, rt in fixed:
    a, b = f"cross-{p}-cross", f"cross-{p}-same"
    entries.append((f"P={p} x {rt:,}/s: CPU µs per datagram", med(a, "cpu_s_per_mdgram"), med(b, "cpu_s_per_mdgram")))
    entries.append(("  offered datagrams/s", med(a, "offered_per_s"), med(b, "offered_per_s")))
    entries.append(("  delivered datagrams/s", med(a, "delivered_per_s"), med(b, "delivered_per_s")))
    entries.append(("  delivery ratio", med(a, "delivery_ratio"), med(b, "delivery_ratio")))
    entries.append(("  busiest relay thread's CPU share", med(a, busiest), med(b, busiest)))
table("2 workers, pair placement", ("cross", "same", "cross/same"), entries)

# Scale: W workers on W CPUs; the figures of a run add up its load processes over their
# common middle window; each row is the median over the repeats.
scale = {}
for r in rows:
    l = r.get("label", "")
    if not l.startswith("scale-q"):
        continue
    q, pl, rep = l[len("scale-q"):].split("-")
    s = scale.setdefault((int(q), pl), {}).setdefault(
        rep, {"got": 0, "s": [], "cpu": [], "sent": 0, "received": 0})
    s["got"] += r.get("mid_received", 0)
    s["sent"] += r.get("sent", 0)
    s["received"] += r.get("received", 0)
    s["s"].append(r.get("mid_s", 0))
    if "mid_relay_cpu_s" in r:
        s["cpu"].append(r["mid_relay_cpu_s"])
def scale_fig(q, pl):
    runs = scale.get((q, pl), {}).values()
    rate = [s["got"] / statistics.mean(s["s"]) for s in runs if s["got"] and s["s"]]
    us = [statistics.mean(s["cpu"]) / s["got"] * 1e6 for s in runs if s["got"] and s["cpu"]]
    busy = [statistics.mean(s["cpu"]) / statistics.mean(s["s"]) for s in runs if s["cpu"] and s["s"]]
    delivery = [s["received"] / s["sent"] for s in runs if s["sent"]]
    med = lambda v: statistics.median(v) if v else None
    return med(rate), med(us), med(busy), med(delivery)
if scale:
    names = {"any": "random", "same": "same", "cross": "cross"}
    base = scale_fig(1, "any")[1]
    print(f"   {'scale: W':<9} {'placement':<9} {'datagrams/s':>12} {'CPU µs/dgram':>12} "
          f"{'relay CPUs':>10} {'delivery':>8} {'eff vs W=1':>10} {'x/same':>7}")
    for q in sorted({k[0] for k in scale}):
        same_us = scale_fig(q, "same")[1]
        for pl in ("any", "same", "cross"):
            if (q, pl) not in scale:
                continue
            rate, us, busy, delivery = scale_fig(q, pl)
            eff = ratio(base, us) if pl == "any" else "-"
            xs = ratio(us, same_us) if pl != "same" else "-"
            print(f"   {q:<9} {names[pl]:<9} {fmt(rate):>12} {fmt(us):>12} {fmt(busy):>10} "
                  f"{fmt(delivery):>8} {eff:>10} {xs:>7}")
    print("   (eff: CPU per datagram at W=1, random, over that at W; x/same: over the same-worker"
          " placement at that W)")
    print()

# Memory: idle identified agents with one and two workers.
entries = []
counts = sorted({int(r["label"].split("-")[1]) for r in rows if r["label"].startswith("idle-")})
for n in counts:
    a, b = f"idle-{n}-q2", f"idle-{n}-q1"
    entries.append((f"{n:,} idle agents: RSS kB per agent", med(a, "rss_per_conn_kb"), med(b, "rss_per_conn_kb")))
    entries.append(("  relay RSS kB", med(a, "relay_rss_kb"), med(b, "relay_rss_kb")))
    entries.append(("  idle process RSS kB", med(a, "relay_rss_before_kb"), med(b, "relay_rss_before_kb")))
    entries.append(("  connects+identify/s", med(a, "connects_per_s"), med(b, "connects_per_s")))
    entries.append(("  identified", med(a, "identified"), med(b, "identified")))
table("memory", ("2 workers", "1 worker", "2w/1w"), entries)

if med("handshake", "conns_per_relay_cpu_s") is not None:
    print(f"   new mutual-TLS agents (connect+IDENTIFY+close): "
          f"{fmt(med('handshake', 'conns_per_relay_cpu_s'))} per relay CPU second "
          f"({fmt(med('handshake', 'relay_cpu_ms_per_conn'))} ms each), "
          f"{fmt(med('handshake', 'connects_per_s'))}/s wall clock")
if med("handshake-return", "conns_per_relay_cpu_s") is not None:
    print(f"   returning agents (100 agents reconnecting): "
          f"{fmt(med('handshake-return', 'conns_per_relay_cpu_s'))} per relay CPU second "
          f"({fmt(med('handshake-return', 'relay_cpu_ms_per_conn'))} ms each)")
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
EOF
