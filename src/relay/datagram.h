#pragma once

// The relay names the datagram storage it shares with the transport as its own.

#include "common/datagram.h"

namespace kestal::relay {

using kestal::Datagram;
using kestal::DatagramPool;
using kestal::ThreadDatagramPool;

} // namespace kestal::relay
