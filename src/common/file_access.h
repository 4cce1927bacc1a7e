#pragma once

// Plain checks on files the relay is configured with, made before a library reports a vaguer
// error about them.

#include "common/error.h"

#include <optional>
#include <string>

namespace kestal {

// CheckReadable opens `path` for reading and closes it again. On failure the error names the
// path and the reason, e.g. "cannot read /x/relay.key: permission denied (owner root, mode
// 0600, the relay runs as kestal-relay)"; owner and mode are added when the file can be
// examined, the running user for a permission error.
Status CheckReadable(const std::string& path);

// ModeText renders permission bits as four octal digits ("0644").
std::string ModeText(unsigned mode);

// GroupOrOthersReadable returns the file's permission bits when group or others may read it,
// nullopt when they may not or the file cannot be examined.
std::optional<unsigned> GroupOrOthersReadable(const std::string& path);

} // namespace kestal
