// The flag parser over arbitrary argument lists: never crash; what is left
// after parsing is a tail of the input; a parse with no error consumed only
// flags and values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/flags.hpp"

using namespace rodiravo::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  FlagSet fs("fuzz", FlagSet::OnError::Continue);
  fs.SetOutput(nullptr);
  fs.Bool("b", false, "a boolean");
  fs.String("s", "x", "a text");
  fs.Int("n", 4, "a number");
  fs.DurationFlag("d", Duration(1000), "a duration");
  Error err = fs.Parse(args);
  const auto& rest = fs.Args();
  if (rest.size() > args.size()) std::abort();
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != args[args.size() - rest.size() + i]) std::abort();
  }
  if (!err && !rest.empty()) {
    const std::string& first = rest.front();
    // Parsing stopped at a non-flag, or right after "--".
    bool afterDashes = args.size() > rest.size() && args[args.size() - rest.size() - 1] == "--";
    if (!afterDashes && first.size() >= 2 && first[0] == '-') std::abort();
  }
  (void)fs.DefaultsText();
  return 0;
}
