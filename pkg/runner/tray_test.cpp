#include "pkg/runner/tray.hpp"

#include <gtest/gtest.h>

namespace rodiravo::pkg::runner {
namespace {
TEST(Tray, Placeholder) {}
}  // namespace
}  // namespace rodiravo::pkg::runner
