// kestal-goagent: an agent built on an independent QUIC stack (quic-go), speaking the relay
// protocol exactly as kestal-agent does. It shows how the relay serves agents that acknowledge,
// pace and batch differently from our own transport, in tests and in the load benchmark.
//
//	kestal-goagent COMMAND -relay HOST:PORT -ca FILE -cert FILE -key FILE [-id AGENT_ID]
//	               [-timeout DURATION] ...
//	ping                                     handshake facts as one JSON line
//	listen [-identify=BOOL] [-count N] [-duration D]
//	send -to TARGET [-count N] [-payload TEXT] [-size BYTES] [-rate PER_SEC]
//	forward -to TARGET                       splice standard input/output with TARGET
//	bench -relay HOST:PORT -ca FILE -ca-key FILE [-mode rate|latency] [-pairs P] ...
//
// Exit status: 0 success, 1 failure (one line on standard error), 2 usage error.
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/base64"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/quic-go/quic-go"
)

// alpn is the relay's only application protocol; it doubles as the server name we send.
const alpn = "KESTAL"

type usageError struct{ msg string }

func (e usageError) Error() string { return e.msg }

type failure struct{ msg string }

func (e failure) Error() string { return e.msg }

func fail(format string, args ...any) error { return failure{fmt.Sprintf(format, args...)} }

// wrapDatagram builds "RLY", version 1, the target length (big-endian), the target, then the
// payload.
func wrapDatagram(target string, payload []byte) []byte {
	out := make([]byte, 0, 6+len(target)+len(payload))
	out = append(out, 'R', 'L', 'Y', 1, byte(len(target)>>8), byte(len(target)))
	out = append(out, target...)
	return append(out, payload...)
}

// streamMessage is the first thing an agent writes on a stream it opens: one JSON object and
// a newline.
func streamMessage(typ, agentID, targetID string) []byte {
	b, _ := json.Marshal(struct {
		Type     string `json:"type"`
		AgentID  string `json:"agent_id"`
		TargetID string `json:"target_id"`
	}{typ, agentID, targetID})
	return append(b, '\n')
}

// loadTLS builds the client side: our certificate, the relay's chain verified against the
// mesh authority. The relay's certificate names the relay, not the address we dial, so the
// chain is checked without a host name, as kestal-agent does.
func loadTLS(caPath, certPath, keyPath string) (*tls.Config, error) {
	pem, err := os.ReadFile(caPath)
	if err != nil {
		return nil, err
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		return nil, errors.New("failed to load ca certs")
	}
	cfg := &tls.Config{
		ServerName:         alpn,
		NextProtos:         []string{alpn},
		MinVersion:         tls.VersionTLS13,
		InsecureSkipVerify: true, // replaced by the chain check below
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			return verifyChain(raw, pool)
		},
	}
	if certPath != "" || keyPath != "" {
		kp, err := tls.LoadX509KeyPair(certPath, keyPath)
		if err != nil {
			return nil, err
		}
		cfg.Certificates = []tls.Certificate{kp}
	}
	return cfg, nil
}

func verifyChain(raw [][]byte, pool *x509.CertPool) error {
	if len(raw) == 0 {
		return errors.New("relay sent no certificate")
	}
	certs := make([]*x509.Certificate, len(raw))
	for i, r := range raw {
		c, err := x509.ParseCertificate(r)
		if err != nil {
			return err
		}
		certs[i] = c
	}
	inter := x509.NewCertPool()
	for _, c := range certs[1:] {
		inter.AddCert(c)
	}
	_, err := certs[0].Verify(x509.VerifyOptions{
		Roots: pool, Intermediates: inter, KeyUsages: []x509.ExtKeyUsage{x509.ExtKeyUsageAny},
	})
	return err
}

func quicConfig(timeout time.Duration) *quic.Config {
	return &quic.Config{
		EnableDatagrams:      true,
		HandshakeIdleTimeout: timeout,
		MaxIdleTimeout:       120 * time.Second,
		KeepAlivePeriod:      15 * time.Second,
		// Room for a 1200-byte payload plus the envelope from the first packet on.
		InitialPacketSize: 1452,
	}
}

// closeText describes how a connection ended in the form the tests look for:
// "closed by relay: code N: reason".
func closeText(err error) string {
	var app *quic.ApplicationError
	if errors.As(err, &app) {
		who := "relay"
		if !app.Remote {
			who = "agent"
		}
		return fmt.Sprintf("closed by %s: code %d: %s", who, uint64(app.ErrorCode), app.ErrorMessage)
	}
	if err == nil {
		return "connection closed"
	}
	return err.Error()
}

