#pragma once

#include "common/duration.h"
#include "common/error.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestal::config {

// ErrHelp is returned by FlagSet::Parse when -h or -help was given and no such flag is defined.
inline const Error ErrHelp{"flag: help requested"};

// FlagSet parses command-line flags into bound variables.
//
// Syntax: -name or --name, then `=value` or the next argument as the value. Boolean flags take
// no separate argument (-name means true; -name=false). Parsing stops at the first argument
// that is not a flag, or after "--". Integer values accept the prefixes 0x, 0o, 0b and a
// leading 0 (octal). On a parse error the error line and the usage text are written to the
// output stream; for -h/-help only the usage text is.
class FlagSet {
public:
  FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(&out) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each *Var stores `def` into `*p` and binds `*p` to the flag; `p` must outlive the set.
  // Defining a name twice is a programming error (std::logic_error).
  void StringVar(std::string* p, std::string_view name, std::string def, std::string_view usage);
  void IntVar(int32_t* p, std::string_view name, int32_t def, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void DurationVar(Duration* p, std::string_view name, Duration def, std::string_view usage);

  // MarkSensitive keeps a flag's default out of the usage text (the default may come from
  // the environment and hold a credential).
  void MarkSensitive(std::string_view name);

  Status Parse(std::span<const std::string> args);

  // Arguments left after the flags (valid after Parse).
  const std::vector<std::string>& Args() const { return rest_; }

  // Usage writes "Usage of <name>:" and PrintDefaults to the output stream.
  void Usage() const;
  // PrintDefaults writes one entry per flag, sorted by name: "  -name type", then a line
  // "    \t<help>" with " (default <value>)" when the default is not the type's zero value.
  void PrintDefaults() const;

private:
  using Target = std::variant<std::string*, int32_t*, bool*, Duration*>;
  struct Flag {
    std::string name;
    std::string usage;
    Target target;
    std::string defText; // default rendered as text when the flag was defined
    bool sensitive = false;
  };

  void define(std::string_view name, std::string_view usage, Target target, std::string defText);
  Error failf(std::string message);
  // set applies `value` to the flag; the error's text is the reason ("parse error", ...).
  static Status set(const Flag& f, std::string_view value);

  std::string name_;
  std::ostream* out_;
  std::map<std::string, Flag, std::less<>> flags_; // sorted, as the usage text lists them
  std::vector<std::string> rest_;
};

} // namespace kestal::config
