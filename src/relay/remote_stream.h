#pragma once

// A stream of a connection that lives on another data-plane worker, used from the caller's
// worker: each operation runs on the stream's own worker and the caller resumes on its own.

#include "relay/quic_view.h"

#include <boost/asio/any_io_executor.hpp>
#include <memory>

namespace kestal::relay {

// OnOwner wraps `stream` (owned by `owner`'s worker) for use from another executor; `id` is
// its StreamID, read on the owner. Flow control stays end to end: a Write completes only once
// the owner's stream took the bytes.
std::shared_ptr<QUICStream> OnOwner(std::shared_ptr<QUICStream> stream, int64_t id,
                                    asio::any_io_executor owner);

} // namespace kestal::relay
