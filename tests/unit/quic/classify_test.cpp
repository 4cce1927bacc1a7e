/*
 * Runs hand-built datagrams through Classify and compares the resulting Decision with a table. For
 * each case, Check takes a fresh Worker() view, lets the setup change what the case is about,
 * classifies the packet and checks where it should go. The packets have correct headers but filler
 * for payload, so routing here rests on header fields and the view alone. Connections are bare
 * addresses that are never dereferenced.
 */
#include "quic/classify.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <ngtcp2/ngtcp2_crypto.h>
#include <set>
#include <string>
#include <vector>

namespace kestal::quic {
namespace {

using Bytes = std::vector<uint8_t>;

// A connection ID of our form naming worker `lead` (16 bytes).
Bytes OurID(uint8_t lead, uint8_t fill = 0x11) {
  // The fill tells apart IDs that name the same worker, such as OurID(0) and OurID(0, 0x77).
  Bytes id(kSCIDLen, fill);
  id[0] = lead;
  return id;
}

// A short header carries no ID length, so the reader has to assume kSCIDLen; dcid should be of our
// form. 0x40 is the fixed bit with the long-header bit clear.
Bytes ShortHeader(const Bytes& dcid, size_t payload = 40) {
  Bytes p{0x40};
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.resize(p.size() + payload, 0xab);
  return p;
}

// A long-header packet padded to `size`; `type` 0 is Initial, 2 Handshake.
Bytes LongHeader(uint32_t version, uint8_t type, const Bytes& dcid, size_t size = 1200,
                 const Bytes& token = {}) {
  // 0xc0 sets the long-header and fixed bits and the type sits in the two bits below: type 2 gives
  // 0xe0.
  Bytes p{static_cast<uint8_t>(0xc0 | (type << 4))};
  for (int shift = 24; shift >= 0; shift -= 8) {
    p.push_back(static_cast<uint8_t>(version >> shift));
  }
  p.push_back(static_cast<uint8_t>(dcid.size()));
  p.insert(p.end(), dcid.begin(), dcid.end());
  const Bytes scid(8, 0x22);
  p.push_back(static_cast<uint8_t>(scid.size()));
  p.insert(p.end(), scid.begin(), scid.end());
  // Only Initials have a token field; writing one for another type would shift the Length that
  // follows. The token must stay below 64 bytes, as the top two bits of a varint tell its size.
  if (type == 0) {
    p.push_back(static_cast<uint8_t>(token.size())); // short tokens: a one-byte varint
    p.insert(p.end(), token.begin(), token.end());
  }
  // Length (two-byte varint) covers the packet number and the rest of the datagram.
  const size_t rest = size > p.size() + 2 ? size - p.size() - 2 : 1;
  // The 0x40 prefix marks a two-byte varint, good for up to 16383. For an Initial with an 8-byte
  // ID, no token and size 1200, 24 bytes precede this, so rest is 1200 - 24 - 2 = 1174 (0x496),
  // written as 0x44 0x96.
  p.push_back(static_cast<uint8_t>(0x40 | (rest >> 8)));
  p.push_back(static_cast<uint8_t>(rest));
  p.resize(p.size() + rest, 0);
  return p;
}

// The default of 1200 bytes is the smallest datagram in which QUIC lets a client send an Initial.
Bytes Initial(const Bytes& dcid, size_t size = 1200, const Bytes& token = {}) {
  return LongHeader(NGTCP2_PROTO_VER_V1, 0, dcid, size, token);
}

// The classifier's view of a transport, set up per case.
struct FakeView final : RoutingView {
  // Keyed by destination ID. The second member of a value is true while that connection is still
  // in its handshake.
  std::map<Bytes, Local> local;
  // IDs whose connection exists on the handshake thread, as opposed to sentThere, which holds IDs
  // whose packets were passed there with no connection known yet.
  std::set<Bytes> onHandshakeThread;
  std::set<Bytes> sentThere;
  std::set<size_t> running{0, 1, 2, 3};
  Connection* sole = nullptr;

