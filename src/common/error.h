#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kestal {

// Error is an immutable error value: a message, an optional wrapped cause and an identity.
// Copies share identity, so a sentinel declared once (`inline const Error ErrX{"..."}`) can be
// recognised with Is() through any number of Wrap() layers.
class Error {
public:
  explicit Error(std::string message)
      : node_(std::make_shared<const Node>(Node{std::move(message), {}})) {}

  // Wrap returns "<prefix>: <cause text>" with cause kept for Is()/Unwrap().
  static Error Wrap(std::string_view prefix, const Error& cause) {
    std::string text;
    text.reserve(prefix.size() + 2 + cause.Message().size());
    text.append(prefix).append(": ").append(cause.Message());
    return Error(std::move(text), cause);
  }

  // WithCause keeps `cause` inspectable under a message that was formatted by the caller
  // (for texts where the cause does not simply come last).
  static Error WithCause(std::string message, const Error& cause) {
    return Error(std::move(message), cause);
  }

  const std::string& Message() const { return node_->message; }
  // what() mirrors std::exception for call sites that mix both.
  const char* what() const { return node_->message.c_str(); }

  // Unwrap returns the wrapped cause, or nullptr.
  const Error* Unwrap() const { return node_->cause ? &*node_->cause : nullptr; }

  // Is reports whether this error or any error it wraps has the identity of `target`.
  bool Is(const Error& target) const {
    for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
      if (e->node_ == target.node_) {
        return true;
      }
    }
    return false;
  }

private:
  struct Node;
  Error(std::string message, const Error& cause)
      : node_(std::make_shared<const Node>(
            Node{std::move(message), std::make_shared<Error>(cause)})) {}

  struct Node {
    std::string message;
    std::shared_ptr<Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) {
  return err.Is(target);
}

template <typename T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, cause));
}

} // namespace kestal
