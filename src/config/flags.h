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
// ErrVersion is returned by FlagSet::Parse when -version was given and no such flag is defined.
inline const Error ErrVersion{"flag: version requested"};

// FlagSet parses command-line flags into bound variables.
//
// Syntax: -name or --name, then `=value` or the next argument as the value. Boolean flags take
// no separate argument (-name means true; -name=false). Parsing stops at the first argument
// that is not a flag, or after "--". Integer values accept the prefixes 0x, 0o, 0b and a
// leading 0 (octal). On a parse error the error line and the usage text are written to the
// output stream; for -h/-help the usage text goes to the help stream (the output stream unless
// SetHelpOutput chose another).
class FlagSet {
public:
  FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(&out), help_(&out) {}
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

  // SetVariable names the environment variable a flag's default comes from (shown in the
  // usage text).
  void SetVariable(std::string_view name, std::string variable);
  // MarkOwn lists a flag under the program's own heading, with `usage` replacing its help
  // text when not empty; the other flags follow under `othersHeading` (SetOthersHeading).
  void MarkOwn(std::string_view name, std::string_view usage = {});
  void SetOthersHeading(std::string heading) { othersHeading_ = std::move(heading); }
  void SetHelpOutput(std::ostream& help) { help_ = &help; }
  // Variable returns the variable named for a flag (empty when none).
  std::string Variable(std::string_view name) const;
  // Names lists every defined flag, sorted.
  std::vector<std::string> Names() const;

  Status Parse(std::span<const std::string> args);

  // Arguments left after the flags (valid after Parse).
  const std::vector<std::string>& Args() const { return rest_; }

  // Usage writes "Usage of <name>:" and PrintDefaults to `out` (the output stream by
  // default).
  void Usage() const { Usage(*out_); }
  void Usage(std::ostream& out) const;
  // PrintDefaults writes one entry per flag, sorted by name: "  -name type" (followed by
  // "  [VARIABLE]" when one is named), then a line "    \t<help>" with " (default <value>)"
  // when the default is not the type's zero value. With flags marked own, those come first
  // and the others follow under their heading; -h and -version close the text.
  void PrintDefaults(std::ostream& out) const;

private:
  using Target = std::variant<std::string*, int32_t*, bool*, Duration*>;
  struct Flag {
    std::string name;
    std::string usage;
    Target target;
    std::string defText; // default rendered as text when the flag was defined
    bool sensitive = false;
    bool own = false;
    std::string variable;
  };
  static std::string entry(const Flag& f);

  void define(std::string_view name, std::string_view usage, Target target, std::string defText);
  Error failf(std::string message);
  // set applies `value` to the flag; the error's text is the reason ("parse error", ...).
  static Status set(const Flag& f, std::string_view value);

  std::string name_;
  std::ostream* out_;
  std::ostream* help_;
  std::string othersHeading_ = "Other flags:";
  std::map<std::string, Flag, std::less<>> flags_; // sorted, as the usage text lists them
  std::vector<std::string> rest_;
};

} // namespace kestal::config
