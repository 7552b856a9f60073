#pragma once

// Command options: one or two leading dashes ("-name" and "--name" are the same option), the
// value as "=value" or the next word (bool options take only "=value"), parsing stops at the
// first word that is not an option or after "--". Errors read like this:
//   "flag provided but not defined: -x"
//   "flag needs an argument: -server"
//   "invalid value \"abc\" for flag -n: parse error"
//   "invalid boolean value \"maybe\" for -v: parse error"
// "-h" and "-help", unless defined, give kErrHelp.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace palvero::base {

inline const Sentinel kErrHelp{"flag: help requested"};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);
  void Int(std::string name, int64_t* target, int64_t def, std::string usage);
  void Duration(std::string name, base::Duration* target, base::Duration def, std::string usage);
  // Called with each value given for the option (repeatable options such as --app).
  void Func(std::string name, std::string usage, std::function<Result<>(std::string_view)> fn);

  Result<> Parse(const std::vector<std::string>& args);
  // The words after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the option appeared on the command line.
  bool Seen(std::string_view name) const;
  // One block per option, sorted by name: "  -name type\n    \tusage (default x)\n".
  std::string Defaults() const;
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_text;
    std::string type;  // "string", "int", "duration", "value"; empty for bool
    bool is_bool = false;
    std::function<Result<>(std::string_view)> set;
  };
  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> seen_;
  std::vector<std::string> args_;
};

}  // namespace palvero::base
