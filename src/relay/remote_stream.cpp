#include "relay/remote_stream.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestal::relay {

namespace {

// The coroutines run on the owner; their parameters keep the stream alive until they finish,
// even when the caller gives up first.
asio::awaitable<Result<size_t>> readOn(std::shared_ptr<QUICStream> s, std::span<uint8_t> buf) {
  co_return co_await s->Read(buf);
}

asio::awaitable<Result<size_t>> writeOn(std::shared_ptr<QUICStream> s,
                                        std::span<const uint8_t> data) {
  co_return co_await s->Write(data);
}

auto uncancellable() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

class RemoteStream final : public QUICStream {
public:
  RemoteStream(std::shared_ptr<QUICStream> inner, int64_t id, asio::any_io_executor owner,
               Crossing* via)
      : inner_(std::move(inner), owner, via), id_(id), owner_(std::move(owner)), via_(via) {}

  int64_t StreamID() const override { return id_; }

  // The caller's buffer stays valid: it waits for the owner's operation to finish. These
  // waits do not take the caller's cancellation (Asio 1.81 frees a cross-executor co_spawn's
  // cancellation signal too early); Abort or the connection's end finishes them instead.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    co_return co_await asio::co_spawn(owner_, readOn(inner_.shared(), buf), uncancellable());
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    co_return co_await asio::co_spawn(owner_, writeOn(inner_.shared(), data), uncancellable());
  }

  // Queued behind the operations already handed to the owner, in order.
  Status Close() override {
    RunOn(via_, owner_, [s = inner_.shared()] { (void)s->Close(); });
    return {};
  }

  void Abort() override {
    RunOn(via_, owner_, [s = inner_.shared()] { s->Abort(); });
  }

private:
  // The last reference is released on the owner: the stream's clean-up touches its
  // connection.
  HomePtr<QUICStream> inner_;
  const int64_t id_;
  const asio::any_io_executor owner_;
  Crossing* const via_;
};

} // namespace

std::shared_ptr<QUICStream> OnOwner(std::shared_ptr<QUICStream> stream, int64_t id,
                                    asio::any_io_executor owner, Crossing* via) {
  return std::make_shared<RemoteStream>(std::move(stream), id, std::move(owner), via);
}

} // namespace kestal::relay
