// Command-line flags with Go's flag package rules: one or two leading dashes,
// -name=value or -name value (booleans only -name or -name=value), parsing
// stops at the first non-flag or after "--", durations as ParseDuration
// reads them, -h/-help print the flag list. Error texts and the flag list
// are Go's. A FlagSet is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/timefmt.hpp"

namespace rodiravo::base {

// The value behind a flag (Go's flag.Value). IsBoolFlag values may stand alone.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  virtual Error Set(std::string_view text) = 0;
  virtual bool IsBoolFlag() const { return false; }
  // The placeholder the flag list shows after the name ("string", "duration").
  virtual std::string TypeName() const { return "value"; }
};

// The error of -h and -help.
extern const Error& ErrHelp;

// Go's strconv.ParseBool.
Result<bool> ParseBool(std::string_view s);
// Go's strconv.ParseInt(s, 0, 64): sign, 0x/0o/0b/0 prefixes, underscores
// between digits after a prefix; errors "parse error" / "value out of range".
Result<int64_t> ParseInt(std::string_view s);

class FlagSet {
 public:
  enum class OnError { Continue, Exit };

  FlagSet(std::string name, OnError onError);

  bool* Bool(const std::string& name, bool def, std::string usage);
  std::string* String(const std::string& name, std::string def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);
  Duration* DurationFlag(const std::string& name, Duration def, std::string usage);
  // Registers a value the caller owns (it must outlive the set).
  void Var(FlagValue* value, const std::string& name, std::string usage);

  // Parses the arguments (without the program or command word). Exit: a
  // flag error prints and ends the process with status 2, help with 0.
  Error Parse(const std::vector<std::string>& args);
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }
  // True once the flag was given on the command line.
  bool Given(const std::string& name) const { return given_.count(name) != 0; }

  // Where messages and the flag list go; nullptr discards them. Default: stderr.
  void SetOutput(std::ostream* out);
  // "Usage of <name>:" and the flag list, unless a usage function is set.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void PrintDefaults() const;
  std::string DefaultsText() const;
  std::ostream& Output() const;
  const std::string& Name() const { return name_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    FlagValue* value = nullptr;
    std::string defValue;
  };
  void add(FlagValue* v, const std::string& name, std::string usage);
  Error failf(std::string text);
  void usage() const;
  // 0: no flag here, 1: parsed one, -1: error (in *err).
  int parseOne(Error* err);

  std::string name_;
  OnError onError_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::map<std::string, bool> given_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  bool discard_ = false;
  std::ostream* out_ = nullptr;
  std::function<void()> usage_;
};

}  // namespace rodiravo::base
