/*
 * Serves one agent connection for as long as it lasts. handleRelayConn runs the datagram loop,
 * which passes payloads to their target through the connection's hub port, while a separate task
 * accepts streams and starts a handler for each. A stream handler reads one message and then
 * either ties the connection to an agent ID or opens a stream to the target agent and copies bytes
 * both ways. Connections and streams are held by shared pointers, but the hub, metrics and logger
 * are plain references or pointers and must outlive these tasks. Splice state has no lock, so the
 * executor must not run its tasks in parallel.
 */
#include "relay/conn_handler.h"

#include "common/fault.h"
#include "metrics/metrics.h"
#include "relay/protocol.h"
#include "relay/remote_stream.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fmt/format.h>
#include <optional>

namespace kestal::relay {

namespace {

// Makes a timer wait return its error code as a value, so cancelling a timer, which is how waiters
// are woken here, does not throw.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kStreamReadChunk = 4096;
constexpr size_t kSpliceBufferSize = 32 * 1024;
std::string addrText(const QUICConn& conn) {
  auto addr = conn.RemoteAddr();
  return addr ? *addr : std::string();
}

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The family is null when the relay runs without metrics; identifyTotal and forwardTotal pass that
// on, so callers need no check.
void count(metrics::CounterVec* family, std::string_view status) {
  if (family != nullptr) {
    family->WithLabelValues({status}).Inc();
  }
}

metrics::CounterVec* identifyTotal(metrics::Metrics* m) {
  return m != nullptr ? &m->RelayAgentIdentifyTotal : nullptr;
}
metrics::CounterVec* forwardTotal(metrics::Metrics* m) {
  return m != nullptr ? &m->RelayStreamForwardTotal : nullptr;
}

// A view, not a copy: the text must live until the write has finished. A temporary inside the
// awaited expression does, since it lasts to the end of the full expression.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---- datagram loop and stream accept task ----

asio::awaitable<void> acceptStreams(Hub& hub, std::shared_ptr<QUICConn> conn, std::string connID,
                                    std::string peer, metrics::Metrics* metrics,
                                    EventLogger* logger, std::stop_token lifetime,
                                    StreamLimits limits) {
  try {
    auto ex = conn->GetExecutor();
    for (;;) {
      auto stream = co_await conn->AcceptStream();
      if (!stream) {
        // Accepting ends with the connection; only an abnormal end is worth a warning.
        if (logger != nullptr) {
          const Fields f{{"error", stream.error()}, {"quic_conn_id", connID}, {"peer_addr", peer}};
          if (conn->ClosedCleanly()) {
            logger->Info("relay_stream_accept_failed", f);
          } else {
            logger->Warn("relay_stream_accept_failed", f);
          }
        }
        break;
      }
      if (logger != nullptr) {
        logger->Info(
            "relay_stream_accepted",
            {{"quic_conn_id", connID}, {"stream_id", (*stream)->StreamID()}, {"peer_addr", peer}});
      }
      // Each stream gets its own task, so a long forward does not hold up the next accept. The
      // handler catches its own exceptions, because a detached task has nobody to report them to.
      asio::co_spawn(
          ex, handleRelayStream(hub, conn, std::move(*stream), metrics, logger, lifetime, limits),
          asio::detached);
    }
  } catch (...) {
    if (logger != nullptr) {
      logger->Error("quic_conn_panic", {{"error", FaultText(std::current_exception())},
                                        {"quic_conn_id", connID},
                                        {"peer_addr", peer}});
    }
  }
  if (logger != nullptr) {
    logger->Info("relay_stream_accept_loop_exit", {{"quic_conn_id", connID}, {"peer_addr", peer}});
  }
}

asio::awaitable<void> relayConnBody(Hub& hub, const std::shared_ptr<QUICConn>& conn,
                                    const std::string& connID, const std::string& peer,
                                    metrics::Metrics* metrics, EventLogger* logger,
                                    std::stop_token lifetime, const SteadyNow& now,
                                    StreamLimits limits) {
  if (logger != nullptr) {
    const ConnTLSState tls = conn->TLSState();
    if (tls.HasPeerCertificate) {
      logger->Info("quic_peer_certificate_verified", {{"quic_conn_id", connID},
                                                      {"peer_addr", peer},
                                                      {"peer_cert_cn", tls.PeerCN},
                                                      {"peer_issuer", tls.IssuerCN},
                                                      {"tls_version", unsigned(tls.Version)}});
    }
    logger->Info("relay_stream_accept_loop_start", {{"quic_conn_id", connID}, {"peer_addr", peer}});
  }
  // acceptStreams takes the connection and both strings by value, since it may still be running
  // when this coroutine, which has them by reference, is gone.
  asio::co_spawn(conn->GetExecutor(),
                 acceptStreams(hub, conn, connID, peer, metrics, logger, lifetime, limits),
                 asio::detached);

  auto port = hub.PortFor(conn.get());
  if (!port) {
    co_return; // only this handler removes its connection: not reached
  }
  auto clock = [&now] { return now ? now() : std::chrono::steady_clock::now(); };
  // The two kinds of line are throttled separately, so a burst of malformed datagrams does not
  // hide unavailable targets. The throttles hold back log lines only; the hub's drop counts are
  // taken for each datagram.
  EventThrottle invalidLines;
  EventThrottle unavailableLines;
  for (;;) {
    auto dg = co_await conn->ReceiveDatagram();
    if (!dg) {
      if (logger != nullptr) {
        // An agent leaving, the idle time-out and the relay's own shutdown end every
        // connection sooner or later: only other ends are errors.
        if (conn->ClosedCleanly()) {
          logger->Info("quic_relay_receive_error", {{"error", dg.error()}, {"peer_addr", peer}});
        } else {
          logger->Error("quic_relay_receive_error", {{"error", dg.error()}, {"peer_addr", peer}});
        }
      }
      co_return;
    }
    // The port sees the size before anything is decoded; when it answers false the datagram is
    // dropped and the loop goes on with the next.
    if (!port->Receive(dg->size())) {
      continue;
    }
    auto env = UnwrapDatagram(dg->Bytes());
    uint64_t suppressed = 0;
    if (!env) {
      hub.CountDropped(DropReason::Invalid);
      if (logger != nullptr && invalidLines.Admit(clock(), suppressed)) {
        logger->Warn("relay_datagram_invalid", {{"error", env.error()},
                                                {"quic_conn_id", connID},
                                                {"peer_addr", peer},
                                                {"suppressed", suppressed}});
      }
      continue;
    }
    // The target text stays in the datagram's storage (a refused payload is left with us);
    // only the view moves past it.
    const std::string_view target = env->Target;
    // Cuts the datagram down to its payload in place, so it can be handed on without copying the
    // bytes.
    dg->Narrow(env->PayloadOffset, env->Payload.size());
    const ForwardOutcome sent = port->Forward(target, std::move(*dg));
    if (!sent) {
      hub.CountDropped(sent.Reason); // a full queue is already counted by the hub
      if (logger != nullptr && unavailableLines.Admit(clock(), suppressed)) {
        logger->Warn("relay_datagram_target_unavailable", {{"target_agent_id", target},
                                                           {"quic_conn_id", connID},
                                                           {"peer_addr", peer},
                                                           {"reason", DropReasonText(sent.Reason)},
                                                           {"suppressed", suppressed}});
      }
    }
  }
}

// ---- splice ----

// What the watchdog of a splice sees of one direction.
struct SpliceProgress {
  bool writing = false; // a write is waiting for the receiving agent
  uint64_t writes = 0;  // writes completed
};

// Shared by the splice, its two copying tasks and its watchdog, each holding a reference, so it
// lives until the last of them ends. A direction adds one result when it finishes; two results
// mean that both are over.
struct SpliceState {
  explicit SpliceState(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()), watch(ex) {}
  asio::steady_timer wake;  // never expires; cancelled to wake the waiting handler
  asio::steady_timer watch; // the watchdog's period
  std::vector<Status> results;
  bool stopped = false;
  bool stuck = false;
  std::array<SpliceProgress, 2> progress;
  // Cancelling wakes only a wait that is already pending, and the notice is not remembered.
  // Waiters must therefore test results and stopped before each wait.
  void Notify() { wake.cancel(); }
};

asio::awaitable<Status> copyBytes(QUICStream& from, QUICStream& to, ReadAhead prefix,
                                  SpliceProgress& progress) {
  auto write = [&](std::span<const uint8_t> data) -> asio::awaitable<Result<size_t>> {
    // The flag is raised before the write suspends, so the watchdog can tell a blocked receiver
    // from a direction with nothing to send. A failed write is counted as completed too.
    progress.writing = true;
    auto w = co_await to.Write(data);
    progress.writing = false;
    ++progress.writes;
    co_return w;
  };
  // These bytes arrived in the same reads as the stream's first message and belong ahead of
  // anything read from now on.
  if (!prefix.Bytes.empty()) {
    auto w = co_await write(prefix.Bytes);
    if (!w) {
      co_return std::unexpected(w.error());
    }
  }
  // One buffer serves the whole direction. The next read starts only after the previous write is
  // done, so the data stays valid during the write and a slow receiver slows the sender down.
  std::vector<uint8_t> buf(kSpliceBufferSize);
  for (;;) {
    auto n = co_await from.Read(buf);
    if (!n) {
      co_return std::unexpected(n.error());
    }
    if (*n == 0) {
      // Half-close travels on: the other agent sees the end of this direction only.
      (void)to.Close();
      co_return Status{};
    }
    std::span<const uint8_t> data(buf.data(), *n);
    auto w = co_await write(data);
    if (!w) {
      co_return std::unexpected(w.error());
    }
  }
}

// Ends a splice one of whose directions has had a write waiting, without completing one, for
// limits.SpliceStuck.
asio::awaitable<void> spliceWatchdog(std::shared_ptr<QUICStream> ingress,
                                     std::shared_ptr<QUICStream> egress,
                                     std::shared_ptr<SpliceState> st, StreamLimits limits) {
  // Per direction: the write count at the last check and the time its current write has been
  // pending. Say checks run every 10 s with a limit of 30 s: the third check in a row that finds a
  // write pending and the count unchanged ends the splice.
  std::array<uint64_t, 2> seen{};
  std::array<std::chrono::steady_clock::duration, 2> waited{};
  while (st->results.size() < 2 && !st->stuck) {
    st->watch.expires_after(limits.SpliceCheckEvery);
    auto [ec] = co_await st->watch.async_wait(kAwait);
    // splice cancels this timer once both directions are over, so the watchdog leaves without
    // waiting out its period.
    if (ec || st->results.size() == 2) {
      co_return;
    }
    for (size_t d = 0; d < 2; ++d) {
      const SpliceProgress& p = st->progress[d];
      if (p.writing && p.writes == seen[d]) {
        waited[d] += limits.SpliceCheckEvery;
      } else {
        // A completed write or a quiet direction starts the count afresh, so an idle but healthy
        // splice may stay open.
        waited[d] = {};
      }
      seen[d] = p.writes;
      if (waited[d] >= limits.SpliceStuck && !st->stuck) {
        // Set so that the streams are aborted once even if both directions are over the limit in
        // the same check; it also ends the outer loop.
        st->stuck = true;
        ingress->Abort();
        egress->Abort();
      }
    }
  }
}

asio::awaitable<void> copyDirection(std::shared_ptr<QUICStream> from,
                                    std::shared_ptr<QUICStream> to, ReadAhead prefix,
                                    std::shared_ptr<SpliceState> st, size_t dir) {
  Status result;
  try {
    result = co_await copyBytes(*from, *to, std::move(prefix), st->progress[dir]);
  } catch (...) {
    // An exception becomes an ordinary failed result. splice waits for two results, so a direction
    // that ended without adding one would leave it waiting for good.
    result = Fail(FaultText(std::current_exception()));
  }
  if (!result) {
    // A broken direction must not look like a clean end to either agent.
    from->Abort();
    to->Abort();
  }
  // The result goes in before the wake-up, because the woken splice looks at results to decide
  // whether to go on.
  st->results.push_back(std::move(result));
  st->Notify();
}

// Runs both directions until each has ended, then closes both streams. It returns only after that,
// so the caller's forward stays counted for the whole life of the splice.
asio::awaitable<void> splice(std::shared_ptr<QUICStream> ingress,
                             std::shared_ptr<QUICStream> egress, ReadAhead readAhead,
                             metrics::Metrics* metrics, std::stop_token lifetime,
                             StreamLimits limits, Crossing* via) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<SpliceState>(ex);
  // Room for both results is taken now, so adding one at the end of a direction needs no
  // allocation that could fail.
  st->results.reserve(2);
  // Direction 0 runs from ingress to egress and is the one given the read-ahead; direction 1 runs
  // back and starts with nothing. The numbers index SpliceState::progress.
  asio::co_spawn(ex, copyDirection(ingress, egress, std::move(readAhead), st, 0), asio::detached);
  asio::co_spawn(ex, copyDirection(egress, ingress, ReadAhead{}, st, 1), asio::detached);
  asio::co_spawn(ex, spliceWatchdog(ingress, egress, st, limits), asio::detached);

  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (lifetime.stop_possible()) {
    // A stop callback runs on the thread that requests the stop, or right here if the stop was
    // already requested. The state is therefore changed through RunOn with this splice's executor,
    // and st is captured by value so that it is still there when that work runs.
    onStop.emplace(lifetime, std::function<void()>([st, ex, via] {
                     RunOn(via, ex, [st] {
                       st->stopped = true;
                       st->Notify();
                     });
                   }));
  }

