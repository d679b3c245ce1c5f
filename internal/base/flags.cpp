/*
 * Registers named flags, parses a command line against them and prints the flag list. The typed
 * methods (Bool, String, Int, DurationFlag) each create a value object, enter it through add, and
 * hand back a pointer into it. Parse then calls parseOne in a loop; it eats arguments from the
 * front of args_ and passes text to the value's Set. What is left in args_ when the loop stops is
 * the positional rest. Flags must be registered before Parse, and the returned pointers hold their
 * default until then.
 */
#include "internal/base/flags.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>

#include "internal/base/format.hpp"

namespace rodiravo::base {

const Error& ErrHelp = Error::Sentinel("flag: help requested");

namespace {

// These two short texts end up in the messages parseOne builds, after the flag's name and the
// value given.
const Error& errParse = Error::Sentinel("parse error");
const Error& errRange = Error::Sentinel("value out of range");

class boolValue : public FlagValue {
 public:
  explicit boolValue(bool def) : v(def) {}
  std::string String() const override { return v ? "true" : "false"; }
  Error Set(std::string_view s) override {
    Result<bool> r = ParseBool(s);
    // ParseBool's own error is longer and quotes the input; it is replaced so that -v=yes ends in
    // plain "parse error".
    if (!r) return errParse;
    v = *r;
    return {};
  }
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }
  bool v;
};

class stringValue : public FlagValue {
 public:
  explicit stringValue(std::string def) : v(std::move(def)) {}
  std::string String() const override { return v; }
  Error Set(std::string_view s) override {
    v = std::string(s);
    return {};
  }
  std::string TypeName() const override { return "string"; }
  std::string v;
};

class intValue : public FlagValue {
 public:
  explicit intValue(int64_t def) : v(def) {}
  std::string String() const override { return std::to_string(v); }
  Error Set(std::string_view s) override {
    Result<int64_t> r = ParseInt(s);
    // Passed on as it is, because ParseInt already tells errParse from errRange.
    if (!r) return r.error();
    v = *r;
    return {};
  }
  std::string TypeName() const override { return "int"; }
  int64_t v;
};

class durationValue : public FlagValue {
 public:
  explicit durationValue(Duration def) : v(def) {}
  std::string String() const override { return FormatDuration(v); }
  Error Set(std::string_view s) override {
    Result<Duration> r = ParseDuration(s);
    if (!r) return errParse;
    v = *r;
    return {};
  }
  std::string TypeName() const override { return "duration"; }
  Duration v;
};

// The zero value's text per kind, as Go's isZeroValue compares it.
std::string zeroText(const FlagValue* v) {
  // The texts must match what each String() prints for zero, since DefaultsText compares the two
  // as strings to decide whether to show a default.
  if (dynamic_cast<const boolValue*>(v)) return "false";
  if (dynamic_cast<const stringValue*>(v)) return "";
  if (dynamic_cast<const intValue*>(v)) return "0";
  if (dynamic_cast<const durationValue*>(v)) return "0s";
  // Values of the caller: Go builds a fresh zero value; ours print "false"
  // or "" when zero.
  return v->IsBoolFlag() ? "false" : "";
}

int digitVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Above the largest base in use, so the d >= base test in ParseInt rejects the character.
  return 99;
}

// Go's underscoreOK: underscores only between digits, and only with a base prefix.
bool underscoreOK(std::string_view s) {
  // saw holds the kind of the last character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. An underscore needs '0' before it and a digit
  // after it.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      // The prefix counts as a digit, so 0x_1 passes while 0x1__0 and 0x1_ fail.
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// Matches whole spellings without folding case: "True" is accepted, "tRUE" and the empty string
// are errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Unexpected(Errorf("strconv.ParseBool: parsing %q: invalid syntax", s));
}

