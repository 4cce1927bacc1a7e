/*
 * Reads whole files, creates directory trees and replaces files by renaming a temporary sibling
 * over the target. Replacement has two halves: stage writes and flushes the new content, and
 * commit renames it into place. The public replace functions differ in where mode and ownership
 * come from and in how much is staged before the first commit. Failed system calls become Error
 * values with the path and errno text, and errno is copied before cleanup calls could overwrite
 * it.
 */
#include "pki/file_util.h"

#include "common/strings.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestal::pki {

// ENOENT alone gets ErrNotExist as its cause, so callers can test for a missing file with Is()
// instead of matching text.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path.string()).append(": ").append(ErrnoText(errnum));
  if (errnum == ENOENT) {
    return Error::WithCause(std::move(text), ErrNotExist);
  }
  return Error(std::move(text));
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(ErrnoError("open", path, errno));
  }
  std::string out;
  char buf[16384];
  // read may return fewer bytes than asked, so the loop appends until it returns 0, the end of the
  // file.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int err = errno;
      ::close(fd);
      return std::unexpected(ErrnoError("read", path, err));
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Tries one prefix of the path after another: for a/b/c it makes a, a/b, then a/b/c. Directories
// that exist keep their bits, and new ones get mode reduced by the process umask. An empty path
// succeeds without touching the disk.
Status MakeDirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) {
    return {};
  }
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return std::unexpected(ErrnoError("mkdir", cur, errno));
    }
  }
  // mkdir also reports EEXIST when a plain file has the name, so the finished path is checked
  // here. stat follows symlinks, so a link to a directory passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected(ErrnoError("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(ErrnoError("mkdir", dir, ENOTDIR));
  }
  return {};
}

namespace {

// writeAll returns 0 or the errno of the failed write.
int writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    // A short write is not an error: drop the part that was accepted and go round for the rest.
    content.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

} // namespace

namespace {

struct Ownership {
  bool keep = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Staged is a complete, flushed temporary file waiting to be renamed over its target.
struct Staged {
  std::filesystem::path target;
  std::filesystem::path dir;
  std::string tmpPath;
  unsigned mode = 0600;
};

// Fills in mode when the caller gave none, so callers may dereference it afterwards. Only an
// existing regular file yields an owner to keep; otherwise keep stays false and the default is
// 0600.
Ownership ownerOf(const std::filesystem::path& target, std::optional<unsigned>& mode) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (!mode) {
      // The mask drops the file type bits: 0100644 becomes 0644.
      mode = st.st_mode & 07777;
    }
    return {true, st.st_uid, st.st_gid};
  }
  if (!mode) {
    mode = 0600;
  }
  return {};
}

// stage writes `content` to a fresh temporary file beside `target` and flushes it; on failure
// the temporary file is gone.
Result<Staged> stage(const std::filesystem::path& target, std::string_view content, unsigned mode,
                     Ownership owner) {
  std::filesystem::path dir = target.parent_path();
  // The temporary file must share the target's directory because rename cannot cross file systems.
  // A bare name such as "a.pem" has an empty parent.
  if (dir.empty()) {
    dir = ".";
  }
  std::string tmpl = (dir / (target.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp overwrites the X characters in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemp creates the file exclusively with bits 0600.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Error::Wrap("create tmp file", ErrnoError("open", tmpl, errno)));
  }
  const std::string tmpPath(name.data());
  // closeFirst is false only after close itself failed: a second close could hit a descriptor
  // another thread has just been given.
  auto fail = [&](std::string_view what, int errnum, bool closeFirst) -> Result<Staged> {
    if (closeFirst) {
      ::close(fd);
    }
    ::unlink(tmpPath.c_str());
    std::string text;
    text.append(what).append(": ").append(tmpPath).append(": ").append(ErrnoText(errnum));
    return std::unexpected(Error(std::move(text)));
  };
  if (int err = writeAll(fd, content); err != 0) {
    return fail("write tmp", err, true);
  }
  if (owner.keep) {
    // Best effort: an unprivileged process cannot give the file away, and then owns it.
    [[maybe_unused]] int rc = ::fchown(fd, owner.uid, owner.gid);
  }
  // Flush before the rename, or a crash could leave the target's name on incomplete data.
  if (::fsync(fd) != 0) {
    return fail("fsync tmp", errno, true);
  }
  if (::close(fd) != 0) {
    int err = errno;
    return fail("close tmp", err, false);
  }
  return Staged{target, dir, tmpPath, mode};
}

// commit renames a staged file over its target; the temporary file never survives a failure.
Status commit(const Staged& s) {
  if (::rename(s.tmpPath.c_str(), s.target.c_str()) != 0) {
    int err = errno;
    ::unlink(s.tmpPath.c_str());
    return Fail("rename tmp to target: rename " + s.tmpPath + " " + s.target.string() + ": " +
                ErrnoText(err));
  }
  ::chmod(s.target.c_str(), static_cast<mode_t>(s.mode)); // best effort: content is in place
  // Make the rename itself durable; a failure here does not undo the replacement.
  int dfd = ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status replaceFile(const std::filesystem::path& target, std::string_view content, unsigned mode,
                   Ownership owner) {
  auto staged = stage(target, content, mode, owner);
  if (!staged) {
    return std::unexpected(staged.error());
  }
  return commit(*staged);
}

} // namespace

Status ReplaceFile(const std::filesystem::path& target, std::string_view content, unsigned mode) {
  return replaceFile(target, content, mode, {});
}

Status ReplaceFileKeepingOwner(const std::filesystem::path& target, std::string_view content,
                               std::optional<unsigned> mode) {
  // This must come before *mode below, since it fills an empty mode.
  const Ownership owner = ownerOf(target, mode);
  return replaceFile(target, content, *mode, owner);
}

Status ReplaceFilesKeepingOwner(const std::vector<FileReplacement>& files) {
  std::vector<Staged> staged;
  // No target is renamed in this pass, so a failure only has to unlink the temporary files staged
  // so far.
  for (const auto& f : files) {
    std::optional<unsigned> mode = f.mode;
    const Ownership owner = ownerOf(f.target, mode);
    auto s = stage(f.target, f.content, *mode, owner);
    if (!s) {
      for (const auto& done : staged) {
        ::unlink(done.tmpPath.c_str());
      }
      return std::unexpected(Error::Wrap(f.what, s.error()));
    }
    staged.push_back(std::move(*s));
  }
  // staged and files share indices. If commit fails at i, earlier targets stay replaced; commit
  // has removed its own temporary file, so cleanup starts at i + 1.
  for (size_t i = 0; i < staged.size(); ++i) {
    if (auto st = commit(staged[i]); !st) {
      for (size_t j = i + 1; j < staged.size(); ++j) {
        ::unlink(staged[j].tmpPath.c_str());
      }
      return std::unexpected(Error::Wrap(files[i].what, st.error()));
    }
  }
  return {};
}

} // namespace kestal::pki