type agent struct {
	relay, ca, cert, key, id string
	timeout                  time.Duration
	conn                     quic.Connection
	handshake                time.Duration
}

func (a *agent) connect(ctx context.Context) error {
	tc, err := loadTLS(a.ca, a.cert, a.key)
	if err != nil {
		return err
	}
	dctx, cancel := context.WithTimeout(ctx, a.timeout)
	defer cancel()
	start := time.Now()
	c, err := quic.DialAddr(dctx, a.relay, tc, quicConfig(a.timeout))
	if err != nil {
		return fail("connect %s: %v", a.relay, err)
	}
	a.handshake = time.Since(start)
	a.conn = c
	return nil
}

func (a *agent) close(code uint64, reason string) {
	if a.conn != nil {
		_ = a.conn.CloseWithError(quic.ApplicationErrorCode(code), reason)
	}
}

func (a *agent) agentID() (string, error) {
	if a.id != "" {
		return a.id, nil
	}
	kp, err := tls.LoadX509KeyPair(a.cert, a.key)
	if err != nil {
		return "", err
	}
	leaf, err := x509.ParseCertificate(kp.Certificate[0])
	if err != nil {
		return "", err
	}
	return leaf.Subject.CommonName, nil
}

// identify binds our identifier to the connection. IDENTIFY gets no reply: the relay ends its
// side of the stream once it has handled it (or closes the connection on a mismatch).
func identify(ctx context.Context, c quic.Connection, id string, timeout time.Duration) error {
	s, err := c.OpenStreamSync(ctx)
	if err != nil {
		return fail("identify: %s", closeText(err))
	}
	if _, err := s.Write(streamMessage("IDENTIFY", id, "")); err != nil {
		return fail("identify: %s", closeText(err))
	}
	_ = s.Close()
	_ = s.SetReadDeadline(time.Now().Add(timeout))
	if _, err := io.Copy(io.Discard, io.LimitReader(s, 64<<10)); err != nil {
		var ne net.Error
		if errors.As(err, &ne) && ne.Timeout() {
			return fail("identify: no answer from relay")
		}
		return fail("identify: %s", closeText(err))
	}
	return nil
}

var stdout = struct {
	sync.Mutex
	io.Writer
}{Writer: os.Stdout}

func printLine(v any) {
	b, _ := json.Marshal(v)
	stdout.Lock()
	defer stdout.Unlock()
	_, _ = stdout.Write(append(b, '\n'))
}

func (a *agent) ping() error {
	st := a.conn.ConnectionState()
	out := map[string]any{
		"tls_version":  st.TLS.Version,
		"alpn":         st.TLS.NegotiatedProtocol,
		"handshake_ms": float64(a.handshake.Microseconds()) / 1e3,
		"relay":        a.conn.RemoteAddr().String(),
		"datagrams":    st.SupportsDatagrams,
	}
	if len(st.TLS.PeerCertificates) > 0 {
		out["relay_cn"] = st.TLS.PeerCertificates[0].Subject.CommonName
		out["relay_issuer"] = st.TLS.PeerCertificates[0].Issuer.CommonName
	}
	printLine(out)
	a.close(0, "done")
	return nil
}

// listen prints every datagram and every stream the relay opens towards us (a REDIRECT
// signal, or a forwarded stream's bytes) as base64 lines, until -count items, -duration or
// the connection's end.
func (a *agent) listen(ctx context.Context, doIdentify bool, count uint64, duration time.Duration) error {
	if doIdentify {
		id, err := a.agentID()
		if err != nil {
			return err
		}
		if err := identify(ctx, a.conn, id, a.timeout); err != nil {
			return err
		}
	}
	var mu sync.Mutex
	var seen uint64
	done := make(chan struct{})
	var once sync.Once
	emit := func(key string, data []byte) {
		printLine(map[string]string{key: base64.StdEncoding.EncodeToString(data)})
		mu.Lock()
		seen++
		enough := count > 0 && seen >= count
		mu.Unlock()
		if enough {
			once.Do(func() { close(done) })
		}
	}
	c := a.conn
	go func() {
		for {
			d, err := c.ReceiveDatagram(context.Background())
			if err != nil {
				return
			}
			emit("datagram", d)
		}
	}()
	go func() {
		for {
			s, err := c.AcceptStream(context.Background())
			if err != nil {
				return
			}
			go func() {
				data, err := io.ReadAll(io.LimitReader(s, 16<<20))
				// kestal-agent's send checks that its target exists with a FORWARD that
				// carries nothing: such a stream is not one to report.
				if err == nil && len(data) > 0 {
					emit("stream", data)
				}
				_ = s.Close()
			}()
		}
	}()
	var timer <-chan time.Time
	if duration > 0 {
		timer = time.After(duration)
	}
	select {
	case <-done:
	case <-timer:
	case <-ctx.Done():
	case <-c.Context().Done():
		mu.Lock()
		short := count == 0 || seen < count
		mu.Unlock()
		if short && duration == 0 {
			return failure{closeText(context.Cause(c.Context()))}
		}
	}
	a.close(0, "done")
	return nil
}