  while (st->results.empty() && !st->stopped) {
    co_await st->wake.async_wait(kAwait);
  }
  // The direction that ends first decides the outcome counted. A splice stopped before either has
  // ended counts as neither success nor error.
  if (!st->results.empty()) {
    count(forwardTotal(metrics), st->results.front() ? "success" : "error");
  }
  bool aborted = false;
  // After a half-close the other direction may go on for as long as its agents need, so this loop
  // keeps waiting for the second result while still reacting to a shutdown.
  while (st->results.size() < 2) {
    if (st->stopped && !aborted) {
      // Shutdown: end both directions now rather than wait for the agents.
      ingress->Abort();
      egress->Abort();
      aborted = true;
    }
    co_await st->wake.async_wait(kAwait);
  }
  st->watch.cancel();
  (void)ingress->Close();
  (void)egress->Close();
}

} // namespace

asio::awaitable<void> handleRelayConn(Hub& hub, std::shared_ptr<QUICConn> conn, std::string connID,
                                      metrics::Metrics* metrics, EventLogger* logger,
                                      std::stop_token lifetime, SteadyNow now,
                                      StreamLimits limits) {
  const std::string peer = addrText(*conn);
  try {
    co_await relayConnBody(hub, conn, connID, peer, metrics, logger, lifetime, now, limits);
  } catch (...) {
    if (logger != nullptr) {
      logger->Error("quic_conn_panic", {{"error", FaultText(std::current_exception())},
                                        {"quic_conn_id", connID},
                                        {"peer_addr", peer}});
    }
  }
  // Reached after a normal end and after an exception alike, so the hub does not keep an entry for
  // a connection whose handler has finished.
  hub.Remove(conn.get());
}

