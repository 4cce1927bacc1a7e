#pragma once

#include "common/error.h"
#include "log/logger.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct bpf_object;
struct bpf_link;

namespace kestal::firewall::xdpacl {

// ErrXDPUnavailable is wrapped into the errors meaning that this host cannot build the program.
inline const Error ErrXDPUnavailable{"xdp acl unavailable"};

inline constexpr uint32_t kMaxACLRules = 1024; // size of "acl_rules" and the program's bound

// ACLRule is one entry of "acl_rules". Addresses and masks are in network byte order and an
// address must already be masked; ports are in host byte order. Protocol 0 is any protocol,
// action 0 drops, a zero mask is any address, ports 0..0 are any port.
struct ACLRule {
  uint32_t SrcAddr = 0;
  uint32_t SrcMask = 0;
  uint32_t DstAddr = 0;
  uint32_t DstMask = 0;
  uint8_t Protocol = 0;
  uint8_t Action = 0;
  uint16_t PortFrom = 0;
  uint16_t PortTo = 0;
  uint16_t Pad = 0;
};
static_assert(sizeof(ACLRule) == 24);

// ACLMeta is the single entry of "acl_meta", in host byte order.
struct ACLMeta {
  uint32_t HasRules = 0;
  uint32_t DefaultAction = 0;
  uint32_t RuleCount = 0;
};
static_assert(sizeof(ACLMeta) == 12);

// The eBPF C source of the program ("xdp_acl.c").
extern const std::string_view kProgramSource;

struct Config {
  std::string Interface;
};

// Controller owns the loaded program, its maps and its attachment to one interface. Destroying
// it (or Close) detaches the program. Start-up thread only.
class Controller {
public:
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  ~Controller();

  // Close detaches the program and releases the maps; later calls do nothing.
  Status Close();

  // updateMeta writes "acl_meta": no counted rules pass everything, counted rules make packets
  // that no rule passes drop.
  Status updateMeta(uint32_t ruleCount);

  const std::string& Interface() const { return iface_; }
  int ProgramFD() const;
  int RulesMapFD() const { return rulesFD_; }
  int MetaMapFD() const { return metaFD_; }

private:
  friend Result<std::unique_ptr<Controller>> New(const Config& cfg, EventLogger* logger);
  Controller(std::string iface, bpf_object* obj, bpf_link* link, int rulesFD, int metaFD,
             EventLogger* logger);

  std::string iface_;
  bpf_object* obj_;
  bpf_link* link_;
  int rulesFD_;
  int metaFD_;
  EventLogger* logger_;
};

// New compiles the program, loads it and attaches it to the XDP hook of `cfg.Interface`
// (native mode where the driver has it, generic otherwise), with an empty rule table.
Result<std::unique_ptr<Controller>> New(const Config& cfg, EventLogger* logger);

// compileObject compiles kProgramSource with clang for the BPF target and returns the object.
Result<std::string> compileObject();

} // namespace kestal::firewall::xdpacl
