package main

// Load benchmark: agent pairs on quic-go driven through the relay, with the same flags and the
// same result line as `kestal-agent bench` for the modes it shares (rate and latency), so that
// the benchmark script can put both agent kinds side by side.

import (
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"math"
	"math/big"
	mrand "math/rand"
	"net"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/quic-go/quic-go"
)

const benchUsage = `bench: drives agent pairs through the relay at -relay and prints one JSON result line
  -mode rate      each pair's sender sends -size byte payloads for -duration, paced at -rate
                  per second (0: as fast as quic-go takes them); relayed datagrams/s, delivery
  -mode latency   ping-pong datagrams at -rate per pair and second; RTT p50/p99 in ms
  -pairs P (1)  -size BYTES (1200)  -duration D (5s)  -rate N (rate: 0, latency: 200)
  -window N       rate: datagrams in flight per pair, end to end (0: no limit)
  -pace even|tick rate with -rate: each datagram at its own time, as an agent sends what it
                  has when it has it (even, the default), or what is due at each 1 ms tick
                  (tick: the schedule of kestal-agent bench, bursts of rate/1000)
  -relay-pid PID  report that process's CPU seconds over the measurement and its VmRSS
  -id PREFIX      agent i identifies as PREFIX<i> (default bench-<random>-)
  -ca-key FILE    key of the CA that is the first certificate in -ca: certificates are minted
                  per agent;  -certs-dir DIR  instead, read DIR/<id>.pem and DIR/<id>.key
  -src-ip auto|any|IPv4  -per-ip N (40)  -concurrency N (64)  -json (the only output form)`

// Time given to datagrams still in flight once the senders stopped, and, with a window, how
// long a pair waits for progress before it counts what is outstanding as lost.
const (
	drainTime   = 300 * time.Millisecond
	lossTimeout = 10 * time.Millisecond
)

type benchOptions struct {
	mode, relay, ca, caKey, certsDir, idPrefix, srcIP, placement, pace string
	pairs, size, rate, window, perIP, concurrency                      uint64
	relayPid                                                           int
	duration, timeout                                                  time.Duration
	json                                                               bool
	rateSet                                                            bool
}

func (o *benchOptions) register(fs *flag.FlagSet) {
	fs.StringVar(&o.mode, "mode", "rate", "rate | latency")
	fs.StringVar(&o.caKey, "ca-key", "", "CA key for minting agent certificates")
	fs.StringVar(&o.certsDir, "certs-dir", "", "directory of <id>.pem and <id>.key")
	fs.StringVar(&o.srcIP, "src-ip", "auto", "source address of agent 0")
	fs.StringVar(&o.placement, "placement", "any", "only any: quic-go chooses its own connection IDs")
	fs.Uint64Var(&o.pairs, "pairs", 1, "agent pairs")
	fs.Uint64Var(&o.size, "size", 1200, "payload bytes")
	fs.Func("rate", "datagrams per second", func(s string) error {
		v, err := strconv.ParseUint(s, 10, 64)
		o.rate, o.rateSet = v, true
		return err
	})
	fs.Uint64Var(&o.window, "window", 0, "datagrams in flight per pair")
	fs.StringVar(&o.pace, "pace", "even", "rate: even | tick")
	fs.Uint64Var(&o.perIP, "per-ip", 40, "agents per source address")
	fs.Uint64Var(&o.concurrency, "concurrency", 64, "handshakes in flight")
	fs.IntVar(&o.relayPid, "relay-pid", 0, "relay process id")
	fs.DurationVar(&o.duration, "duration", 5*time.Second, "measurement time")
	fs.BoolVar(&o.json, "json", true, "JSON result line")
}

func (o *benchOptions) validate() error {
	switch {
	case o.mode != "rate" && o.mode != "latency":
		return fmt.Errorf("-mode %q: kestal-goagent runs rate and latency", o.mode)
	case o.relay == "" || o.ca == "":
		return errors.New("bench needs -relay and -ca")
	case (o.caKey == "") == (o.certsDir == ""):
		return errors.New("bench needs one of -ca-key and -certs-dir")
	case o.pairs < 1 || o.pairs > 10000:
		return errors.New("-pairs must be 1 to 10000")
	case o.size > 65000:
		return errors.New("-size must be at most 65000")
	case o.duration <= 0:
		return errors.New("-duration must be positive")
	case o.perIP < 1:
		return errors.New("-per-ip must be at least 1")
	case o.placement != "any":
		return errors.New("-placement: quic-go agents choose their own connection IDs (any only)")
	case o.pace != "even" && o.pace != "tick":
		return errors.New("-pace must be even or tick")
	case o.relayPid < 0 || o.relayPid > 4194304:
		return errors.New("-relay-pid is not a process id")
	}
	if !o.rateSet && o.mode == "latency" {
		o.rate = 200
	}
	if o.mode == "latency" && (o.rate == 0 || o.size < 16) {
		return errors.New("latency needs -rate > 0 and -size ≥ 16")
	}
	if o.concurrency < 1 {
		o.concurrency = 1
	}
	return nil
}

