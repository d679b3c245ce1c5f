// A clock for the service commands' tests.
#pragma once

#include <chrono>
#include <vector>

#include "internal/base/clock.hpp"

namespace rodiravo::cli {
namespace {

// Time moves only by the sleeps asked of it.
class StepClock : public base::Clock {
 public:
  WallTime Now() override { return WallTime{} + t; }
  SteadyTime SteadyNow() override { return SteadyTime{} + t; }
  base::Error SleepFor(const base::Context&, std::chrono::nanoseconds d) override {
    t += d;
    sleeps.push_back(d);
    return {};
  }
  std::chrono::nanoseconds t{};
  std::vector<std::chrono::nanoseconds> sleeps;
};

}  // namespace
}  // namespace rodiravo::cli
