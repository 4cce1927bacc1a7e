#include "quic/classify.h"

#include <ngtcp2/ngtcp2_crypto.h>

namespace kestal::quic {

namespace {

Decision drop(DropReason reason) {
  Decision d;
  d.route = Route::kDrop;
  d.reason = reason;
  return d;
}

// Whether an ID has the form of the transport's own (a client that has heard from us).
bool ownForm(const ngtcp2_version_cid& vc, const RoutingView& v) {
  return vc.dcidlen == kSCIDLen &&
         (v.groupSize == 0 || vc.dcid[0] == static_cast<uint8_t>(v.workerIndex));
}

// The worker that owns the packet's connection when it is another of the group; SIZE_MAX when
// this worker serves it. Only IDs of our own form name a worker. A client's first Initial
// carries an ID of its own choosing: whichever worker reads it serves the new connection (the
// kernel keeps the client's later packets on it, by its address or by the ID this worker gives
// it).
size_t otherWorker(const uint8_t* data, size_t len, const ngtcp2_version_cid& vc,
                   const RoutingView& v) {
  if (v.groupSize < 2 || vc.dcidlen != kSCIDLen) {
    return SIZE_MAX;
  }
  if ((data[0] & 0x80) != 0) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_pkt_decode_hd_long(&hd, data, len) < 0 || hd.type == NGTCP2_PKT_INITIAL) {
      return SIZE_MAX;
    }
  }
  const size_t owner = vc.dcid[0] % v.groupSize;
  if (owner == v.workerIndex || !v.WorkerRunning(owner)) {
    return SIZE_MAX;
  }
  return owner;
}

} // namespace

Decision Classify(const uint8_t* data, size_t len, const RoutingView& v) {
  if (len == 0) {
    // ngtcp2 asserts on empty input.
    return drop(DropReason::kEmpty);
  }
  Decision d;
  const int rv = ngtcp2_pkt_decode_version_cid(&d.vc, data, len, kSCIDLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (v.role != Role::kClient && v.accepting) {
      d.route = Route::kVersionNegotiation;
    } else {
      d.route = Route::kDrop;
      d.reason = DropReason::kUnsupportedVersion;
    }
    return d;
  }
  // The decoder leaves the ID lengths of a version-0 packet (version negotiation) unchecked:
  // up to 255 bytes, which no QUIC v1 connection ID of ours or a client's can be.
  if (rv != 0 || d.vc.dcidlen > NGTCP2_MAX_CIDLEN || d.vc.scidlen > NGTCP2_MAX_CIDLEN) {
    return drop(DropReason::kMalformed);
  }
  if (v.pass == Pass::kOverBudget && !v.handshakeThread) {
    // To the backlog, which the budget of a later turn serves.
    d.route = Route::kOverBudget;
    return d;
  }
  const CIDKey key = CIDKey::From(d.vc.dcid, d.vc.dcidlen);
  if (const auto local = v.LocalConnection(key); local.conn != nullptr) {
    d.conn = local.conn;
    // A handshake step (the client's certificate is verified here) waits for the rest of the
    // batch.
    d.route =
        v.pass == Pass::kSort && local.handshaking ? Route::kHandshakeStep : Route::kConnection;
    return d;
  }
  if (v.pass == Pass::kOverBudget) {
    // Set aside by the sorting pass as a new connection; an earlier packet of the batch may
    // have made it here meanwhile (found above). The rest go to the handshake thread.
    d.route = Route::kOverBudget;
    return d;
  }
  const bool shortHeader = (data[0] & 0x80) == 0;
  // ngtcp2_accept decodes the header of a packet that may open a connection, once.
  int accepted = 1; // 1: not decoded yet
  auto accept = [&] {
    if (accepted == 1) {
      accepted = ngtcp2_accept(&d.hd, data, len);
    }
    return accepted == 0;
  };
  if (v.role == Role::kHandshakeThread) {
    // Not ours (any more): the worker may have taken the connection over meanwhile. An Initial
    // sent to an ID of our form belongs to a client that has heard from us: not a new one,
    // unless it returns our Retry's token (the ID was the Retry's): that handshake is made
    // here like any other new one.
    if (shortHeader || !accept() ||
        (ownForm(d.vc, v) &&
         !(d.hd.tokenlen > 0 && d.hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY))) {
      d.route = Route::kReturnToWorker;
      return d;
    }
  } else if (v.role == Role::kWorker) {
    if (const size_t w = otherWorker(data, len, d.vc, v); w != SIZE_MAX) {
      d.route = Route::kOtherWorker;
      d.worker = w;
      return d;
    }
  }
  if (v.handshakeThread && !v.returned && !v.closed) {
    // Packets of connections on the handshake thread (or on their way here) and new
    // connections go there.
    const bool there = v.OnHandshakeThread(key);
    bool pass = there;
    bool opens = false;
    if (shortHeader) {
      if (there) {
        d.route = Route::kWaitForArrival;
        return d;
      }
    } else if (!there && accept()) {
      // While this worker carries datagrams, a new connection is made there, so that its
      // crypto cannot delay them. Otherwise it is made here (cheaper: no hand-over), and
      // there only when this turn's handshake budget is spent. A repeat of a first Initial
      // passed there follows it.
      pass = v.accepting && (v.carrying || v.SentToHandshakeThread(key));
      opens = true;
    }
    if (pass) {
      d.route = Route::kHandshakeThread;
      d.opens = opens;
      return d;
    }
  }
  if (shortHeader && v.role == Role::kClient) {
    // A stateless reset carries no connection ID of ours; only the connection can tell it
    // from noise (it discards anything else).
    if (Connection* c = v.SoleConnection(); c != nullptr) {
      d.route = Route::kConnection;
      d.conn = c;
      return d;
    }
  }
  if (shortHeader && v.role != Role::kClient && !v.closed) {
    d.route = Route::kStatelessReset;
    return d;
  }
  if (v.role == Role::kClient || !v.accepting || v.closed) {
    d.route = Route::kDrop;
    d.reason = DropReason::kNotAccepting;
    return d;
  }
  if (!accept()) {
    d.route = Route::kDrop;
    d.reason = DropReason::kNotInitial;
    return d;
  }
  d.route = Route::kNewConnection;
  return d;
}

} // namespace kestal::quic
