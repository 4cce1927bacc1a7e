#include "config/flags.h"

#include "common/strings.h"
#include "config/parse.h"

#include <algorithm>
#include <stdexcept>

namespace kestal::config {
namespace {

bool isZeroDefault(const std::variant<std::string*, int32_t*, bool*, Duration*>& target,
                   std::string_view defText) {
  switch (target.index()) {
  case 0:
    return defText.empty();
  case 1:
    return defText == "0";
  case 2:
    return defText == "false";
  default:
    return defText == "0s";
  }
}

std::string_view typeName(const std::variant<std::string*, int32_t*, bool*, Duration*>& target) {
  switch (target.index()) {
  case 0:
    return "string";
  case 1:
    return "int";
  case 2:
    return "";
  default:
    return "duration";
  }
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) {
      out.append(s.substr(pos));
      return out;
    }
    out.append(s.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
}

} // namespace

void FlagSet::define(std::string_view name, std::string_view usage, Target target,
                     std::string defText) {
  if (flags_.contains(name)) {
    throw std::logic_error("flag redefined: " + std::string(name));
  }
  flags_.emplace(
      std::string(name),
      Flag{std::string(name), std::string(usage), target, std::move(defText), false, false, {}});
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string def,
                        std::string_view usage) {
  *p = def;
  define(name, usage, p, std::move(def));
}

void FlagSet::IntVar(int32_t* p, std::string_view name, int32_t def, std::string_view usage) {
  *p = def;
  define(name, usage, p, std::to_string(def));
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  define(name, usage, p, def ? "true" : "false");
}

void FlagSet::DurationVar(Duration* p, std::string_view name, Duration def,
                          std::string_view usage) {
  *p = def;
  define(name, usage, p, FormatDuration(def));
}

void FlagSet::SetVariable(std::string_view name, std::string variable) {
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    throw std::logic_error("no such flag: " + std::string(name));
  }
  it->second.variable = std::move(variable);
}

void FlagSet::MarkOwn(std::string_view name, std::string_view usage) {
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    throw std::logic_error("no such flag: " + std::string(name));
  }
  it->second.own = true;
  if (!usage.empty()) {
    it->second.usage = std::string(usage);
  }
}

std::string FlagSet::Variable(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : it->second.variable;
}

std::vector<std::string> FlagSet::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, f] : flags_) {
    out.push_back(name);
  }
  return out;
}

void FlagSet::MarkSensitive(std::string_view name) {
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    throw std::logic_error("no such flag: " + std::string(name));
  }
  it->second.sensitive = true;
}

Status FlagSet::set(const Flag& f, std::string_view value) {
  switch (f.target.index()) {
  case 0:
    *std::get<0>(f.target) = std::string(value);
    return {};
  case 1: {
    auto v = ParseInt32(value, 0);
    if (!v) {
      return Fail(v.error().Is(ErrRange) ? "value out of range" : "parse error");
    }
    *std::get<1>(f.target) = *v;
    return {};
  }
  case 2: {
    auto v = ParseBoolWord(value);
    if (!v) {
      return Fail("parse error");
    }
    *std::get<2>(f.target) = *v;
    return {};
  }
  default: {
    auto v = ParseDuration(value);
    if (!v) {
      return Fail("parse error");
    }
    *std::get<3>(f.target) = *v;
    return {};
  }
  }
}

Error FlagSet::failf(std::string message) {
  *out_ << message << '\n';
  Usage();
  return Error(std::move(message));
}

Status FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      break;
    }
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) { // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(failf("bad flag syntax: " + s));
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        Usage(*help_);
        return Fail(ErrHelp);
      }
      if (name == "version") {
        return Fail(ErrVersion);
      }
      return Fail(failf("flag provided but not defined: -" + std::string(name)));
    }
    const Flag& f = it->second;
    if (std::holds_alternative<bool*>(f.target)) {
      // A boolean never takes the next argument, so "-flag false" leaves "false" as the
      // first non-flag argument.
      if (!hasValue) {
        value = "true";
      }
      if (auto st = set(f, value); !st) {
        return Fail(failf("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                          ": " + st.error().Message()));
      }
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i];
      hasValue = true;
      ++i;
    }
    if (!hasValue) {
      return Fail(failf("flag needs an argument: -" + std::string(name)));
    }
    if (auto st = set(f, value); !st) {
      return Fail(failf("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                        st.error().Message()));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void FlagSet::Usage(std::ostream& out) const {
  if (name_.empty()) {
    out << "Usage:\n";
  } else {
    out << "Usage of " << name_ << ":\n";
  }
  PrintDefaults(out);
}

std::string FlagSet::entry(const Flag& f) {
  std::string b = "  -" + f.name;
  // A back-quoted word in the help text names the value in place of the type.
  std::string usage = f.usage;
  std::string valueName(typeName(f.target));
  if (size_t open = usage.find('`'); open != std::string::npos) {
    if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
      valueName = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + valueName + usage.substr(close + 1);
    }
  }
  if (!valueName.empty()) {
    b += ' ';
    b += valueName;
  }
  if (!f.variable.empty()) {
    b += "  [" + f.variable + "]";
  }
  // Single-letter booleans keep their help on the same line.
  b += b.size() <= 4 ? "\t" : "\n    \t";
  b += replaceAll(usage, "\n", "\n    \t");
  if (!isZeroDefault(f.target, f.defText)) {
    if (f.sensitive) {
      b += " (default set, value hidden)";
    } else if (std::holds_alternative<std::string*>(f.target)) {
      b += " (default " + Quote(f.defText) + ")";
    } else {
      b += " (default " + f.defText + ")";
    }
  }
  b += '\n';
  return b;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  const bool sections = std::ranges::any_of(flags_, [](const auto& kv) { return kv.second.own; });
  std::string all;
  for (const auto& [name, f] : flags_) {
    if (!sections || f.own) {
      all += entry(f);
    }
  }
  if (sections) {
    all += "\n" + othersHeading_ + "\n";
    for (const auto& [name, f] : flags_) {
      if (!f.own) {
        all += entry(f);
      }
    }
    all += "\n  -h, -help\n    \tprint this help on standard output and exit 0\n"
           "  -version\n    \tprint the version and exit 0\n";
  }
  out << all;
}

} // namespace kestal::config
