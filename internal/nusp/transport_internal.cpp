/*
 * Gives the transport code its two refusals, with and without a path, by copying the given views
 * into NewValidationError, and passes trimming to the base library.
 */
#include "internal/nusp/transport_internal.hpp"

#include "internal/base/strings.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp::transport_detail {

base::Error Invalid(std::string_view reason) { return NewValidationError("", std::string(reason)); }

base::Error InvalidPath(std::string_view path, std::string_view reason) {
  return NewValidationError(std::string(path), std::string(reason));
}

std::string_view Trim(std::string_view s) { return base::TrimSpace(s); }

}  // namespace rodiravo::nusp::transport_detail
