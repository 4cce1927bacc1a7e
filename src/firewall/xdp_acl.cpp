#include "firewall/xdp_acl.h"

#include "common/strings.h"
#include "firewall/command_runner.h"
#include "pki/file_util.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace kestal::firewall::xdpacl {
namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr std::string_view kTargetArch = "x86";
#elif defined(__aarch64__)
constexpr std::string_view kTargetArch = "arm64";
#elif defined(__arm__)
constexpr std::string_view kTargetArch = "arm";
#elif defined(__riscv)
constexpr std::string_view kTargetArch = "riscv";
#elif defined(__powerpc__)
constexpr std::string_view kTargetArch = "powerpc";
#elif defined(__s390__)
constexpr std::string_view kTargetArch = "s390";
#else
constexpr std::string_view kTargetArch = "unknown";
#endif

// <linux/types.h> includes <asm/types.h>, which Debian keeps in the multiarch directory that
// clang does not search for the BPF target.
#if defined(__x86_64__)
constexpr std::string_view kMultiarch = "x86_64-linux-gnu";
#elif defined(__i386__)
constexpr std::string_view kMultiarch = "i386-linux-gnu";
#elif defined(__aarch64__)
constexpr std::string_view kMultiarch = "aarch64-linux-gnu";
#elif defined(__arm__)
constexpr std::string_view kMultiarch = "arm-linux-gnueabihf";
#elif defined(__riscv)
constexpr std::string_view kMultiarch = "riscv64-linux-gnu";
#elif defined(__powerpc64__)
constexpr std::string_view kMultiarch = "powerpc64le-linux-gnu";
#elif defined(__s390x__)
constexpr std::string_view kMultiarch = "s390x-linux-gnu";
#else
constexpr std::string_view kMultiarch = "";
#endif

// TempDir removes its directory and everything in it on every way out.
class TempDir {
public:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

private:
  std::string path_;
};

// chargesLockedMemory reports whether the kernel charges BPF maps and programs to the
// locked-memory limit; from 5.11 on they are charged to the memory cgroup instead, and lifting
// the limit (which needs a privilege containers often lack) is not needed.
bool chargesLockedMemory() {
  utsname u{};
  if (::uname(&u) != 0) {
    return true;
  }
  int major = 0, minor = 0;
  if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) {
    return true;
  }
  return major < 5 || (major == 5 && minor < 11);
}

} // namespace

Result<std::string> compileObject() {
  auto clang = LookPath("clang");
  if (!clang) {
    return Fail(Error::WithCause(fmt::format("{}: clang not found", ErrXDPUnavailable.Message()),
                                 ErrXDPUnavailable));
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      fmt::format("{}/KESTAL-xdpXXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(Error::WithCause(fmt::format("xdp acl temp dir: {}", ErrnoText(errno)),
                                 Error(ErrnoText(errno))));
  }
  TempDir dir(pattern);
  const std::string src = dir.Path() + "/xdp_acl.c";
  const std::string obj = dir.Path() + "/xdp_acl.o";

  if (auto st = pki::ReplaceFile(src, kProgramSource, 0600); !st) {
    return FailWrap("xdp acl write source", st.error());
  }

  std::vector<std::string> args = {"-O2", "-g", "-target",
                                   "bpf", "-c", src,
                                   "-o",  obj,  fmt::format("-D__TARGET_ARCH_{}", kTargetArch)};
  if (!kMultiarch.empty()) {
    std::string inc = fmt::format("/usr/include/{}", kMultiarch);
    std::error_code ec;
    if (std::filesystem::is_directory(inc, ec)) {
      args.push_back("-I" + inc);
    }
  }
  RealCommandRunner runner;
  CommandOutput res = runner.Run({}, *clang, std::nullopt, args);
  if (!res.Result) {
    std::string output(TrimSpace(res.Stdout + res.Stderr));
    return Fail(
        Error::WithCause(fmt::format("{}: clang failed: {}", ErrXDPUnavailable.Message(), output),
                         ErrXDPUnavailable));
  }

  std::ifstream in(obj, std::ios::binary);
  if (!in) {
    return Fail(Error::WithCause(fmt::format("xdp acl read object: {}", ErrnoText(errno)),
                                 Error(ErrnoText(errno))));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return Fail("xdp acl read object: read error");
  }
  return bytes;
}