  // A CIDKey keeps the ID length in byte 0 and the ID after it. An 8-byte ID is therefore bytes 1
  // to 8, which is what the maps here are keyed by.
  static Bytes Of(const CIDKey& k) {
    return Bytes(k.bytes.begin() + 1, k.bytes.begin() + 1 + k.bytes[0]);
  }
  Local LocalConnection(const CIDKey& dcid) const override {
    auto it = local.find(Of(dcid));
    // An unknown ID yields a default Local, which stands for "no connection here".
    return it == local.end() ? Local{} : it->second;
  }
  bool OnHandshakeThread(const CIDKey& dcid) const override {
    return onHandshakeThread.contains(Of(dcid));
  }
  bool SentToHandshakeThread(const CIDKey& dcid) const override {
    return sentThere.contains(Of(dcid));
  }
  bool WorkerRunning(size_t i) const override { return running.contains(i); }
  Connection* SoleConnection() const override { return sole; }
};

// Stand-ins for connections: the classifier only passes them on.
alignas(8) char connA, connB;
// Two distinct addresses, so a case can tell which connection was chosen. Reading through them
// would be undefined behaviour.
Connection* const kA = reinterpret_cast<Connection*>(&connA);
Connection* const kB = reinterpret_cast<Connection*>(&connB);

// Worker 0 of a group of four, accepting, with a handshake thread, not carrying datagrams.
FakeView Worker() {
  // Fields not set here keep the defaults of RoutingView; a case states only its difference from
  // this worker.
  FakeView v;
  v.role = Role::kWorker;
  v.accepting = true;
  v.handshakeThread = true;
  v.groupSize = 4;
  v.workerIndex = 0;
  return v;
}

struct Case {
  std::string name;
  Bytes packet;
  std::function<void(FakeView&)> setup;
  Route route;
  DropReason reason = DropReason::kNone;
  Connection* conn = nullptr;
  size_t worker = 0;
  // Whether a packet passed to the handshake thread may open a connection there. It stays true for
  // a repeat while the ID is only in sentThere, and is false once the ID is in onHandshakeThread.
  bool opens = false;
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one setup cannot leak into the next.
    FakeView v = Worker();
    if (c.setup) {
      c.setup(v);
    }
    const Decision d = Classify(c.packet.data(), c.packet.size(), v);
    EXPECT_EQ(static_cast<int>(d.route), static_cast<int>(c.route));
    EXPECT_EQ(static_cast<int>(d.reason), static_cast<int>(c.reason));
    EXPECT_EQ(d.conn, c.conn);
    // The worker index means something only for this route, and opens only for the handshake
    // thread. A case that sets either with another route has it ignored.
    if (c.route == Route::kOtherWorker) {
      EXPECT_EQ(d.worker, c.worker);
    }
    if (c.route == Route::kHandshakeThread) {
      EXPECT_EQ(d.opens, c.opens);
    }
  }
}

TEST(Classify, ShortHeaders) {
  // Both mine and unknown name worker 0, the one under test, so neither is forwarded; theirs names
  // worker 2.
  const Bytes mine = OurID(0), theirs = OurID(2), unknown = OurID(0, 0x77);
  Check({
      {"a running connection here",
       ShortHeader(mine),
       [&](FakeView& v) {
         v.local[mine] = {kA, false};
       },
       Route::kConnection,
       {},
       kA},
      {"a connection here in its handshake, sorting pass",
       ShortHeader(mine),
       [&](FakeView& v) {
         // The sorting pass sets handshake work apart. The next case has the same connection in
         // the same state, but outside that pass the packet goes straight to it.
         v.local[mine] = {kA, true};
         v.pass = Pass::kSort;
       },
       Route::kHandshakeStep,
       {},
       kA},
      {"a connection here in its handshake, handled now",
       ShortHeader(mine),
       [&](FakeView& v) {
         v.local[mine] = {kA, true};
       },
       Route::kConnection,
       {},
       kA},
      {"another worker's connection",
       ShortHeader(theirs),
       nullptr,
       Route::kOtherWorker,
       {},
       nullptr,
       2},
      {"another worker's ID, that worker gone: unknown here", ShortHeader(theirs),
       [](FakeView& v) { v.running.erase(2); }, Route::kStatelessReset},
      {"an ID of another worker's form, no group", ShortHeader(theirs),
       [](FakeView& v) { v.groupSize = 0; }, Route::kStatelessReset},
      {"a connection on its way from the handshake thread", ShortHeader(unknown),
       [&](FakeView& v) { v.onHandshakeThread.insert(unknown); }, Route::kWaitForArrival},
      {"returned by the handshake thread: not held again", ShortHeader(unknown),
       [&](FakeView& v) {
         // The ID is still listed as on the handshake thread, which alone gave kWaitForArrival in
         // the case before. returned takes precedence, so a packet waits at most once.
         v.onHandshakeThread.insert(unknown);
         v.returned = true;
       },
       Route::kStatelessReset},
      {"unknown on a worker", ShortHeader(unknown), nullptr, Route::kStatelessReset},
      {"unknown on a closed worker", ShortHeader(unknown), [](FakeView& v) { v.closed = true; },
       Route::kDrop, DropReason::kNotAccepting},
      {"unknown on the handshake thread: back to the worker", ShortHeader(unknown),
       [](FakeView& v) {
         // The handshake thread has no such thread to pass to. It sends unknown IDs back instead
         // of answering with a reset, because the worker may know them.
         v.role = Role::kHandshakeThread;
         v.handshakeThread = false;
       },
       Route::kReturnToWorker},
      {"a client's one connection (it tells resets from noise)",
       ShortHeader(unknown),
       [](FakeView& v) {
         // A stateless reset looks like a short header with a random ID, so a client must show
         // unknown IDs to its connection or it would miss resets.
         v.role = Role::kClient;
         v.groupSize = 0;
         v.handshakeThread = false;
         v.sole = kB;
       },
       Route::kConnection,
       {},
       kB},
      {"a client without its connection", ShortHeader(unknown),
       [](FakeView& v) {
         // accepting is still true from Worker(), so the drop follows from being a client with no
         // connection to ask.
         v.role = Role::kClient;
         v.groupSize = 0;
         v.handshakeThread = false;
       },
       Route::kDrop, DropReason::kNotAccepting},
  });
}

TEST(Classify, InitialsAndLongHeaders) {
  const Bytes client(8, 0x5c);   // a client's first destination ID
  // A client picks its first destination ID at random, so byte 0 of an Initial may name worker 3
  // by chance; such a packet is served here. In a Handshake packet the same ID was issued by us
  // and leads to worker 3.
  const Bytes theirs = OurID(3); // another worker's
  // Only the leading magic byte is real. Classification goes by that mark; the rest would not pass
  // as a token.
  const Bytes retryToken{NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY, 1, 2, 3};
  auto noThread = [](FakeView& v) { v.handshakeThread = false; };
  Check({
      {"new connection, sorting pass: after the batch", Initial(client),
       [](FakeView& v) { v.pass = Pass::kSort; }, Route::kNewConnection},
      {"new connection under the turn's budget", Initial(client), nullptr, Route::kNewConnection},
      {"new connection over budget: to the handshake thread", Initial(client),
       [](FakeView& v) { v.pass = Pass::kOverBudget; }, Route::kOverBudget},
      {"over budget, but an earlier packet of the batch opened it",
       Initial(client),
       [&](FakeView& v) {
         // The ID is looked up again because an earlier packet of the batch may have opened the
         // connection after this one was sorted.
         v.pass = Pass::kOverBudget;
         v.local[client] = {kA, true};
       },
       Route::kConnection,
       {},
       kA},
      {"over budget without a handshake thread: to the backlog as it is", Initial(client),
       [&](FakeView& v) {
         // With no handshake thread the lookup does not count: the packet goes to the backlog even
         // though its connection is here.
         v.pass = Pass::kOverBudget;
         v.handshakeThread = false;
         v.local[client] = {kA, true};
       },
       Route::kOverBudget},
      {"new connection while carrying datagrams",
       Initial(client),
       [](FakeView& v) { v.carrying = true; },
       Route::kHandshakeThread,
       {},
       nullptr,
       0,
       true},
      {"repeat of an Initial passed to the handshake thread",
       Initial(client),
       [&](FakeView& v) { v.sentThere.insert(client); },
       Route::kHandshakeThread,
       {},
       nullptr,
       0,
       true},
      {"repeat of an Initial whose connection is there",
       Initial(client),
       [&](FakeView& v) { v.onHandshakeThread.insert(client); },
       Route::kHandshakeThread,
       {},
       nullptr,
       0,
       false},
      {"repeat of an Initial whose connection is here",
       Initial(client),
       [&](FakeView& v) {
         v.local[client] = {kA, true};
         v.pass = Pass::kSort;
       },
       Route::kHandshakeStep,
       {},
       kA},
      {"not accepting", Initial(client), [](FakeView& v) { v.accepting = false; }, Route::kDrop,
       DropReason::kNotAccepting},
      {"not accepting, while carrying: not passed on", Initial(client),
       [](FakeView& v) {
         // Not accepting outweighs carrying: otherwise the handshake thread would open connections
         // for a worker that refuses them.
         v.accepting = false;
         v.carrying = true;
       },
       Route::kDrop, DropReason::kNotAccepting},
      {"an Initial below the minimum size", Initial(client, 600), noThread, Route::kDrop,
       DropReason::kNotInitial},
      {"an Initial to another worker's ID is served here", Initial(theirs), noThread,
       Route::kNewConnection},
      {"a Handshake packet of another worker's connection",
       LongHeader(NGTCP2_PROTO_VER_V1, 2, theirs),
       nullptr,
       Route::kOtherWorker,
       {},
       nullptr,
       3},
      {"a Handshake packet of nobody", LongHeader(NGTCP2_PROTO_VER_V1, 2, OurID(0)), noThread,
       Route::kDrop, DropReason::kNotInitial},
      {"handshake thread: an Initial to our form is a client that heard from us", Initial(OurID(0)),
       [](FakeView& v) {
         // An Initial addressed to an ID of our form means the client has already had an answer,
         // so its connection lives elsewhere.
         v.role = Role::kHandshakeThread;
         v.handshakeThread = false;
       },
       Route::kReturnToWorker},
      {"handshake thread: unless it returns our Retry's token", Initial(OurID(0), 1200, retryToken),
       [](FakeView& v) {
         // A client answering a Retry also uses an ID we chose, but no connection exists for it
         // yet. The token is what tells the two apart.
         v.role = Role::kHandshakeThread;
         v.handshakeThread = false;
       },
       Route::kNewConnection},
      {"handshake thread: a new client", Initial(client),
       [](FakeView& v) {
         v.role = Role::kHandshakeThread;
         v.handshakeThread = false;
       },
       Route::kNewConnection},
  });
}

TEST(Classify, VersionsAndMalformedInput) {
  const Bytes client(8, 0x5c);
  Bytes hugeIDs{0x80, 0, 0, 0, 0, 200}; // version 0 with an ID no QUIC v1 peer can have
  // All 200 announced bytes are present and an empty source ID follows, 207 bytes in total, so the
  // drop is due to the ID's size and not to a cut packet.
  hugeIDs.resize(hugeIDs.size() + 200, 1);
  hugeIDs.push_back(0);
  // The cut packets end inside a field: 3 bytes where a whole ID is due, 2 of 4 version bytes, and
  // 2 ID bytes where the length byte says 8. Each must be dropped without reading past the end.
  Check({
      {"an unknown version: version negotiation", LongHeader(0x1a2a3a4a, 0, client), nullptr,
       Route::kVersionNegotiation},
      {"an unknown version while not accepting", LongHeader(0x1a2a3a4a, 0, client),
       [](FakeView& v) { v.accepting = false; }, Route::kDrop, DropReason::kUnsupportedVersion},
      {"an unknown version to a client", LongHeader(0x1a2a3a4a, 0, client),
       [](FakeView& v) {
         // Version negotiation is a server's answer, so a client drops the packet although
         // accepting is still true.
         v.role = Role::kClient;
         v.groupSize = 0;
         v.handshakeThread = false;
       },
       Route::kDrop, DropReason::kUnsupportedVersion},
      {"empty", Bytes{}, nullptr, Route::kDrop, DropReason::kEmpty},
      {"a short header cut inside its ID", Bytes{0x40, 1, 2, 3}, nullptr, Route::kDrop,
       DropReason::kMalformed},
      {"a long header cut inside its version", Bytes{0xc0, 0, 0}, nullptr, Route::kDrop,
       DropReason::kMalformed},
      {"a long header cut inside its ID", Bytes{0xc0, 0, 0, 0, 1, 8, 1, 2}, nullptr, Route::kDrop,
       DropReason::kMalformed},
      {"version 0 with oversized IDs", hugeIDs, nullptr, Route::kDrop, DropReason::kMalformed},
  });
}

} // namespace
} // namespace kestal::quic