namespace {

// readStreamMessage reads the first message of a stream; bytes after it land in readAhead.
asio::awaitable<Result<StreamMessage>> readStreamMessage(QUICStream& stream, ReadAhead& readAhead) {
  StreamMessageDecoder dec;
  std::array<uint8_t, kStreamReadChunk> buf{};
  // A message may arrive in pieces, so each read feeds the decoder until it reports a whole one.
  while (!dec.Done()) {
    auto n = co_await stream.Read(buf);
    if (!n) {
      co_return std::unexpected(n.error());
    }
    if (*n == 0) {
      // The stream ended before the decoder was done; Finish decides whether what has arrived
      // still makes a message or is an error.
      if (auto st = dec.Finish(); !st) {
        co_return std::unexpected(st.error());
      }
      break;
    }
    if (auto st = dec.Feed(std::span<const uint8_t>(buf.data(), *n)); !st) {
      co_return std::unexpected(st.error());
    }
  }
  readAhead.Bytes = std::move(dec.ReadAhead());
  co_return dec.Take();
}

asio::awaitable<void> relayStreamBody(Hub& hub, const std::shared_ptr<QUICConn>& conn,
                                      const std::shared_ptr<QUICStream>& stream,
                                      metrics::Metrics* metrics, EventLogger* logger,
                                      std::stop_token lifetime, StreamLimits limits) {
  const std::string peer = addrText(*conn);
  const int64_t streamID = stream->StreamID();
  const auto decodeStart = std::chrono::steady_clock::now();
  ReadAhead readAhead;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer firstMessage(ex, limits.FirstMessage);
  // `read` is set once the message is in: a time-out already queued when it arrived (cancel
  // cannot recall it) must not abort a stream that is now being served.
  struct FirstMessage {
    bool timedOut = false;
    bool read = false;
  };
  // Shared with the timer's handler, which can still run after this coroutine has finished and its
  // locals are gone.
  auto first = std::make_shared<FirstMessage>();
  firstMessage.async_wait([stream, first](const boost::system::error_code& ec) {
    if (!ec && !first->read) {
      first->timedOut = true;
      stream->Abort();
    }
  });
  auto msg = co_await readStreamMessage(*stream, readAhead);
  first->read = true;
  firstMessage.cancel();
  // When the timer aborted the stream, the read's own error would hide the cause, so it is
  // replaced by the time-out. A message that did arrive is kept.
  if (!msg && first->timedOut) {
    msg = Fail("no stream message within " + FormatDuration(limits.FirstMessage));
  }
  if (!msg) {
    count(identifyTotal(metrics), "decode_error");
    if (logger != nullptr) {
      logger->Warn("relay_stream_decode_failed", {{"error", msg.error()},
                                                  {"stream_id", streamID},
                                                  {"peer_addr", peer},
                                                  {"duration_ms", millisSince(decodeStart)}});
    }
    co_return;
  }
  if (logger != nullptr) {
    logger->Info("relay_stream_decoded", {{"msg_type", msg->Type},
                                          {"agent_id", msg->AgentID},
                                          {"target_id", msg->TargetID},
                                          {"stream_id", streamID},
                                          {"peer_addr", peer},
                                          {"decode_dur_ms", millisSince(decodeStart)}});
  }

  if (msg->Type == kTypeIdentify && !msg->AgentID.empty()) {
    const ConnTLSState tls = conn->TLSState();
    // With a peer certificate, the claimed ID must equal its common name: a connection certified
    // as "agent-a" that claims "agent-b" is closed as a whole, not just this stream. The check
    // must stay ahead of AssociateAgent, so that a mismatched claim does not reach the hub.
    if (tls.HasPeerCertificate && tls.PeerCN != msg->AgentID) {
      if (logger != nullptr) {
        logger->Warn("security_event", {{"event", "identity_mismatch"},
                                        {"claimed", msg->AgentID},
                                        {"cert_cn", tls.PeerCN},
                                        {"ip", peer},
                                        {"component", "relay"}});
      }
      (void)conn->CloseWithError(1, "identity mismatch");
      co_return;
    }
    hub.AssociateAgent(conn.get(), msg->AgentID);
    count(identifyTotal(metrics), "success");
    if (logger != nullptr) {
      logger->Info("relay_agent_identified",
                   {{"agent_id", msg->AgentID}, {"peer_addr", peer}, {"stream_id", streamID}});
    }
    co_return;
  }

  if (msg->Type == kTypeForward && !msg->TargetID.empty()) {
    // Counted before the limit is tested, so a forward refused for too many open ones shows up as
    // attempted without a success or an error.
    count(forwardTotal(metrics), "attempted");
    std::string forwardKey;
    if (!hub.BeginForward(conn.get(), forwardKey)) {
      const std::string why =
          fmt::format("too many open forwards (at most {})", Hub::kMaxForwardsPerAgent);
      if (logger != nullptr) {
        logger->Error("stream_open_failed", {{"target_agent_id", msg->TargetID}, {"error", why}});
      }
      (void)co_await stream->Write(bytesOf(ForwardReplyOpenFailed(why)));
      (void)stream->Close();
      co_return;
    }
    // Gives the forward's place back on each way out, exceptions included. It refers to
    // forwardKey, which is declared earlier and so is destroyed after it. It is set up only once
    // BeginForward has succeeded, so a refused forward releases nothing.
    struct EndForward {
      Hub& hub;
      const std::string& key;
      ~EndForward() { hub.EndForward(key); }
    } endForward{hub, forwardKey};
    co_await handleStreamForward(hub, stream, std::move(readAhead), msg->TargetID, metrics, logger,
                                 lifetime, limits);
    co_return;
  }

  // Left over are unknown types, an identify without an agent ID and a forward without a target.
  // They get no reply; handleRelayStream closes the stream.
  count(identifyTotal(metrics), "invalid");
}

} // namespace

