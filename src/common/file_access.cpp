#include "common/file_access.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestal {
namespace {

std::string userName(uid_t uid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// strerror's text starts with a capital ("Permission denied"); the error reads as one phrase.
std::string reasonOf(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

} // namespace

std::string ModeText(unsigned mode) {
  return fmt::format("{:04o}", mode & 07777);
}

Status CheckReadable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st {};
    const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (dir) {
      return Fail(fmt::format("cannot read {}: is a directory", path));
    }
    return {};
  }
  const int err = errno;
  std::string text = fmt::format("cannot read {}: {}", path, reasonOf(err));
  if (err == EACCES || err == EPERM) {
    struct stat st {};
    const std::string self = userName(::geteuid());
    if (::stat(path.c_str(), &st) == 0) {
      text += fmt::format(" (owner {}, mode {}, the relay runs as {})", userName(st.st_uid),
                          ModeText(st.st_mode), self);
    } else {
      text += fmt::format(" (the relay runs as {})", self);
    }
  }
  return Fail(std::move(text));
}

std::optional<unsigned> GroupOrOthersReadable(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) {
    return std::nullopt;
  }
  return static_cast<unsigned>(st.st_mode & 07777);
}

} // namespace kestal
