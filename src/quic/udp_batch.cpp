#include "quic/udp_batch.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/udp.h>
#include <netinet/in.h>

namespace kestal::quic {

namespace {

std::atomic<const SendHook*> sendHook{nullptr};

// The size of the datagrams a received message carries (receive offload); 0 when the message
// is one datagram.
size_t segmentSize(const msghdr& h) {
  for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr;
       cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
    if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO &&
        cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
      return size > 0 ? static_cast<size_t>(size) : 0;
    }
  }
  return 0;
}

bool sameAddr(const sockaddr_storage& a, socklen_t alen, const sockaddr_storage& b,
              socklen_t blen) {
  return alen == blen && std::memcmp(&a, &b, alen) == 0;
}

// Adds the source address of a reply as IP_PKTINFO / IPV6_PKTINFO (an IPv4-mapped source on
// a dual-stack socket goes as IPV6_PKTINFO, which the kernel accepts for IPv4 sends).
size_t putSource(uint8_t* ctrl, size_t room, const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    if (room < CMSG_SPACE(sizeof(in_pktinfo))) {
      return 0;
    }
    auto* cm = reinterpret_cast<cmsghdr*>(ctrl);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in&>(from).sin_addr;
    std::memcpy(CMSG_DATA(cm), &pi, sizeof(pi));
    return CMSG_SPACE(sizeof(in_pktinfo));
  }
  if (from.ss_family == AF_INET6) {
    if (room < CMSG_SPACE(sizeof(in6_pktinfo))) {
      return 0;
    }
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(from);
    auto* cm = reinterpret_cast<cmsghdr*>(ctrl);
    cm->cmsg_level = IPPROTO_IPV6;
    cm->cmsg_type = IPV6_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo pi{};
    pi.ipi6_addr = sa.sin6_addr;
    pi.ipi6_ifindex = IN6_IS_ADDR_LINKLOCAL(&sa.sin6_addr) ? sa.sin6_scope_id : 0;
    std::memcpy(CMSG_DATA(cm), &pi, sizeof(pi));
    return CMSG_SPACE(sizeof(in6_pktinfo));
  }
  return 0;
}

// The kernel's limit of segments per UDP_SEGMENT send, and a total that stays below the
// largest UDP payload whatever the headers.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxGSOBytes = 65000;

} // namespace

void SetSendHook(const SendHook* hook) {
  sendHook.store(hook, std::memory_order_release);
}

UdpBatch::UdpBatch()
    : rx_(std::make_unique_for_overwrite<Batch>()),
      txBuf_(std::make_unique_for_overwrite<uint8_t[]>(kBatch * kSlot)),
      tx_(std::make_unique_for_overwrite<Batch>()) {
  for (size_t i = 0; i < kBatch; ++i) {
    tx_->iov[i] = {txBuf_.get() + i * kSlot, 0};
  }
}

void UdpBatch::Configure(int fd, const asio::ip::udp::endpoint& local, bool server, bool gso,
                         bool gro) {
  local_ = local;
  // A server on a wildcard address learns each packet's destination address (IPv4 packets on
  // a dual-stack socket report it through IP_PKTINFO). A client keeps the kernel's choice: its
  // path was created with the bound address.
  if (server && local_.address().is_unspecified()) {
    int on = 1;
    bool ok = true;
    if (local_.address().is_v6()) {
      ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) == 0;
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)); // dual-stack only
    } else {
      ok = ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) == 0;
    }
    pktinfo_ = ok;
  }
  // UDP segmentation offload is there when the option can be read.
  int seg = 0;
  socklen_t segLen = sizeof(seg);
  gsoSupported_ = ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, &segLen) == 0;
  gso_ = gsoSupported_ && gso;
  // Receive offload: a message may then hold up to 64 KiB of one peer's datagrams, which a
  // 2 KiB entry would truncate. Fewer, larger entries keep the buffer at 1 MiB of address
  // space (instead of 4 MiB for 64 such entries); only the pages the kernel writes to become
  // resident.
  int on = 1;
  gro_ = gro && ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  rxEntries_ = gro_ ? kGROBatch : kBatch;
  rxSlot_ = gro_ ? kGROSlot : kSlot;
  rxBuf_ = std::make_unique_for_overwrite<uint8_t[]>(rxEntries_ * rxSlot_);
  for (size_t i = 0; i < rxEntries_; ++i) {
    rx_->iov[i] = {rxBuf_.get() + i * rxSlot_, rxSlot_};
  }
}

