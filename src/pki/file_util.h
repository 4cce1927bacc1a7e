#pragma once

#include "common/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::pki {

// ErrNotExist is the identity of a read that failed because the file is missing.
inline const Error ErrNotExist{"file does not exist"};

// ReadFile returns the whole content of `path`. Errors read "open <path>: <reason>"; a missing
// file also carries ErrNotExist.
Result<std::string> ReadFile(const std::filesystem::path& path);

// MakeDirs creates `dir` and any missing parents with permission bits `mode`.
Status MakeDirs(const std::filesystem::path& dir, unsigned mode = 0700);

// ReplaceFile writes `content` to `target` so that a reader (or a crash) sees either the old
// file or the complete new one: a fresh temporary file "<name>.tmp-XXXXXX" in the same
// directory, created exclusively with bits 0600, written, flushed to disk and renamed over
// `target`, whose bits are then set to `mode`. The temporary file never survives a failure.
// Failure texts: "create tmp file: ...", "write tmp: ...", "fsync tmp: ...", "close tmp: ...",
// "rename tmp to target: ...".
Status ReplaceFile(const std::filesystem::path& target, std::string_view content,
                   unsigned mode = 0600);

// ReplaceFileKeepingOwner works as ReplaceFile, but an existing target keeps (where the process
// may set them) its owner and group. The bits are `mode` when given; otherwise an existing
// target keeps its bits and a new one gets 0600.
Status ReplaceFileKeepingOwner(const std::filesystem::path& target, std::string_view content,
                               std::optional<unsigned> mode = std::nullopt);

struct FileReplacement {
  std::filesystem::path target;
  std::string content;
  std::optional<unsigned> mode; // as for ReplaceFileKeepingOwner
  std::string what;             // prefix of its errors ("write cert")
};

// ReplaceFilesKeepingOwner replaces files that belong together (a certificate and its key):
// every temporary file is written and flushed before the first rename, so running out of space
// or quota leaves all targets as they were. The targets are then renamed in order; a rename
// failure (rare: no space is needed) stops there. Errors start with the file's `what`.
Status ReplaceFilesKeepingOwner(const std::vector<FileReplacement>& files);

// ErrnoError renders an errno value as "<op> <path>: <reason>" in lower case.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int errnum);

} // namespace kestal::pki