func (a *agent) send(ctx context.Context, to string, count uint64, text string, size int, rate uint64) error {
	id, err := a.agentID()
	if err != nil {
		return err
	}
	if err := identify(ctx, a.conn, id, a.timeout); err != nil {
		return err
	}
	payload := []byte(text)
	if size >= 0 {
		if size > 65535 {
			return usageError{"-size must be at most 65535"}
		}
		p := make([]byte, size)
		for i := range p {
			if i < len(text) {
				p[i] = text[i]
			} else if text == "" {
				p[i] = byte(i)
			} else {
				p[i] = text[i%len(text)]
			}
		}
		payload = p
	}
	if to == "" || len(to) > 65535 {
		return usageError{"-to must be 1 to 65535 bytes"}
	}
	packet := wrapDatagram(to, payload)
	start := time.Now()
	var sent uint64
	for i := uint64(0); i < count; i++ {
		if rate > 0 {
			if d := time.Until(start.Add(time.Duration(i * uint64(time.Second) / rate))); d > 0 {
				time.Sleep(d)
			}
		}
		if err := a.conn.SendDatagram(packet); err != nil {
			return fail("send: %s", closeText(err))
		}
		sent++
	}
	printLine(map[string]any{"sent": sent, "bytes": len(packet),
		"elapsed_ms": float64(time.Since(start).Microseconds()) / 1e3})
	a.close(0, "done")
	return nil
}

// forward asks the relay to splice a new stream with agent `to`, then copies standard input
// to the stream and the stream to standard output, byte for byte.
func (a *agent) forward(ctx context.Context, to string) error {
	id, err := a.agentID()
	if err != nil {
		return err
	}
	if err := identify(ctx, a.conn, id, a.timeout); err != nil {
		return err
	}
	s, err := a.conn.OpenStreamSync(ctx)
	if err != nil {
		return fail("forward: %s", closeText(err))
	}
	if _, err := s.Write(streamMessage("FORWARD", "", to)); err != nil {
		return fail("forward: %s", closeText(err))
	}
	// The reply is "ok\n" or an error object followed by the end of the stream; bytes after
	// "ok\n" already belong to the target.
	_ = s.SetReadDeadline(time.Now().Add(a.timeout))
	var buf []byte
	chunk := make([]byte, 4096)
	for !bytes.HasPrefix(buf, []byte("ok\n")) {
		n, err := s.Read(chunk)
		buf = append(buf, chunk[:n]...)
		if bytes.HasPrefix(buf, []byte("ok\n")) {
			break
		}
		if err == io.EOF {
			fmt.Fprintf(os.Stderr, "%s\n", buf)
			a.close(0, "done")
			return failure{""}
		}
		if err != nil {
			var ne net.Error
			if errors.As(err, &ne) && ne.Timeout() {
				return fail("forward: no reply from relay")
			}
			return fail("forward: %s", closeText(err))
		}
	}
	_ = s.SetReadDeadline(time.Time{})
	fmt.Fprintln(os.Stderr, "ok")
	stdout.Lock()
	_, _ = os.Stdout.Write(buf[3:])
	stdout.Unlock()
	var wg sync.WaitGroup
	wg.Add(2)
	go func() {
		defer wg.Done()
		_, _ = io.Copy(s, os.Stdin)
		_ = s.Close()
	}()
	go func() {
		defer wg.Done()
		_, _ = io.Copy(os.Stdout, s)
	}()
	// Both directions have ended; the relay ends ours towards us only once one side of the
	// splice has ended, so nothing of ours is still on its way when the target read to its end.
	wg.Wait()
	a.close(0, "done")
	return nil
}