// ---- agent certificates ----

type minter struct {
	ca  *x509.Certificate
	key any
}

func newMinter(caPath, keyPath string) (*minter, error) {
	caPEM, err := os.ReadFile(caPath)
	if err != nil {
		return nil, err
	}
	block, _ := pem.Decode(caPEM)
	if block == nil {
		return nil, errors.New("no certificate in " + caPath)
	}
	ca, err := x509.ParseCertificate(block.Bytes)
	if err != nil {
		return nil, err
	}
	keyPEM, err := os.ReadFile(keyPath)
	if err != nil {
		return nil, err
	}
	kb, _ := pem.Decode(keyPEM)
	if kb == nil {
		return nil, errors.New("no key in " + keyPath)
	}
	key, err := x509.ParsePKCS8PrivateKey(kb.Bytes)
	if err != nil {
		if key, err = x509.ParseECPrivateKey(kb.Bytes); err != nil {
			return nil, err
		}
	}
	return &minter{ca: ca, key: key}, nil
}

func (m *minter) mint(cn string) (tls.Certificate, error) {
	priv, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	serial, _ := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 62))
	tmpl := &x509.Certificate{
		SerialNumber: serial,
		Subject:      pkix.Name{CommonName: cn},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth, x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, m.ca, &priv.PublicKey, m.key)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: priv}, nil
}

// ---- figures of the relay process from /proc ----

func statCPU(path string) (float64, bool) {
	b, err := os.ReadFile(path)
	if err != nil {
		return 0, false
	}
	s := string(b)
	// The command name may hold spaces and parentheses: fields start after the last ')'.
	i := strings.LastIndexByte(s, ')')
	if i < 0 {
		return 0, false
	}
	f := strings.Fields(s[i+1:])
	if len(f) < 13 {
		return 0, false
	}
	ut, _ := strconv.ParseUint(f[11], 10, 64)
	st, _ := strconv.ParseUint(f[12], 10, 64)
	return float64(ut+st) / 100, true // USER_HZ is 100 on Linux
}

func threadCPU(pid int) map[string]float64 {
	out := map[string]float64{}
	dir := fmt.Sprintf("/proc/%d/task", pid)
	ents, _ := os.ReadDir(dir)
	for _, e := range ents {
		if c, ok := statCPU(filepath.Join(dir, e.Name(), "stat")); ok {
			out[e.Name()] = c
		}
	}
	return out
}

func rssKB(pid int) (uint64, bool) {
	b, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", pid))
	if err != nil {
		return 0, false
	}
	for _, l := range strings.Split(string(b), "\n") {
		if strings.HasPrefix(l, "VmRSS:") {
			v, err := strconv.ParseUint(strings.Fields(l[6:])[0], 10, 64)
			return v, err == nil
		}
	}
	return 0, false
}

func selfCPU() float64 {
	var ru syscall.Rusage
	_ = syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return float64(ru.Utime.Nano()+ru.Stime.Nano()) / 1e9
}

type peerProcess struct {
	pid                int
	cpu0, cpu1         float64
	ok0, ok1           bool
	threads0, threads1 map[string]float64
	self0, self1       float64
}

func (p *peerProcess) start() {
	p.self0 = selfCPU()
	if p.pid > 0 {
		p.cpu0, p.ok0 = statCPU(fmt.Sprintf("/proc/%d/stat", p.pid))
		p.threads0 = threadCPU(p.pid)
	}
}

func (p *peerProcess) stop() {
	p.self1 = selfCPU()
	if p.pid > 0 {
		p.cpu1, p.ok1 = statCPU(fmt.Sprintf("/proc/%d/stat", p.pid))
		p.threads1 = threadCPU(p.pid)
	}
}

