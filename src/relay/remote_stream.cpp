#include "relay/remote_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace kestal::relay {

namespace {

// A read's bytes land in a buffer of its own on the owner and are copied into the caller's
// on the caller's thread: nothing on the owner points into the caller's frame.
struct ReadOut {
  Result<size_t> n;
  std::unique_ptr<uint8_t[]> bytes;
};

// The coroutines run on the owner and own everything they use; their stream reference keeps
// the stream alive until they finish, even when the caller is gone first.
asio::awaitable<ReadOut> readOwned(std::shared_ptr<QUICStream> s, size_t want) {
  ReadOut out;
  out.bytes = std::make_unique_for_overwrite<uint8_t[]>(want);
  const std::span<uint8_t> into(out.bytes.get(), want);
  out.n = co_await s->Read(into);
  co_return out;
}

asio::awaitable<Result<size_t>> writeOwned(std::shared_ptr<QUICStream> s,
                                           std::vector<uint8_t> data) {
  const std::span<const uint8_t> bytes(data);
  Result<size_t> r = co_await s->Write(bytes);
  co_return r;
}

class RemoteStream final : public QUICStream {
public:
  RemoteStream(std::shared_ptr<QUICStream> inner, int64_t id, asio::any_io_executor owner,
               Crossing* via)
      : inner_(std::move(inner), owner, via), id_(id), owner_(std::move(owner)), via_(via) {}

  int64_t StreamID() const override { return id_; }

  // Both ways cross through the mailboxes, behind this caller's earlier Close or Abort. The
  // waits do not take the caller's cancellation; Abort or the connection's end finishes them.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    uint8_t* const into = buf.data();
    const size_t want = buf.size();
    asio::awaitable<ReadOut> work = readOwned(inner_.shared(), want);
    asio::awaitable<ReadOut> call = SpawnOn(via_, owner_, std::move(work));
    ReadOut out = co_await std::move(call);
    if (out.n && *out.n != 0) {
      std::memcpy(into, out.bytes.get(), std::min(*out.n, want));
    }
    co_return std::move(out.n);
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    std::vector<uint8_t> copy(data.begin(), data.end());
    asio::awaitable<Result<size_t>> work = writeOwned(inner_.shared(), std::move(copy));
    asio::awaitable<Result<size_t>> call = SpawnOn(via_, owner_, std::move(work));
    Result<size_t> r = co_await std::move(call);
    co_return r;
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