func usage(cmd string, err error) int {
	fmt.Fprintf(os.Stderr, "kestal-goagent: %v\n", err)
	fmt.Fprintln(os.Stderr, "usage: kestal-goagent ping|listen|send|forward|bench -relay HOST:PORT "+
		"-ca FILE -cert FILE -key FILE [-id AGENT_ID] [-timeout DURATION] ...")
	if cmd == "bench" {
		fmt.Fprintln(os.Stderr, benchUsage)
	}
	return 2
}

func main() { os.Exit(run(os.Args[1:])) }

func run(args []string) int {
	if len(args) < 1 {
		return usage("", errors.New("missing command (ping, listen, send, forward, bench)"))
	}
	cmd := args[0]
	fs := flag.NewFlagSet(cmd, flag.ContinueOnError)
	fs.SetOutput(io.Discard)
	relay := fs.String("relay", "", "relay HOST:PORT")
	ca := fs.String("ca", "", "mesh CA certificates")
	cert := fs.String("cert", "", "agent certificate")
	key := fs.String("key", "", "agent key")
	id := fs.String("id", "", "agent identifier (default: the certificate's Common Name)")
	timeout := fs.Duration("timeout", 10*time.Second, "handshake and reply time-out")
	var (
		doIdentify, count, duration, to, payload, size, rate = new(bool), new(uint64),
			new(time.Duration), new(string), new(string), new(int), new(uint64)
		bo benchOptions
	)
	switch cmd {
	case "ping", "listen", "send", "forward":
		fs.BoolVar(doIdentify, "identify", true, "listen: IDENTIFY first")
		fs.Uint64Var(count, "count", 0, "listen: items to wait for; send: datagrams (1)")
		fs.DurationVar(duration, "duration", 0, "listen: how long to listen")
		fs.StringVar(to, "to", "", "target agent")
		fs.StringVar(payload, "payload", "ping", "send: payload text")
		fs.IntVar(size, "size", -1, "send: payload bytes")
		fs.Uint64Var(rate, "rate", 0, "send: datagrams per second")
	case "bench":
		bo.register(fs)
	default:
		return usage("", fmt.Errorf("unknown command %q", cmd))
	}
	if err := fs.Parse(args[1:]); err != nil {
		return usage(cmd, err)
	}
	if fs.NArg() > 0 {
		return usage(cmd, fmt.Errorf("unexpected argument %q", fs.Arg(0)))
	}
	set := map[string]bool{}
	fs.Visit(func(f *flag.Flag) { set[f.Name] = true })
	if cmd == "send" && !set["count"] {
		*count = 1
	}
	ctx, stop := signal.NotifyContext(context.Background(), syscall.SIGINT, syscall.SIGTERM)
	defer stop()
	if cmd == "bench" {
		bo.relay, bo.ca, bo.idPrefix, bo.timeout = *relay, *ca, *id, *timeout
		if err := bo.validate(); err != nil {
			return usage(cmd, err)
		}
		if err := runBench(ctx, &bo); err != nil {
			fmt.Fprintf(os.Stderr, "kestal-goagent: %v\n", err)
			return 1
		}
		return 0
	}
	for _, f := range []struct{ name, v string }{{"relay", *relay}, {"ca", *ca}, {"cert", *cert}, {"key", *key}} {
		if f.v == "" {
			return usage(cmd, fmt.Errorf("missing required flag -%s", f.name))
		}
	}
	if (cmd == "send" || cmd == "forward") && *to == "" {
		return usage(cmd, errors.New("missing required flag -to"))
	}
	a := &agent{relay: *relay, ca: *ca, cert: *cert, key: *key, id: *id, timeout: *timeout}
	err := a.connect(ctx)
	if err == nil {
		switch cmd {
		case "ping":
			err = a.ping()
		case "listen":
			err = a.listen(ctx, *doIdentify, *count, *duration)
		case "send":
			err = a.send(ctx, *to, *count, *payload, *size, *rate)
		case "forward":
			err = a.forward(ctx, *to)
		}
	}
	if err != nil {
		a.close(0, "error")
		var ue usageError
		if errors.As(err, &ue) {
			return usage(cmd, err)
		}
		if msg := strings.TrimSpace(err.Error()); msg != "" {
			fmt.Fprintf(os.Stderr, "kestal-goagent: %s\n", msg)
		}
		return 1
	}
	return 0
}