// addTo puts the relay's CPU seconds (also per `units`, under `key`), the split over its busy
// threads and its resident memory into the report.
func (p *peerProcess) addTo(r *report, key string, units float64) {
	if p.ok0 && p.ok1 {
		c := p.cpu1 - p.cpu0
		r.add("relay_cpu_s", c)
		if units > 0 {
			r.add(key, c/units)
		}
		var used []float64
		for tid, c1 := range p.threads1 {
			if d := c1 - p.threads0[tid]; d > 0 && d >= 0.02*c {
				used = append(used, d)
			}
		}
		sort.Sort(sort.Reverse(sort.Float64Slice(used)))
		var parts []string
		for _, d := range used {
			parts = append(parts, fmt.Sprintf("%.3f", d))
		}
		if len(parts) > 0 {
			r.add("relay_thread_cpu_s", strings.Join(parts, ","))
		}
	}
	if p.pid > 0 {
		if v, ok := rssKB(p.pid); ok {
			r.add("relay_rss_kb", v)
		}
	}
	r.add("bench_cpu_s", p.self1-p.self0)
}

// ---- result line ----

type report struct {
	keys []string
	vals []any
}

func (r *report) add(k string, v any) {
	if f, ok := v.(float64); ok {
		if math.IsNaN(f) || math.IsInf(f, 0) {
			return
		}
		v = round3(f)
	}
	r.keys = append(r.keys, k)
	r.vals = append(r.vals, v)
}

// Three significant digits are plenty for noisy figures and keep the line short.
func round3(v float64) float64 {
	if v == 0 {
		return 0
	}
	mag := math.Pow(10, 3-math.Ceil(math.Log10(math.Abs(v))))
	return math.Round(v*mag) / mag
}

func (r *report) print() {
	var b strings.Builder
	b.WriteByte('{')
	for i, k := range r.keys {
		if i > 0 {
			b.WriteByte(',')
		}
		fmt.Fprintf(&b, "%q:", k)
		switch v := r.vals[i].(type) {
		case string:
			fmt.Fprintf(&b, "%q", v)
		case float64:
			b.WriteString(strconv.FormatFloat(v, 'g', -1, 64))
		default:
			fmt.Fprintf(&b, "%v", v)
		}
	}
	b.WriteString("}\n")
	stdout.Lock()
	defer stdout.Unlock()
	_, _ = os.Stdout.WriteString(b.String())
}

// ---- agents ----

type benchAgent struct {
	id   string
	conn quic.Connection
	sock *net.UDPConn
}

func (a *benchAgent) close() {
	if a.conn != nil {
		_ = a.conn.CloseWithError(0, "done")
	}
}

type bench struct {
	o       *benchOptions
	remote  *net.UDPAddr
	pool    *x509.CertPool
	mint    *minter
	prefix  string
	srcBase net.IP // nil: any source address
	agents  []*benchAgent
	peer    peerProcess
}

func runBench(ctx context.Context, o *benchOptions) error {
	b := &bench{o: o, peer: peerProcess{pid: o.relayPid}}
	var err error
	if b.remote, err = net.ResolveUDPAddr("udp", o.relay); err != nil {
		return fmt.Errorf("relay address: %w", err)
	}
	caPEM, err := os.ReadFile(o.ca)
	if err != nil {
		return err
	}
	b.pool = x509.NewCertPool()
	if !b.pool.AppendCertsFromPEM(caPEM) {
		return errors.New("failed to load ca certs")
	}
	if o.caKey != "" {
		if b.mint, err = newMinter(o.ca, o.caKey); err != nil {
			return fmt.Errorf("ca key: %w", err)
		}
	}
	b.prefix = o.idPrefix
	if b.prefix == "" {
		b.prefix = fmt.Sprintf("bench-%08x-", mrand.Uint32())
	}
	switch {
	case o.srcIP == "any" || (o.srcIP == "auto" && !(b.remote.IP.To4() != nil && b.remote.IP.IsLoopback())):
	case o.srcIP == "auto":
		// A fresh block per run: the relay remembers recent attempts per address.
		b.srcBase = net.IPv4(127, byte(1+mrand.Intn(250)), byte(mrand.Intn(256)), 1).To4()
	default:
		if b.srcBase = net.ParseIP(o.srcIP).To4(); b.srcBase == nil {
			return errors.New("-src-ip must be auto, any or an IPv4 address")
		}
	}
	defer b.closeAll()
	if err := b.connectAll(ctx, int(2*o.pairs)); err != nil {
		return err
	}
	if o.mode == "latency" {
		return b.runLatency(ctx)
	}
	return b.runRate(ctx)
}