void UdpBatch::ShareSettings(const UdpBatch& o) {
  local_ = o.local_;
  pktinfo_ = o.pktinfo_;
  gsoSupported_ = o.gsoSupported_;
  gso_ = o.gso_;
}

int UdpBatch::Receive(int fd) {
  for (size_t i = 0; i < rxEntries_; ++i) {
    auto& h = rx_->msgs[i].msg_hdr;
    h = {};
    h.msg_name = &rx_->addr[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &rx_->iov[i];
    h.msg_iovlen = 1;
    if (pktinfo_ || gro_) {
      h.msg_control = rx_->ctrl[i].data();
      h.msg_controllen = kCtrl;
    }
    rx_->msgs[i].msg_len = 0;
  }
  return ::recvmmsg(fd, rx_->msgs.data(), static_cast<unsigned>(rxEntries_), MSG_DONTWAIT, nullptr);
}

UdpBatch::Message UdpBatch::At(size_t i) const {
  const auto& h = rx_->msgs[i].msg_hdr;
  Message m;
  m.data = rxBuf_.get() + i * rxSlot_;
  m.len = rx_->msgs[i].msg_len;
  m.truncated = (h.msg_flags & MSG_TRUNC) != 0 || (gro_ && (h.msg_flags & MSG_CTRUNC) != 0);
  // A message of several datagrams has them back to back, each `segment` bytes but the last.
  // Without a usable segment size it is one datagram.
  m.segment = gro_ ? segmentSize(h) : 0;
  if (m.segment == 0 || m.segment >= m.len) {
    m.segment = m.len;
  }
  return m;
}

bool UdpBatch::Addresses(size_t i, asio::ip::udp::endpoint& from,
                         asio::ip::udp::endpoint& local) const {
  const auto& h = rx_->msgs[i].msg_hdr;
  if (h.msg_namelen > from.capacity()) {
    return false;
  }
  std::memcpy(from.data(), h.msg_name, h.msg_namelen);
  from.resize(h.msg_namelen);
  local = packetLocal(h);
  return true;
}

asio::ip::udp::endpoint UdpBatch::packetLocal(const msghdr& h) const {
  if (!pktinfo_) {
    return local_;
  }
  for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr;
       cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
    if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(cm), sizeof(pi));
      asio::ip::address_v4 a(ntohl(pi.ipi_addr.s_addr));
      if (local_.address().is_v6()) {
        return {asio::ip::make_address_v6(asio::ip::v4_mapped, a), local_.port()};
      }
      return {a, local_.port()};
    }
    if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(cm), sizeof(pi));
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &pi.ipi6_addr, b.size());
      asio::ip::address_v6 a(b);
      // A link-local address needs its interface as the scope.
      if (a.is_link_local()) {
        a.scope_id(pi.ipi6_ifindex);
      }
      return {a, local_.port()};
    }
  }
  return local_;
}

void UdpBatch::Commit(size_t len, const sockaddr* to, socklen_t tolen, const sockaddr* from,
                      socklen_t fromlen) {
  const size_t i = txCount_;
  tolen = std::min<socklen_t>(tolen, sizeof(sockaddr_storage));
  std::memcpy(&tx_->addr[i], to, tolen);
  tx_->addrLen[i] = tolen;
  tx_->fromLen[i] = 0;
  if (pktinfo_ && from != nullptr && fromlen > 0 && fromlen <= sizeof(sockaddr_storage)) {
    std::memcpy(&tx_->from[i], from, fromlen);
    tx_->fromLen[i] = fromlen;
  }
  tx_->iov[i].iov_len = len;
  ++txCount_;
}

