// The coordinator's answers to registration, heartbeat and certificate renewal, decoded as
// the relay decodes them, then followed into what the relay does with them: redirect commands
// become redirect signals, the mesh CA of a heartbeat is compared with the trust bundle, and
// the CA certificates of a renewal are merged into it. Every input is tried as each answer.

#include "control/wire.h"
#include "fuzz_check.h"
#include "pki/pem_bundle.h"
#include "relay/protocol.h"

#include <algorithm>
#include <string>

using namespace kestal;
using namespace kestal::control;

namespace {

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// A decoded answer encodes, and the encoding decodes to the same record. Invalid UTF-8 in a
// text is written as an escaped replacement character, so for a body that is not ASCII the
// record must come back unchanged from its second trip.
std::string_view gBody;
template <typename T, typename Same> void roundTrip(const T& decoded, Same same) {
  auto encoded = Encode(decoded);
  FUZZ_CHECK(encoded.has_value());
  T again;
  FUZZ_CHECK(Decode(*encoded, again).has_value());
  if (ascii(gBody)) {
    FUZZ_CHECK(same(decoded, again));
  }
  auto reencoded = Encode(again);
  FUZZ_CHECK(reencoded.has_value());
  T third;
  FUZZ_CHECK(Decode(*reencoded, third).has_value());
  FUZZ_CHECK(same(again, third));
}

void registerAnswer(std::string_view body) {
  RelayRegisterResponse out;
  if (!Decode(body, out)) {
    return;
  }
  roundTrip(out, [](const RelayRegisterResponse& a, const RelayRegisterResponse& b) {
    return a.RelayID == b.RelayID && a.RelaySecret == b.RelaySecret;
  });
}

void heartbeatAnswer(std::string_view body) {
  RelayHeartbeatResponse out;
  // The relay acts on whatever was read, also after a decoding error.
  const bool ok = Decode(body, out).has_value();
  for (const auto& cmd : out.Commands) {
    if (cmd.Type != kRedirectCommand) {
      continue;
    }
    const std::string signal = relay::EncodeRedirectSignal(cmd.Target);
    FUZZ_CHECK(signal.ends_with('\n') && signal.find('\n') == signal.size() - 1);
    // A target that is not UTF-8 reaches the agent with replacement characters.
    auto decoded = relay::DecodeRedirectSignal(signal);
    FUZZ_CHECK(decoded && (decoded->Target == cmd.Target || !ascii(cmd.Target)));
  }
  if (!out.MeshCACert.empty()) {
    // The bundle on disk never covers an answer that holds no certificate.
    const bool covers = pki::BundleContainsAllCerts(out.MeshCACert, out.MeshCACert);
    auto certs = pki::ParsePEMCertificates(out.MeshCACert);
    FUZZ_CHECK(covers == (certs && !certs->empty()));
  }
  if (!ok) {
    return;
  }
  roundTrip(out, [](const RelayHeartbeatResponse& a, const RelayHeartbeatResponse& b) {
    if (a.MeshCACert != b.MeshCACert || a.Commands.size() != b.Commands.size()) {
      return false;
    }
    for (size_t i = 0; i < a.Commands.size(); ++i) {
      const auto& x = a.Commands[i];
      const auto& y = b.Commands[i];
      if (x.Type != y.Type || x.AgentID != y.AgentID || x.Target != y.Target) {
        return false;
      }
    }
    return true;
  });
}

void certRenewAnswer(std::string_view body) {
  CertRenewResponse out;
  if (!Decode(body, out)) {
    return;
  }
  roundTrip(out, [](const CertRenewResponse& a, const CertRenewResponse& b) {
    return a.CACert == b.CACert && a.CACertPrev == b.CACertPrev && a.Cert == b.Cert &&
           a.Key == b.Key;
  });
  if (out.CACert.empty()) {
    return;
  }
  std::string pem = out.CACert;
  if (!out.CACertPrev.empty()) {
    pem += "\n" + out.CACertPrev;
  }
  // What the trust bundle file would receive: merged into an empty bundle, it must parse
  // back, and merging it again changes nothing.
  auto merged = pki::MergePEMBundles("", pem);
  if (!merged) {
    return;
  }
  FUZZ_CHECK(pki::ParsePEMCertificates(*merged).has_value());
  auto again = pki::MergePEMBundles(*merged, pem);
  FUZZ_CHECK(again && *again == *merged);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  gBody = body;
  registerAnswer(body);
  heartbeatAnswer(body);
  certRenewAnswer(body);
  return 0;
}