func (b *bench) source(i int) *net.UDPAddr {
	if b.srcBase == nil {
		return &net.UDPAddr{}
	}
	v := binary.BigEndian.Uint32(b.srcBase) + uint32(uint64(i)/b.o.perIP)
	ip := make(net.IP, 4)
	binary.BigEndian.PutUint32(ip, v)
	return &net.UDPAddr{IP: ip}
}

func (b *bench) tlsFor(id string) (*tls.Config, error) {
	var kp tls.Certificate
	var err error
	if b.mint != nil {
		kp, err = b.mint.mint(id)
	} else {
		kp, err = tls.LoadX509KeyPair(filepath.Join(b.o.certsDir, id+".pem"),
			filepath.Join(b.o.certsDir, id+".key"))
	}
	if err != nil {
		return nil, err
	}
	pool := b.pool
	return &tls.Config{
		ServerName: alpn, NextProtos: []string{alpn}, MinVersion: tls.VersionTLS13,
		Certificates: []tls.Certificate{kp}, InsecureSkipVerify: true,
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			return verifyChain(raw, pool)
		},
	}, nil
}

// dial connects agent i from its own socket (one certificate per agent) and identifies it.
func (b *bench) dial(ctx context.Context, i int) (*benchAgent, error) {
	a := &benchAgent{id: b.prefix + strconv.Itoa(i)}
	tc, err := b.tlsFor(a.id)
	if err != nil {
		return nil, err
	}
	network := "udp4"
	if b.remote.IP.To4() == nil {
		network = "udp6"
	}
	if a.sock, err = net.ListenUDP(network, b.source(i)); err != nil {
		return nil, err
	}
	dctx, cancel := context.WithTimeout(ctx, b.o.timeout)
	defer cancel()
	if a.conn, err = quic.Dial(dctx, a.sock, b.remote, tc, quicConfig(b.o.timeout)); err != nil {
		_ = a.sock.Close()
		return nil, fmt.Errorf("dial %s: %w", b.o.relay, err)
	}
	if err := identify(ctx, a.conn, a.id, b.o.timeout); err != nil {
		a.close()
		return nil, err
	}
	return a, nil
}

func (b *bench) connectAll(ctx context.Context, n int) error {
	b.agents = make([]*benchAgent, n)
	var next atomic.Int64
	var mu sync.Mutex
	var failed int
	var first string
	var wg sync.WaitGroup
	for w := 0; w < int(min(b.o.concurrency, uint64(n))); w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for {
				i := int(next.Add(1) - 1)
				if i >= n || ctx.Err() != nil {
					return
				}
				a, err := b.dial(ctx, i)
				mu.Lock()
				if err != nil {
					failed++
					if first == "" {
						first = fmt.Sprintf("%s%d: %s", b.prefix, i, closeText(err))
					}
				} else {
					b.agents[i] = a
				}
				mu.Unlock()
			}
		}()
	}
	wg.Wait()
	if failed > 0 || ctx.Err() != nil {
		return fmt.Errorf("%d of %d agents failed to connect; first: %s", failed, n, first)
	}
	return nil
}

func (b *bench) closeAll() {
	for _, a := range b.agents {
		if a != nil {
			a.close()
		}
	}
	// Let the close packets leave so the relay forgets the agents now, not at idle time-out.
	time.Sleep(200 * time.Millisecond)
	for _, a := range b.agents {
		if a != nil && a.sock != nil {
			_ = a.sock.Close()
		}
	}
}

func sleepCtx(ctx context.Context, d time.Duration) {
	select {
	case <-ctx.Done():
	case <-time.After(d):
	}
}

func payloadOf(size int) []byte {
	p := make([]byte, size)
	for i := range p {
		p[i] = byte('a' + i%26)
	}
	return p
}

type pairState struct {
	attempted, sent, failed, received, writtenOff atomic.Uint64
	progress                                      chan struct{} // signalled on each receipt
	err                                           atomic.Value
	rtts                                          []float64 // latency, ms (receiver goroutine only)
}

func newPair() *pairState { return &pairState{progress: make(chan struct{}, 1)} }

func (p *pairState) note() {
	select {
	case p.progress <- struct{}{}:
	default:
	}
}

