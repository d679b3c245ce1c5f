// Helpers shared by the transport sources of this folder only.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors.hpp"

namespace rodiravo::nusp::transport_detail {

// "<sentinel text>: <detail>", wrapping the sentinel.
inline base::Error Wrapf(const base::Error& sentinel, std::string_view detail) {
  std::string text = sentinel.Text();
  text += ": ";
  text += detail;
  return base::Error::WithCauses(std::move(text), {sentinel});
}

// A schema refusal with an empty path (message level).
base::Error Invalid(std::string_view reason);
// A schema refusal about one path.
base::Error InvalidPath(std::string_view path, std::string_view reason);

// Surrounding white space removed, with Go's white-space set.
std::string_view Trim(std::string_view s);

}  // namespace rodiravo::nusp::transport_detail
