/*
 * Tests flag parsing, its error texts and the printed flag list against exact strings. Most cases
 * go through parse, which builds one fixed set of flags, runs it over the given arguments and
 * returns values, error, output and leftover arguments together. The last test builds its own sets
 * to cover a value type supplied by the caller.
 */
#include "internal/base/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace rodiravo::base {
namespace {

using namespace std::chrono_literals;

struct Parsed {
  std::string err;
  std::string out;
  bool b = false;
  bool v = false;
  std::string s;
  int64_t n = 0;
  Duration d{};
  std::vector<std::string> rest;
};

// Uses OnError::Continue, since Exit would end the test process on the first bad flag. The
// captured stream keeps messages off stderr and lets the tests compare them.
Parsed parse(std::vector<std::string> args) {
  FlagSet fs("demo", FlagSet::OnError::Continue);
  std::ostringstream out;
  fs.SetOutput(&out);
  bool* b = fs.Bool("wait-claim", false, "Wait for the claim");
  bool* v = fs.Bool("v", false, "Verbose");
  std::string* s = fs.String("config", "", "Path to configuration file");
  int64_t* n = fs.Int("c", 4, "Echo requests per target (1-20)");
  Duration* d = fs.DurationFlag("claim-poll", 10s, "How often to poll");
  Error err = fs.Parse(args);
  // The values are copied out here because the pointers die with fs on return.
  return Parsed{err ? err.Text() : "", out.str(), *b, *v, *s, *n, *d, fs.Args()};
}

TEST(FlagSetTest, ParsesWithGoRules) {
  Parsed p = parse({"-wait-claim", "--config", "a.json", "-c=7", "--claim-poll", "1m30s", "b.json", "-v"});
  EXPECT_EQ(p.err, "");
  EXPECT_TRUE(p.b);
  EXPECT_FALSE(p.v);  // after the first positional: left to the command
  EXPECT_EQ(p.s, "a.json");
  EXPECT_EQ(p.n, 7);
  EXPECT_EQ(p.d, 90s);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"b.json", "-v"}));

  // "--" ends the flags and is dropped; "-" alone is a positional.
  EXPECT_EQ(parse({"-v", "--", "-c", "2"}).rest, (std::vector<std::string>{"-c", "2"}));
  EXPECT_EQ(parse({"-", "-v"}).rest, (std::vector<std::string>{"-", "-v"}));
  // A boolean takes no separate value: "false" stays a positional.
  Parsed b = parse({"-v", "false"});
  EXPECT_TRUE(b.v);
  EXPECT_EQ(b.rest, (std::vector<std::string>{"false"}));
  EXPECT_FALSE(parse({"-v=F"}).v);
  EXPECT_EQ(parse({"-c", "0x10"}).n, 16);
  // The sign is taken first, then 0b selects base 2, and the digits 1_0 make 2, negated to -2.
  EXPECT_EQ(parse({"-c", "-0b1_0"}).n, -2);
  EXPECT_EQ(parse({"-c", "010"}).n, 8);
  // A value that looks like a flag is still the value.
  EXPECT_EQ(parse({"--config", "-v"}).s, "-v");
}

TEST(FlagSetTest, ErrorsCarryGoTextsAndTheFlagList) {
  // Sorted by name, not in the order parse registers them. Only -c and -claim-poll show a default,
  // as the others start at false or the empty string; -v alone is short enough for one line.
  const std::string list =
      "Usage of demo:\n"
      "  -c int\n    \tEcho requests per target (1-20) (default 4)\n"
      "  -claim-poll duration\n    \tHow often to poll (default 10s)\n"
      "  -config string\n    \tPath to configuration file\n"
      "  -v\tVerbose\n"
      "  -wait-claim\n    \tWait for the claim\n";
  // "1_0" fails because an underscore needs a base prefix, and 9223372036854775808 is one above
  // the largest int64_t.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-c", "x"}, "invalid value \"x\" for flag -c: parse error"},
      {{"-c", "1_0"}, "invalid value \"1_0\" for flag -c: parse error"},
      {{"-c", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -c: value out of range"},
      {{"-claim-poll", "10"}, "invalid value \"10\" for flag -claim-poll: parse error"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.err, c.err) << c.args[0];
    // The output is the message, a line break and the whole list, in the order failf writes them.
    EXPECT_EQ(p.out, c.err + "\n" + list) << c.args[0];
  }
  for (const char* h : {"-h", "--help"}) {
    Parsed p = parse({h});
    EXPECT_EQ(p.err, "flag: help requested");
    EXPECT_EQ(p.out, list);  // no error line before the list
  }
  // The lowest value has a magnitude one above the highest, so it takes ParseInt's separate
  // return.
  EXPECT_EQ(parse({"-c", "-9223372036854775808"}).n, INT64_MIN);
}

// A value of the caller's own kind that may stand alone, with a string
// default shown quoted.
class optBool : public FlagValue {
 public:
  std::string String() const override { return value ? "true" : "false"; }
  Error Set(std::string_view s) override {
    Result<bool> r = ParseBool(s);
    // Keeps ParseBool's full text, unlike the built-in boolean; the last check in this file
    // expects it inside the flag error. Returning here also leaves set and value untouched.
    if (!r) return r.error();
    set = true;
    value = *r;
    return {};
  }
  bool IsBoolFlag() const override { return true; }
  bool set = false, value = false;
};

TEST(FlagSetTest, CustomValuesAndGivenFlags) {
  FlagSet fs("connect", FlagSet::OnError::Continue);
  std::ostringstream out;
  fs.SetOutput(&out);
  optBool local;
  fs.Var(&local, "allow-local-access", "Expose LANs");
  fs.String("server", "https://x", "Server");
  ASSERT_FALSE(fs.Parse({"--allow-local-access"}));
  EXPECT_TRUE(local.set && local.value);
  EXPECT_TRUE(fs.Given("allow-local-access"));
  EXPECT_FALSE(fs.Given("server"));
  // local is true by now, yet no default is listed: the set recorded "false" when Var was called,
  // and that counts as zero for a boolean.
  EXPECT_EQ(fs.DefaultsText(),
            "  -allow-local-access\n    \tExpose LANs\n"
            "  -server string\n    \tServer (default \"https://x\")\n");
  optBool bad;
  FlagSet fs2("connect", FlagSet::OnError::Continue);
  // Discards the message and usage text that the failing Parse below would print.
  fs2.SetOutput(nullptr);
  fs2.Var(&bad, "allow-local-access", "x");
  EXPECT_EQ(fs2.Parse({"--allow-local-access=maybe"}).Text(),
            "invalid boolean value \"maybe\" for -allow-local-access: strconv.ParseBool: parsing \"maybe\": invalid syntax");
  EXPECT_FALSE(bad.set);
}

}  // namespace
}  // namespace rodiravo::base