// The outermost frame of a stream's task: exceptions from the body stop here and are logged, so
// one failing stream does not end the connection's other work.
asio::awaitable<void> handleRelayStream(Hub& hub, std::shared_ptr<QUICConn> conn,
                                        std::shared_ptr<QUICStream> stream,
                                        metrics::Metrics* metrics, EventLogger* logger,
                                        std::stop_token lifetime, StreamLimits limits) {
  try {
    co_await relayStreamBody(hub, conn, stream, metrics, logger, lifetime, limits);
  } catch (...) {
    if (logger != nullptr) {
      logger->Error("quic_conn_panic", {{"error", FaultText(std::current_exception())},
                                        {"quic_conn_id", hub.ConnIDOf(conn.get())},
                                        {"peer_addr", addrText(*conn)}});
    }
  }
  // The relay's sending direction ends with the handler, whatever happened.
  (void)stream->Close();
}

// The requesting agent is sent one reply before any forwarded data: the OK text, or the reason the
// target's stream could not be opened. On failure the stream is closed after the reply and nothing
// is spliced.
asio::awaitable<void> handleStreamForward(Hub& hub, std::shared_ptr<QUICStream> ingress,
                                          ReadAhead readAhead, std::string target,
                                          metrics::Metrics* metrics, EventLogger* logger,
                                          std::stop_token lifetime, StreamLimits limits) {
  auto opened = co_await hub.OpenAgentStream(target, lifetime);
  if (!opened) {
    std::string reply;
    const Error& err = opened.error();
    if (Is(err, ErrAgentNotFound)) {
      if (logger != nullptr) {
        logger->Error("stream_forward_target_not_found", {{"target_agent_id", target}});
      }
      reply = kForwardReplyTargetNotFound;
    } else if (Is(err, ErrAgentDisconnected)) {
      if (logger != nullptr) {
        logger->Error("stream_forward_agent_disconnected", {{"target_agent_id", target}});
      }
      reply = kForwardReplyTargetDisconnected;
    } else {
      if (logger != nullptr) {
        logger->Error("stream_open_failed", {{"target_agent_id", target}, {"error", err}});
      }
      reply = ForwardReplyOpenFailed(err.Message());
    }
    (void)co_await ingress->Write(bytesOf(reply));
    (void)ingress->Close();
    co_return;
  }
  // The OK reply is awaited before the splice starts, so bytes coming back from the target cannot
  // get ahead of it.
  std::shared_ptr<QUICStream> egress = std::move(*opened);
  (void)co_await ingress->Write(bytesOf(kForwardReplyOK));
  co_await splice(ingress, egress, std::move(readAhead), metrics, lifetime, limits, hub.Via());
}

} // namespace kestal::relay
