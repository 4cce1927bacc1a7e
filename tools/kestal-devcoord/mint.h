#pragma once

// Certificate minting for the development coordinator (ECDSA P-256, OpenSSL).

#include <string>
#include <vector>

namespace kestal::devcoord {

struct Minted {
  std::string certPem;
  std::string keyPem;
};

// MintCA makes a self-signed CA valid for `days`.
Minted MintCA(const std::string& commonName, int days);
// MintLeaf makes a leaf for client and server use signed by `ca`, with the given SANs.
Minted MintLeaf(const Minted& ca, const std::string& commonName, int hours,
                const std::vector<std::string>& dnsNames = {},
                const std::vector<std::string>& ipAddresses = {});

} // namespace kestal::devcoord