func (b *bench) checkFits(c quic.Connection, packet []byte) error {
	// SendDatagram refuses what does not fit a packet; one probe shows it before measuring.
	if err := c.SendDatagram(packet); err != nil {
		var tl *quic.DatagramTooLargeError
		if errors.As(err, &tl) {
			return fmt.Errorf("a datagram of %d bytes does not fit (at most %d)", len(packet),
				tl.MaxDatagramPayloadSize)
		}
		return err
	}
	return nil
}

func (b *bench) runRate(ctx context.Context) error {
	o := b.o
	payload := payloadOf(int(o.size))
	ps := make([]*pairState, o.pairs)
	var stop atomic.Bool
	for i := range ps {
		p := newPair()
		ps[i] = p
		recv := b.agents[2*i+1].conn
		go func() {
			for {
				d, err := recv.ReceiveDatagram(context.Background())
				if err != nil {
					return
				}
				if len(d) == len(payload) {
					p.received.Add(1)
					p.note()
				}
			}
		}()
	}
	packets := make([][]byte, o.pairs)
	for i := range packets {
		packets[i] = wrapDatagram(b.agents[2*i+1].id, payload)
		if err := b.checkFits(b.agents[2*i].conn, packets[i]); err != nil {
			return err
		}
	}
	sleepCtx(ctx, 200*time.Millisecond)
	// The probes above may have arrived; count from here.
	for _, p := range ps {
		p.received.Store(0)
	}
	b.peer.start()
	t0 := time.Now()
	var wg sync.WaitGroup
	for i := range ps {
		wg.Add(1)
		go func(c quic.Connection, p *pairState, packet []byte) {
			defer wg.Done()
			b.sendLoop(c, p, packet, t0, &stop)
		}(b.agents[2*i].conn, ps[i], packets[i])
	}
	sleepCtx(ctx, time.Until(t0.Add(o.duration)))
	stop.Store(true)
	var inWindow uint64
	for _, p := range ps {
		inWindow += p.received.Load()
	}
	wg.Wait()
	sleepCtx(ctx, drainTime)
	b.peer.stop()
	var sent, failed, received uint64
	firstErr := ""
	for _, p := range ps {
		sent += p.sent.Load()
		failed += p.failed.Load()
		received += p.received.Load()
		if e, ok := p.err.Load().(string); ok && firstErr == "" {
			firstErr = e
		}
	}
	r := b.common()
	r.add("window", o.window)
	r.add("rate_per_sender", o.rate)
	if o.rate > 0 {
		r.add("pace", o.pace)
	}
	r.add("placement", o.placement)
	r.add("sent", sent)
	r.add("send_failed", failed)
	r.add("received", received)
	secs := o.duration.Seconds()
	r.add("offered_per_s", float64(sent)/secs)
	r.add("delivered_per_s", float64(inWindow)/secs)
	ratio := 0.0
	if sent > 0 {
		ratio = float64(received) / float64(sent)
	}
	r.add("delivery_ratio", ratio)
	b.peer.addTo(r, "cpu_s_per_mdgram", float64(received)/1e6)
	if firstErr != "" {
		r.add("send_error", firstErr)
	}
	r.print()
	return ctx.Err()
}

// sendLoop sends on one sender's schedule: at -rate, each datagram at its own time (-pace
// even) or what is due at each 1 ms tick (-pace tick), or as fast as quic-go takes datagrams
// (it blocks once its send queue holds 32); with -window, at most that many in flight end to
// end.
func (b *bench) sendLoop(c quic.Connection, p *pairState, packet []byte, t0 time.Time, stop *atomic.Bool) {
	o := b.o
	lastProgress := time.Now()
	lastRecv := uint64(0)
	for !stop.Load() && c.Context().Err() == nil {
		if o.rate > 0 && o.pace == "even" {
			if d := time.Until(t0.Add(time.Duration(p.attempted.Load() * uint64(time.Second) / o.rate))); d > 0 {
				time.Sleep(d)
				continue
			}
		} else if o.rate > 0 {
			due := uint64(time.Since(t0).Seconds() * float64(o.rate))
			if p.attempted.Load() >= due {
				next := t0.Add(time.Since(t0).Truncate(time.Millisecond) + time.Millisecond)
				time.Sleep(time.Until(next))
				continue
			}
		}
		if o.window > 0 {
			rcv := p.received.Load()
			if rcv != lastRecv {
				lastRecv, lastProgress = rcv, time.Now()
			}
			if p.attempted.Load()-rcv-p.writtenOff.Load() >= o.window {
				if time.Since(lastProgress) > lossTimeout {
					// Nothing came back for a while: what is outstanding was lost.
					p.writtenOff.Store(p.attempted.Load() - rcv)
					lastProgress = time.Now()
					continue
				}
				select {
				case <-p.progress:
				case <-time.After(lossTimeout):
				}
				continue
			}
		}
		p.attempted.Add(1)
		if err := c.SendDatagram(packet); err != nil {
			p.failed.Add(1)
			p.err.CompareAndSwap(nil, closeText(err))
		} else {
			p.sent.Add(1)
		}
	}
}

