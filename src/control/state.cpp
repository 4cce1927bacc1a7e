/*
 * Keeps the relay's ID and secret in memory behind a mutex and stores them as a small JSON file.
 * Loading builds a State from the file; saving creates the directory if needed, encodes the State
 * through its locking accessors and replaces the file. Copying locks the source, so a copy never
 * mixes in half of a change.
 */
#include "control/state.h"

#include "common/json_writer.h"
#include "pki/file_util.h"

#include <boost/json.hpp>
#include <filesystem>

namespace kestal::control {

namespace json = boost::json;

// The mutex cannot be copied, so only the strings are. The new object needs no lock, as no other
// thread can see it yet.
State::State(const State& other) {
  std::lock_guard lock(other.mu_);
  relayID_ = other.relayID_;
  relaySecret_ = other.relaySecret_;
}

State& State::operator=(const State& other) {
  // Locking the same mutex twice is undefined, so self-assignment must skip this. scoped_lock
  // takes both without deadlock when two threads assign in opposite directions.
  if (this != &other) {
    std::scoped_lock lock(mu_, other.mu_);
    relayID_ = other.relayID_;
    relaySecret_ = other.relaySecret_;
  }
  return *this;
}

std::string State::RelayID() const {
  std::lock_guard lock(mu_);
  return relayID_;
}

std::string State::RelaySecret() const {
  std::lock_guard lock(mu_);
  return relaySecret_;
}

void State::SetRelaySecret(std::string secret) {
  std::lock_guard lock(mu_);
  relaySecret_ = std::move(secret);
}

Result<State> LoadState(const std::string& path) {
  auto content = pki::ReadFile(path);
  if (!content) {
    return std::unexpected(content.error());
  }
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  json::error_code ec;
  json::value v = json::parse(*content, ec, json::storage_ptr(), opts);
  if (ec) {
    return Fail("decode state: " + ec.message());
  }
  if (!v.is_object()) {
    return Fail("decode state: the file does not hold a JSON object");
  }
  std::string id;
  std::string secret;
  const auto& obj = v.get_object();
  for (auto [key, dst] : {std::pair{"relay_id", &id}, std::pair{"relay_secret", &secret}}) {
    auto it = obj.find(key);
    // An absent or null key leaves its string empty, so {} loads as a State without an ID, which
    // reregisterRelay refuses.
    if (it == obj.end() || it->value().is_null()) {
      continue;
    }
    if (!it->value().is_string()) {
      return Fail(std::string("decode state: ") + key + " is not a string");
    }
    dst->assign(it->value().get_string().data(), it->value().get_string().size());
  }
  return State(std::move(id), std::move(secret));
}

std::string EncodeState(const State& state) {
  std::string out = "{\n  \"relay_id\": ";
  AppendJSONString(out, state.RelayID());
  out += ",\n  \"relay_secret\": ";
  AppendJSONString(out, state.RelaySecret());
  out += "\n}";
  return out;
}

Status SaveState(const std::string& path, const State& state) {
  std::filesystem::path p(path);
  // A bare file name has no parent to create.
  if (p.has_parent_path()) {
    if (auto st = pki::MakeDirs(p.parent_path(), 0700); !st) {
      return st;
    }
  }
  return pki::ReplaceFile(p, EncodeState(state), 0600);
}

} // namespace kestal::control