Controller::Controller(std::string iface, bpf_object* obj, bpf_link* link, int rulesFD, int metaFD,
                       EventLogger* logger)
    : iface_(std::move(iface)), obj_(obj), link_(link), rulesFD_(rulesFD), metaFD_(metaFD),
      logger_(logger) {}

Controller::~Controller() {
  (void)Close();
}

int Controller::ProgramFD() const {
  if (obj_ == nullptr) {
    return -1;
  }
  bpf_program* prog = bpf_object__find_program_by_name(obj_, "xdp_acl");
  return prog != nullptr ? bpf_program__fd(prog) : -1;
}

Status Controller::Close() {
  Status result;
  if (link_ != nullptr) {
    int rc = bpf_link__destroy(link_);
    link_ = nullptr;
    if (rc < 0) {
      result = Fail(ErrnoText(-rc));
    }
  }
  if (obj_ != nullptr) {
    bpf_object__close(obj_);
    obj_ = nullptr;
    rulesFD_ = -1;
    metaFD_ = -1;
  }
  return result;
}

Status Controller::updateMeta(uint32_t ruleCount) {
  ACLMeta meta;
  meta.HasRules = ruleCount > 0 ? 1 : 0;
  meta.DefaultAction = ruleCount == 0 ? 1 : 0;
  meta.RuleCount = ruleCount;
  uint32_t key = 0;
  if (metaFD_ < 0) {
    return Fail("xdp acl meta map closed");
  }
  if (bpf_map_update_elem(metaFD_, &key, &meta, BPF_ANY) != 0) {
    return Fail(fmt::format("xdp acl update meta: {}", ErrnoText(errno)));
  }
  return {};
}

Result<std::unique_ptr<Controller>> New(const Config& cfg, EventLogger* logger) {
  if (cfg.Interface.empty()) {
    return Fail("xdp acl interface is empty");
  }
  if (chargesLockedMemory()) {
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_MEMLOCK, &unlimited) != 0) {
      return FailWrap("xdp acl rlimit", Error(ErrnoText(errno)));
    }
  }
  unsigned ifindex = ::if_nametoindex(cfg.Interface.c_str());
  if (ifindex == 0) {
    int err = errno;
    std::string why =
        (err == ENODEV || err == ENXIO) ? "no such network interface" : ErrnoText(err);
    return FailWrap("xdp acl interface lookup", Error(fmt::format("{}: {}", cfg.Interface, why)));
  }

  auto object = compileObject();
  if (!object) {
    return std::unexpected(object.error());
  }

  bpf_object_open_opts opts{};
  opts.sz = sizeof(opts);
  opts.object_name = "xdp_acl";
  bpf_object* obj = bpf_object__open_mem(object->data(), object->size(), &opts);
  if (obj == nullptr) {
    return FailWrap("xdp acl load spec", Error(ErrnoText(errno)));
  }
  if (int rc = bpf_object__load(obj); rc != 0) {
    bpf_object__close(obj);
    return FailWrap("xdp acl load collection", Error(ErrnoText(-rc)));
  }
  bpf_program* prog = bpf_object__find_program_by_name(obj, "xdp_acl");
  if (prog == nullptr) {
    bpf_object__close(obj);
    return Fail("xdp acl program missing");
  }
  bpf_map* rules = bpf_object__find_map_by_name(obj, "acl_rules");
  if (rules == nullptr) {
    bpf_object__close(obj);
    return Fail("xdp acl rules map missing");
  }
  bpf_map* meta = bpf_object__find_map_by_name(obj, "acl_meta");
  if (meta == nullptr) {
    bpf_object__close(obj);
    return Fail("xdp acl meta map missing");
  }
  bpf_link* link = bpf_program__attach_xdp(prog, static_cast<int>(ifindex));
  if (link == nullptr) {
    int err = errno;
    bpf_object__close(obj);
    return FailWrap("xdp acl attach", Error(ErrnoText(err)));
  }

  std::unique_ptr<Controller> c(
      new Controller(cfg.Interface, obj, link, bpf_map__fd(rules), bpf_map__fd(meta), logger));
  if (auto st = c->updateMeta(0); !st) {
    (void)c->Close();
    return std::unexpected(st.error());
  }
  return c;
}

} // namespace kestal::firewall::xdpacl
