// The relay datagram envelope: what an agent's datagram goes through before it is forwarded
// (unwrap, then the in-place narrowing to the payload), and the agent-side wrapping.

#include "fuzz_check.h"
#include "relay/datagram.h"
#include "relay/protocol.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace kestal;
using namespace kestal::relay;

namespace {

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void unwrapAsRelay(std::span<const uint8_t> packet) {
  static const std::shared_ptr<DatagramPool> pool = DatagramPool::New(4);
  Datagram dg = pool->CopyOf(packet);
  auto env = UnwrapDatagram(dg.Bytes());
  if (!env) {
    const bool magicAndSize =
        packet.size() >= kEnvelopeHeaderSize &&
        std::equal(std::begin(kEnvelopeMagic), std::end(kEnvelopeMagic), packet.begin());
    if (magicAndSize && packet[3] != kEnvelopeVersion) {
      FUZZ_CHECK(env.error().Is(errRelayDatagramBadVersion));
    } else {
      FUZZ_CHECK(env.error().Is(errRelayDatagramTooSmall));
    }
    return;
  }
  const auto bytes = dg.Bytes();
  FUZZ_CHECK(!env->Target.empty());
  FUZZ_CHECK(env->PayloadOffset == kEnvelopeHeaderSize + env->Target.size());
  FUZZ_CHECK(reinterpret_cast<const uint8_t*>(env->Target.data()) ==
             bytes.data() + kEnvelopeHeaderSize);
  FUZZ_CHECK(env->Payload.data() == bytes.data() + env->PayloadOffset);
  FUZZ_CHECK(env->PayloadOffset + env->Payload.size() == bytes.size());

  // The agent would have built exactly this datagram.
  auto again = WrapDatagram(env->Target, env->Payload);
  FUZZ_CHECK(again && same(*again, packet));

  // The relay keeps the target view while it narrows the datagram to the payload in place.
  const std::string target(env->Target);
  const std::string_view targetView = env->Target;
  dg.Narrow(env->PayloadOffset, env->Payload.size());
  FUZZ_CHECK(same(dg.Bytes(), packet.subspan(env->PayloadOffset)));
  FUZZ_CHECK(targetView == target);
}

// wrapAsAgent splits the input into a target and a payload (the first byte says where) and
// wraps them, into a buffer of exactly the needed size and into one a few bytes short.
void wrapAsAgent(std::span<const uint8_t> input) {
  if (input.empty()) {
    return;
  }
  const size_t targetLen = std::min<size_t>(input[0], input.size() - 1);
  const std::string_view target(reinterpret_cast<const char*>(input.data()) + 1, targetLen);
  const auto payload = input.subspan(1 + targetLen);

  auto wrapped = WrapDatagram(target, payload);
  if (target.empty()) {
    FUZZ_CHECK(!wrapped);
    return;
  }
  FUZZ_CHECK(wrapped && wrapped->size() == EnvelopeSize(target, payload.size()));
  auto env = UnwrapDatagram(*wrapped);
  FUZZ_CHECK(env && env->Target == target && same(env->Payload, payload));

  const size_t shortBy = 1 + input[0] % 4;
  std::vector<uint8_t> small(wrapped->size() - std::min(shortBy, wrapped->size()));
  FUZZ_CHECK(!WriteEnvelope(small, target, payload));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  unwrapAsRelay(input);
  wrapAsAgent(input);
  return 0;
}
