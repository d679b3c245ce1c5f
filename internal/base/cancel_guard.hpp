// CancelOnExit: calls a context's CancelFunc when the scope ends, on every
// way out (early returns and failed test assertions included).
#pragma once

#include <utility>

#include "internal/base/context.hpp"

namespace rodiravo::base {

class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFunc f) : f_(std::move(f)) {}
  ~CancelOnExit() { f_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace rodiravo::base