func (b *bench) common() *report {
	r := &report{}
	r.add("mode", b.o.mode)
	r.add("transport", "relay")
	r.add("agent", "quic-go")
	r.add("pairs", b.o.pairs)
	r.add("size", b.o.size)
	r.add("duration_s", b.o.duration.Seconds())
	return r
}

func (b *bench) runLatency(ctx context.Context) error {
	o := b.o
	payload := payloadOf(int(o.size))
	ps := make([]*pairState, o.pairs)
	var mu sync.Mutex
	for i := range ps {
		p := newPair()
		ps[i] = p
		pinger, echoer := b.agents[2*i], b.agents[2*i+1]
		// The echoing agent sends every payload back to the pinging agent.
		go func() {
			head := wrapDatagram(pinger.id, nil)
			for {
				d, err := echoer.conn.ReceiveDatagram(context.Background())
				if err != nil {
					return
				}
				_ = echoer.conn.SendDatagram(append(head[:len(head):len(head)], d...))
			}
		}()
		go func() {
			for {
				d, err := pinger.conn.ReceiveDatagram(context.Background())
				if err != nil {
					return
				}
				if len(d) >= 16 {
					sentAt := int64(binary.LittleEndian.Uint64(d[8:]))
					mu.Lock()
					p.rtts = append(p.rtts, float64(time.Now().UnixNano()-sentAt)/1e6)
					mu.Unlock()
					p.received.Add(1)
				}
			}
		}()
	}
	sleepCtx(ctx, 200*time.Millisecond)
	b.peer.start()
	t0 := time.Now()
	var stop atomic.Bool
	var wg sync.WaitGroup
	interval := time.Second / time.Duration(o.rate)
	for i := range ps {
		packet := wrapDatagram(b.agents[2*i+1].id, payload)
		at := len(packet) - len(payload)
		if err := b.checkFits(b.agents[2*i].conn, packet[:at]); err != nil {
			return err
		}
		wg.Add(1)
		go func(c quic.Connection, p *pairState) {
			defer wg.Done()
			for k := uint64(0); !stop.Load() && c.Context().Err() == nil; k++ {
				time.Sleep(time.Until(t0.Add(time.Duration(k) * interval)))
				if stop.Load() {
					break
				}
				binary.LittleEndian.PutUint64(packet[at:], k)
				binary.LittleEndian.PutUint64(packet[at+8:], uint64(time.Now().UnixNano()))
				p.attempted.Add(1)
				if c.SendDatagram(packet) == nil {
					p.sent.Add(1)
				} else {
					p.failed.Add(1)
				}
			}
		}(b.agents[2*i].conn, ps[i])
	}
	sleepCtx(ctx, time.Until(t0.Add(o.duration)))
	stop.Store(true)
	wg.Wait()
	sleepCtx(ctx, drainTime)
	b.peer.stop()
	var all []float64
	var sent, received uint64
	mu.Lock()
	for _, p := range ps {
		sent += p.sent.Load()
		received += p.received.Load()
		all = append(all, p.rtts...)
	}
	mu.Unlock()
	sort.Float64s(all)
	r := b.common()
	r.add("rate_per_pair", o.rate)
	r.add("pings", sent)
	r.add("pongs", received)
	pct := func(q float64) float64 {
		if len(all) == 0 {
			return math.NaN()
		}
		i := int(math.Ceil(q * float64(len(all))))
		return all[max(1, min(i, len(all)))-1]
	}
	r.add("rtt_p50_ms", pct(0.5))
	r.add("rtt_p99_ms", pct(0.99))
	if len(all) > 0 {
		sum := 0.0
		for _, v := range all {
			sum += v
		}
		r.add("rtt_max_ms", all[len(all)-1])
		r.add("rtt_mean_ms", sum/float64(len(all)))
	}
	b.peer.addTo(r, "cpu_s_per_mdgram", 2*float64(received)/1e6)
	r.print()
	return ctx.Err()
}
