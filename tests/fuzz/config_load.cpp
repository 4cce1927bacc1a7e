// Flag and environment parsing: the input is one line per item. The first line names the
// service; a line "$SUFFIX=value" sets the variable KESTAL_<SERVICE><SUFFIX> (or "$$NAME=value"
// the variable NAME, for HOME and XDG_CONFIG_HOME); every other line is one argument. Loading
// must end in a configuration or an error, never a crash or an exception, and validation of a
// loaded configuration likewise.

#include "common/strings.h"
#include "config/config.h"
#include "fuzz_check.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace kestal;
using namespace kestal::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  std::vector<std::string_view> lines;
  while (!input.empty()) {
    size_t nl = input.find('\n');
    lines.push_back(input.substr(0, nl));
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  }
  if (lines.empty()) {
    return 0;
  }
  const std::string service(lines[0]);
  const std::string prefix = "KESTAL_" + ToUpper(service);
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.starts_with('$')) {
      args.emplace_back(line);
      continue;
    }
    line.remove_prefix(1);
    const size_t eq = line.find('=');
    const std::string_view name = line.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : line.substr(eq + 1);
    if (name.starts_with('$')) {
      env[std::string(name.substr(1))] = std::string(value);
    } else {
      env[prefix + std::string(name)] = std::string(value);
    }
  }

  std::ostringstream usage;
  LoadOptions opts;
  opts.lookupEnv = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) {
      return std::nullopt;
    }
    return it->second;
  };
  opts.usageOut = &usage;
  opts.hostname = [] { return std::string("fuzz-host"); };

  auto cfg = Load(service, ":8080", args, opts);
  auto again = Load(service, ":8080", args, opts);
  FUZZ_CHECK(cfg.has_value() == again.has_value());
  if (!cfg) {
    FUZZ_CHECK(again.error().Message() == cfg.error().Message());
    return 0;
  }
  FUZZ_CHECK(*cfg == *again);
  FUZZ_CHECK(!cfg->ListenAddr.empty());
  if (auto st = cfg->Validate(service); !st) {
    FUZZ_CHECK(st.error().Message().starts_with("configuration validation failed:\n"));
  }
  return 0;
}
