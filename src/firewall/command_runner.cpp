#include "firewall/command_runner.h"

#include "common/strings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestal::firewall {
namespace {

// Fd closes its descriptor once.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Status makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Fail("pipe: " + ErrnoText(errno));
  }
  p.read.Reset(fds[0]);
  p.write.Reset(fds[1]);
  return {};
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// readSome appends what is available; returns false at end of file or on a hard error.
bool readSome(int fd, std::string& out) {
  std::array<char, 16384> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      out.append(buf.data(), static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      return true;
    }
    return false;
  }
}

// SigpipeBlock keeps a write to a child that closed its input from killing the process: the
// signal is blocked for this thread while the child runs and a pending one is discarded.
class SigpipeBlock {
public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (raised_) {
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

private:
  sigset_t set_;
  sigset_t old_;
  bool raised_ = false;
};

} // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!name.empty() && !dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

CommandOutput RealCommandRunner::Run(std::stop_token stop, const std::string& name,
                                     const std::optional<std::string>& stdin_data,
                                     const std::vector<std::string>& args) {
  CommandOutput out;
  auto path = LookPath(name);
  if (!path) {
    out.Result = std::unexpected(path.error());
    return out;
  }
  if (stop.stop_requested()) {
    out.Result = Fail("command canceled before start");
    return out;
  }

  Pipe in, outPipe, errPipe;
  for (Pipe* p : {&outPipe, &errPipe}) {
    if (auto st = makePipe(*p); !st) {
      out.Result = st;
      return out;
    }
  }
  if (stdin_data) {
    if (auto st = makePipe(in); !st) {
      out.Result = st;
      return out;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in.read.Get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outPipe.write.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe.write.Get(), STDERR_FILENO);

  // The child starts with default signal handling and an empty mask whatever the relay set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    out.Result = Fail(fmt::format("fork/exec {}: {}", *path, ErrnoText(rc)));
    return out;
  }
  in.read.Close();
  outPipe.write.Close();
  errPipe.write.Close();

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  {
    SigpipeBlock sigpipe;
    // Killing through the pidfd can never hit a recycled process id.
    std::stop_callback killer(stop, [&] {
      if (pidfd.Get() >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd.Get(), SIGKILL, nullptr, 0);
      } else {
        ::kill(pid, SIGKILL);
      }
    });

    size_t written = 0;
    if (stdin_data) {
      setNonBlocking(in.write.Get());
      if (stdin_data->empty()) {
        in.write.Close();
      }
    }
    setNonBlocking(outPipe.read.Get());
    setNonBlocking(errPipe.read.Get());

    bool outOpen = true, errOpen = true;
    for (;;) {
      std::array<pollfd, 4> fds{};
      nfds_t n = 0;
      int pidIdx = -1, outIdx = -1, errIdx = -1, inIdx = -1;
      if (pidfd.Get() >= 0) {
        pidIdx = static_cast<int>(n);
        fds[n++] = {pidfd.Get(), POLLIN, 0};
      }
      if (outOpen) {
        outIdx = static_cast<int>(n);
        fds[n++] = {outPipe.read.Get(), POLLIN, 0};
      }
      if (errOpen) {
        errIdx = static_cast<int>(n);
        fds[n++] = {errPipe.read.Get(), POLLIN, 0};
      }
      if (in.write.Get() >= 0) {
        inIdx = static_cast<int>(n);
        fds[n++] = {in.write.Get(), POLLOUT, 0};
      }
      if (n == 0) {
        break;
      }
      int pr = ::poll(fds.data(), n, pidfd.Get() >= 0 ? -1 : 100);
      if (pr < 0 && errno != EINTR) {
        break;
      }
      if (pr <= 0) {
        // Without a pidfd the exit is noticed by polling.
        siginfo_t info{};
        if (pidfd.Get() < 0 &&
            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0) {
          break;
        }
        continue;
      }
      if (outIdx >= 0 && fds[outIdx].revents != 0) {
        outOpen = readSome(outPipe.read.Get(), out.Stdout);
      }
      if (errIdx >= 0 && fds[errIdx].revents != 0) {
        errOpen = readSome(errPipe.read.Get(), out.Stderr);
      }
      if (inIdx >= 0 && fds[inIdx].revents != 0) {
        if ((fds[inIdx].revents & (POLLERR | POLLHUP)) != 0) {
          in.write.Close();
        } else {
          ssize_t w =
              ::write(in.write.Get(), stdin_data->data() + written, stdin_data->size() - written);
          if (w > 0) {
            written += static_cast<size_t>(w);
          } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            if (errno == EPIPE) {
              sigpipe.Raised();
            }
            in.write.Close();
          }
          if (written == stdin_data->size()) {
            in.write.Close();
          }
        }
      }
      if (pidIdx >= 0 && fds[pidIdx].revents != 0) {
        // The program has ended. Whatever it wrote is in the pipes now; a descendant that
        // still holds them open must not keep us waiting.
        if (outOpen) {
          readSome(outPipe.read.Get(), out.Stdout);
        }
        if (errOpen) {
          readSome(errPipe.read.Get(), out.Stderr);
        }
        break;
      }
    }
    in.write.Close();
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) {
      out.Result = Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
    }
  } else if (WIFSIGNALED(status)) {
    std::string sig = ::strsignal(WTERMSIG(status));
    std::ranges::transform(sig, sig.begin(), [](unsigned char c) { return std::tolower(c); });
    out.Result = Fail("signal: " + sig);
  }
  return out;
}

} // namespace kestal::firewall