Result<int64_t> ParseInt(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return Unexpected(errParse);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return Unexpected(errParse);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" takes the last branch: base 8 with no digits left, which gives 0. "0x" without
  // digits is too short for the hex branch, lands there too and fails on the x.
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16, s.remove_prefix(2), prefixed = true;
    } else {
      base = 8, s.remove_prefix(1), prefixed = true;
    }
  }
  uint64_t n = 0;
  // The negative side reaches one further: 2^63 is allowed after a minus sign, 2^63 - 1 otherwise.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool underscores = false;
  bool range = false;
  for (char c : s) {
    if (c == '_' && prefixed) {
      underscores = true;
      continue;
    }
    int d = digitVal(c);
    if (d >= base) return Unexpected(errParse);
    // After an overflow the loop goes on checking digits, so a malformed number reports errParse
    // even when it is also too long.
    if (range) continue;
    // Tests n * base + d > limit without computing it, as the product could wrap. For
    // 9223372036854775808, n is 922337203685477580 at the last digit and (limit - 8) / 10 is
    // 922337203685477579, so it is out of range; with a minus sign the limit is one higher, the
    // quotient equals n, and it fits.
    if (n > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      range = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Takes the untouched input, because the prefix decides whether a to f are digits and whether a
  // leading underscore may stand.
  if (underscores && !underscoreOK(s0)) return Unexpected(errParse);
  if (range) return Unexpected(errRange);
  // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  if (neg) return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

FlagSet::FlagSet(std::string name, OnError onError) : name_(std::move(name)), onError_(onError) {}

void FlagSet::add(FlagValue* v, const std::string& name, std::string usage) {
  if (flags_.count(name)) {
    // A programming fault, as Go panics on it.
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  // The default's text is taken now, so the flag list still shows it after Parse has changed the
  // value.
  flags_[name] = Flag{name, std::move(usage), v, v->String()};
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto v = std::make_unique<boolValue>(def);
  // Points into the heap object, which stays put when the unique_ptr moves into owned_ and when
  // that vector grows. It is valid as long as the FlagSet lives.
  bool* p = &v->v;
  add(v.get(), name, std::move(usage));
  owned_.push_back(std::move(v));
  return p;
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  auto v = std::make_unique<stringValue>(std::move(def));
  std::string* p = &v->v;
  add(v.get(), name, std::move(usage));
  owned_.push_back(std::move(v));
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  auto v = std::make_unique<intValue>(def);
  int64_t* p = &v->v;
  add(v.get(), name, std::move(usage));
  owned_.push_back(std::move(v));
  return p;
}

Duration* FlagSet::DurationFlag(const std::string& name, Duration def, std::string usage) {
  auto v = std::make_unique<durationValue>(def);
  Duration* p = &v->v;
  add(v.get(), name, std::move(usage));
  owned_.push_back(std::move(v));
  return p;
}

void FlagSet::Var(FlagValue* value, const std::string& name, std::string usage) {
  // Not added to owned_, so the set never deletes the caller's value.
  add(value, name, std::move(usage));
}

void FlagSet::SetOutput(std::ostream* out) {
  out_ = out;
  // Tells an explicit nullptr, which discards, from never having been called, which leaves out_
  // null but means stderr.
  discard_ = out == nullptr;
}

std::ostream& FlagSet::Output() const {
  // A stream without a buffer is in a failed state from the start, so writes to it do nothing.
  static std::ostream null(nullptr);
  if (discard_) return null;
  return out_ ? *out_ : std::cerr;
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  // The map keeps flags sorted by name, whatever the order of registration.
  for (const auto& [name, f] : flags_) {
    std::string b = "  -" + name;
    // A name in back quotes in the usage is the value's placeholder.
    std::string usage = f.usage;
    std::string ph = f.value->IsBoolFlag() ? std::string() : f.value->TypeName();
    if (size_t a = usage.find('`'); a != std::string::npos) {
      if (size_t z = usage.find('`', a + 1); z != std::string::npos) {
        // A usage of "Read `file` first" gives the placeholder "file" and the text "Read file
        // first".
        ph = usage.substr(a + 1, z - a - 1);
        usage = usage.substr(0, a) + ph + usage.substr(z + 1);
      }
    }
    if (!ph.empty()) b += " " + ph;
    // "  -v" is exactly four characters and keeps its usage on the same line; a longer name or a
    // placeholder moves it to the next.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        b += "\n    \t";
      } else {
        b += c;
      }
    }
    if (f.defValue != zeroText(f.value)) {
      if (dynamic_cast<const stringValue*>(f.value)) {
        b += " (default " + Quote(f.defValue) + ")";
      } else {
        b += " (default " + f.defValue + ")";
      }
    }
    out += b + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const { Output() << DefaultsText(); }

void FlagSet::usage() const {
  if (usage_) {
    usage_();
    return;
  }
  Output() << (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

Error FlagSet::failf(std::string text) {
  // The message goes out before the usage text and is then returned, so a caller that prints the
  // error too shows it twice.
  Output() << text << "\n";
  usage();
  return Error::New(std::move(text));
}

int FlagSet::parseOne(Error* err) {
  if (args_.empty()) return 0;
  const std::string s = args_.front();
  // An empty argument, a lone "-" and a plain word end the flags and stay in args_; a bare "--"
  // below also ends them but is removed.
  if (s.size() < 2 || s[0] != '-') return 0;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {
      args_.erase(args_.begin());
      return 0;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = failf("bad flag syntax: " + s);
    return -1;
  }
  // Removed before the lookup, so that args_.front() is the possible value further down.
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // Starts at 1 because a leading '=' was refused above. The first '=' splits: "config=a=b"
  // becomes config with the value "a=b".
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] == '=') {
      value = name.substr(i + 1);
      hasValue = true;
      name.resize(i);
      break;
    }
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      usage();
      *err = ErrHelp;
      return -1;
    }
    *err = failf("flag provided but not defined: -" + name);
    return -1;
  }
  FlagValue* fv = it->second.value;
  if (fv->IsBoolFlag()) {
    if (hasValue) {
      if (Error e = fv->Set(value)) {
        *err = failf(Sprintf("invalid boolean value %q for -%s: %v", value, name, e));
        return -1;
      }
    } else if (Error e = fv->Set("true")) {
      *err = failf(Sprintf("invalid boolean flag %s: %v", name, e));
      return -1;
    }
  } else {
    // "-config=" already has a value, the empty one, and so does not swallow the next argument.
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) {
      *err = failf("flag needs an argument: -" + name);
      return -1;
    }
    if (Error e = fv->Set(value)) {
      *err = failf(Sprintf("invalid value %q for flag -%s: %v", value, name, e));
      return -1;
    }
  }
  // Reached after Set succeeded, so a rejected value does not count as given.
  given_[name] = true;
  return 1;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    Error err;
    int r = parseOne(&err);
    if (r > 0) continue;
    if (r == 0) break;
    if (onError_ == OnError::Continue) return err;
    // _exit leaves without flushing stdio or iostream buffers, so pending output is pushed out
    // first.
    std::fflush(stdout);
    std::cerr.flush();
    std::cout.flush();
    ::_exit(Is(err, ErrHelp) ? 0 : 2);
  }
  return {};
}

}  // namespace rodiravo::base