size_t UdpBatch::buildTx(std::array<uint8_t, kBatch>& slotsPerMsg) {
  size_t nmsg = 0;
  for (size_t i = txSent_; i < txCount_;) {
    size_t n = 1;
    const size_t seg = tx_->iov[i].iov_len;
    if (gso_ &&
        (!gsoRefusals_ || gsoRefusals_->MayBatch(reinterpret_cast<const sockaddr*>(&tx_->addr[i]),
                                                 seg, std::chrono::steady_clock::now()))) {
      // Equal-sized packets to the same peer from the same source; the last may be shorter.
      size_t total = seg;
      while (i + n < txCount_ && n < kMaxSegments) {
        const size_t j = i + n;
        const size_t len = tx_->iov[j].iov_len;
        if (len > seg || total + len > kMaxGSOBytes ||
            !sameAddr(tx_->addr[i], tx_->addrLen[i], tx_->addr[j], tx_->addrLen[j]) ||
            !sameAddr(tx_->from[i], tx_->fromLen[i], tx_->from[j], tx_->fromLen[j])) {
          break;
        }
        total += len;
        ++n;
        if (len < seg) {
          break;
        }
      }
    }
    msghdr& h = tx_->msgs[nmsg].msg_hdr;
    h = {};
    h.msg_name = &tx_->addr[i];
    h.msg_namelen = tx_->addrLen[i];
    h.msg_iov = &tx_->iov[i];
    h.msg_iovlen = n;
    uint8_t* ctrl = tx_->ctrl[nmsg].data();
    size_t used = 0;
    if (tx_->fromLen[i] > 0) {
      used += putSource(ctrl, kCtrl, tx_->from[i]);
    }
    if (n > 1) {
      auto* cm = reinterpret_cast<cmsghdr*>(ctrl + used);
      cm->cmsg_level = IPPROTO_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto segSize = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &segSize, sizeof(segSize));
      used += CMSG_SPACE(sizeof(uint16_t));
    }
    if (used > 0) {
      h.msg_control = ctrl;
      h.msg_controllen = used;
    }
    slotsPerMsg[nmsg++] = static_cast<uint8_t>(n);
    i += n;
  }
  return nmsg;
}

bool UdpBatch::Send(int fd, TransportStats& stats) {
  std::array<uint8_t, kBatch> slotsPerMsg;
  while (txSent_ < txCount_) {
    const size_t nmsg = buildTx(slotsPerMsg);
    const SendHook* hook = sendHook.load(std::memory_order_acquire);
    int n = hook == nullptr
                ? ::sendmmsg(fd, tx_->msgs.data(), static_cast<unsigned>(nmsg), MSG_DONTWAIT)
                : (*hook)(fd, tx_->msgs.data(), static_cast<unsigned>(nmsg), MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) {
        continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
        return false;
      }
      if (slotsPerMsg[0] > 1 && (err == EMSGSIZE || err == EIO || err == EINVAL)) {
        // The kernel refuses this batch as a whole: EMSGSIZE when headers plus the segment
        // exceed the route's MTU, EINVAL/EIO where the route cannot segment at all. The same
        // packets go one per message (rebuilt below); only this destination loses batching.
        const size_t seg = tx_->iov[txSent_].iov_len;
        if (!gsoRefusals_) {
          gsoRefusals_ = std::make_unique<GSORefusals>();
        }
        gsoRefusals_->Refused(reinterpret_cast<const sockaddr*>(&tx_->addr[txSent_]),
                              err == EMSGSIZE ? seg : 0, std::chrono::steady_clock::now());
        stats.gsoDisabled.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // This one packet (or group) cannot be sent (for example an unreachable address); QUIC
      // treats it as lost.
      stats.sendErrors.fetch_add(1, std::memory_order_relaxed);
      txSent_ += slotsPerMsg[0];
      continue;
    }
    size_t slots = 0;
    for (int m = 0; m < n; ++m) {
      slots += slotsPerMsg[static_cast<size_t>(m)];
    }
    size_t bytes = 0;
    for (size_t k = txSent_; k < txSent_ + slots; ++k) {
      bytes += tx_->iov[k].iov_len;
    }
    stats.packetsOut.fetch_add(slots, std::memory_order_relaxed);
    stats.bytesOut.fetch_add(bytes, std::memory_order_relaxed);
    txSent_ += slots;
  }
  txCount_ = txSent_ = 0;
  return true;
}

void UdpBatch::Compact() {
  if (txSent_ == 0) {
    return;
  }
  const size_t left = txCount_ - txSent_;
  for (size_t i = 0; i < left; ++i) {
    const size_t j = txSent_ + i;
    std::memcpy(txBuf_.get() + i * kSlot, txBuf_.get() + j * kSlot, tx_->iov[j].iov_len);
    tx_->iov[i].iov_len = tx_->iov[j].iov_len;
    tx_->addr[i] = tx_->addr[j];
    tx_->addrLen[i] = tx_->addrLen[j];
    tx_->from[i] = tx_->from[j];
    tx_->fromLen[i] = tx_->fromLen[j];
  }
  txCount_ = left;
  txSent_ = 0;
}

} // namespace kestal::quic
