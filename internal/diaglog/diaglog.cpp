/*
 * Turns the verbose variable into a yes or no: unset, empty or unlisted values all mean off.
 */
#include "internal/diaglog/diaglog.hpp"

#include "internal/base/env.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::diaglog {

bool Enabled() {
  std::optional<std::string> v = base::LookupEnv(kVerboseEnv);
  if (!v) return false;
  std::string s = base::ToLower(base::TrimSpace(*v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

}  // namespace rodiravo::diaglog
