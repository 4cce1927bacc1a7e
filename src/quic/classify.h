#pragma once

// Where a received packet goes, decided from its header and what the receiving transport
// knows, before anything is done with it. Internal to src/quic.

#include "quic/cid_table.h"

#include <cstddef>
#include <cstdint>
#include <ngtcp2/ngtcp2.h>

namespace kestal::quic {

class Connection;

// The role of the transport that received the packet.
enum class Role {
  kClient,          // a dialled connection's own socket
  kWorker,          // a server worker's socket
  kHandshakeThread, // the handshake thread's side of a worker (it never reads the socket)
};

// Which pass of the loop turn asks. A receive batch sorts its packets first (handshake work
// waits for the batch's running connections), then handles the handshake steps and new
// connections it set aside, the latter as long as the turn's handshake budget lasts.
enum class Pass {
  kSort,       // first look at a batch's packet: handshake work is set aside
  kNow,        // handle it now, whatever it is
  kOverBudget, // a new connection set aside while the turn's budget is spent
};

// What the transport knows when it routes a packet: a few facts of the loop turn and the
// lookups the decision may need. Lookups are made only when the decision needs them.
class RoutingView {
public:
  Role role = Role::kWorker;
  Pass pass = Pass::kNow;
  bool accepting = false; // new connections are taken
  bool closed = false;
  // Worker: handshakes may run on the handshake thread.
  bool handshakeThread = false;
  // Worker: the packet came back from the handshake thread, which does not know it either.
  bool returned = false;
  // Worker: datagrams flowed lately, so new connections are made on the handshake thread.
  bool carrying = false;
  // Worker groups (one socket per worker on one port): IDs of ours start with the index of
  // the worker that owns them.
  size_t groupSize = 0; // 0: no group
  size_t workerIndex = 0;

  struct Local {
    Connection* conn = nullptr; // null: no connection of this transport has the ID
    bool handshaking = false;
  };
  virtual Local LocalConnection(const CIDKey& dcid) const = 0;
  // Worker: the ID routes to a connection on the handshake thread or on its way here from it.
  virtual bool OnHandshakeThread(const CIDKey& dcid) const = 0;
  // Worker: a client's first Initial to this ID was passed to the handshake thread.
  virtual bool SentToHandshakeThread(const CIDKey& dcid) const = 0;
  // Worker `i` of the group is running.
  virtual bool WorkerRunning(size_t i) const = 0;
  // Client: the transport's one connection (null when it has none or several).
  virtual Connection* SoleConnection() const = 0;

protected:
  RoutingView() = default;
  ~RoutingView() = default;
};

enum class Route {
  kConnection,      // a connection of this transport (or a client's one connection)
  kHandshakeStep,   // Pass::kSort: a connection of this transport in its handshake
  kOtherWorker,     // `worker` owns the ID: hand the packet over
  kHandshakeThread, // pass it to the handshake thread; `opens` when it would open a connection
  kWaitForArrival,  // short header of a connection on its way here from the handshake thread
  kReturnToWorker,  // on the handshake thread: nobody here knows it; the worker answers it
  kNewConnection,   // an Initial that opens a connection (Pass::kSort: after the batch)
  kOverBudget,      // an Initial beyond the turn's handshake budget
  kStatelessReset,  // short header of no connection: answer with a reset (rate permitting)
  kVersionNegotiation,
  kDrop,
};

enum class DropReason {
  kNone,
  kEmpty,              // an empty datagram (never QUIC)
  kMalformed,          // its header does not decode
  kUnsupportedVersion, // a version we do not speak while not accepting
  kNotAccepting,       // of no connection, and no new ones are taken
  kNotInitial,         // of no connection, and not a packet that may open one
};

struct Decision {
  Route route = Route::kDrop;
  DropReason reason = DropReason::kNone;
  Connection* conn = nullptr; // kConnection, kHandshakeStep
  size_t worker = 0;          // kOtherWorker
  bool opens = false;         // kHandshakeThread
  // Set for every route but kDrop of kEmpty or kMalformed.
  ngtcp2_version_cid vc{};
  // kNewConnection (Pass::kNow) and the handshake thread's routes: the Initial's header.
  ngtcp2_pkt_hd hd{};
};

Decision Classify(const uint8_t* data, size_t len, const RoutingView& view);

} // namespace kestal::quic
