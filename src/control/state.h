#pragma once

#include "common/error.h"

#include <mutex>
#include <string>

namespace kestal::control {

// State is the relay identity. One instance is shared by the process: the heartbeat task is
// the only writer of the secret (after a re-registration) while management request tasks read
// it; every accessor takes the lock, so a reader sees the old or the new secret whole.
class State {
public:
  State() = default;
  State(std::string relayID, std::string relaySecret)
      : relayID_(std::move(relayID)), relaySecret_(std::move(relaySecret)) {}
  State(const State& other);
  State& operator=(const State& other);

  std::string RelayID() const;
  std::string RelaySecret() const;
  void SetRelaySecret(std::string secret);

private:
  mutable std::mutex mu_;
  std::string relayID_;     // guarded by mu_
  std::string relaySecret_; // guarded by mu_; never logged
};

// LoadState reads the state file. A missing file yields an error carrying pki::ErrNotExist; a
// file that is not one JSON object yields the decoder's error.
Result<State> LoadState(const std::string& path);

// SaveState writes the four-line state file with bits 0600 (its directory and missing parents
// 0700). The old file is replaced atomically, so a crash never leaves a partial identity.
Status SaveState(const std::string& path, const State& state);

// EncodeState is the exact file content: "{\n  \"relay_id\": ...,\n  \"relay_secret\": ...\n}".
std::string EncodeState(const State& state);

} // namespace kestal::control
