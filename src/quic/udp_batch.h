#pragma once

// Batched I/O of one UDP socket: receive with recvmmsg (with UDP receive offload, a message of
// several datagrams is split again; on a wildcard address each packet's destination address
// is read), send with sendmmsg (runs of equal-sized packets to one peer leave as one UDP
// segmentation offload send, except to peers for which the kernel refused such a send).
// Internal to src/quic.

#include "quic/send_limits.h"
#include "quic/transport_stats.h"

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <sys/socket.h>

namespace kestal::quic {

namespace asio = boost::asio;

// SendHook replaces the sendmmsg call of every transport in the process while it is set, so
// that tests can refuse or fail sends; it returns what sendmmsg would and sets errno. Tests
// only: `hook` must outlive its installation, and nullptr restores the system call.
using SendHook = std::function<int(int fd, mmsghdr* msgs, unsigned n, int flags)>;
void SetSendHook(const SendHook* hook);

class UdpBatch {
public:
  static constexpr size_t kBatch = 64;
  static constexpr size_t kSlot = 2048; // every packet we send or accept fits
  // With receive offload one message holds up to 64 KiB of datagrams: fewer, larger entries.
  static constexpr size_t kGROBatch = 16;
  static constexpr size_t kGROSlot = 64 * 1024;

  UdpBatch();

  // Sets the socket options of a bound socket `fd` and sizes the receive batch. A server on a
  // wildcard address learns each packet's local address; `gso`/`gro`: the offloads wanted.
  void Configure(int fd, const asio::ip::udp::endpoint& local, bool server, bool gso, bool gro);
  // Sends with `o`'s settings (a transport that sends through a duplicate of o's socket).
  void ShareSettings(const UdpBatch& o);

  // Whether sends are grouped into UDP segmentation offload batches.
  bool GSO() const { return gso_; }
  // Whether the kernel may hand over several datagrams of one peer as one message.
  bool GRO() const { return gro_; }

  // Receive: reads up to a batch of messages from `fd` without blocking; returns how many
  // (<= 0: none).
  int Receive(int fd);
  size_t Entries() const { return rxEntries_; }
  struct Message {
    const uint8_t* data = nullptr;
    size_t len = 0;
    // Truncated, or (with receive offload) its segment size cut off: the datagrams in it
    // cannot be told apart.
    bool truncated = false;
    // The size of each datagram in it but the last (len when it is one datagram).
    size_t segment = 0;
  };
  Message At(size_t i) const;
  // The message's source and the local address it was sent to; false when the source does
  // not fit an address.
  bool Addresses(size_t i, asio::ip::udp::endpoint& from, asio::ip::udp::endpoint& local) const;

  // Send: slots [0, Pending()) hold packets not yet handed to the kernel.
  bool Full() const { return txCount_ == kBatch; }
  bool Empty() const { return txCount_ == 0; }
  // The next free slot (kSlot bytes); only when !Full().
  uint8_t* Slot() { return txBuf_.get() + txCount_ * kSlot; }
  // Queues the slot's `len` bytes to `to` from `from` (null: the socket's bound address).
  void Commit(size_t len, const sockaddr* to, socklen_t tolen, const sockaddr* from,
              socklen_t fromlen);
  // Hands the queued packets to `fd`; false when the socket is full (the rest stays queued).
  bool Send(int fd, TransportStats& stats);
  // After a full socket drained: the packets still queued move to the front.
  void Compact();
  // Forgets every queued packet.
  void Discard() { txCount_ = txSent_ = 0; }

private:
  // Builds the messages for slots [txSent_, txCount_); returns how many.
  size_t buildTx(std::array<uint8_t, kBatch>& slotsPerMsg);
  asio::ip::udp::endpoint packetLocal(const msghdr& h) const;

  // Batch state lives in separate, never zero-filled allocations: untouched pages stay out of
  // resident memory, so an idle client transport (one per dialled connection) costs little.
  static constexpr size_t kCtrl = 128; // ancillary data of one message
  struct Batch {
    std::array<mmsghdr, kBatch> msgs;
    std::array<iovec, kBatch> iov;
    std::array<sockaddr_storage, kBatch> addr; // receive: source; send: destination
    std::array<socklen_t, kBatch> addrLen;     // send
    std::array<sockaddr_storage, kBatch> from; // send: source (with pktinfo_)
    std::array<socklen_t, kBatch> fromLen;     // send: 0 for the bound address
    std::array<std::array<uint8_t, kCtrl>, kBatch> ctrl;
  };
  asio::ip::udp::endpoint local_;
  // Receive batch: rxEntries_ messages of rxSlot_ bytes each (set by Configure).
  std::unique_ptr<uint8_t[]> rxBuf_;
  std::unique_ptr<Batch> rx_;
  size_t rxEntries_ = kBatch;
  size_t rxSlot_ = kSlot;

  std::unique_ptr<uint8_t[]> txBuf_;
  std::unique_ptr<Batch> tx_;
  size_t txCount_ = 0;
  size_t txSent_ = 0; // leading slots already sent while the socket was full
  // Bound to a wildcard address: each packet's local address is read on receive and used as
  // the source of the replies, so that they leave from the address the peer talks to.
  bool pktinfo_ = false;
  // Equal-sized packets to one destination leave as one UDP_SEGMENT send, except to
  // destinations for which the kernel refused such a send (then one packet per message).
  bool gsoSupported_ = false;
  bool gso_ = false;
  std::unique_ptr<GSORefusals> gsoRefusals_; // allocated at the first refusal
  // UDP_GRO is on: a received message may be several datagrams.
  bool gro_ = false;
};

} // namespace kestal::quic
