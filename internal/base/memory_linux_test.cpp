#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "internal/base/memory.hpp"

namespace rodiravo::base {
namespace {

// Relocated constants (RELRO in a position-independent program): dropping
// their pages would read them back unrelocated from the file.
const char* const kWords[] = {"alpha", "beta", "gamma"};
struct Shape {
  virtual ~Shape() = default;
  virtual int Sides() const = 0;
};
struct Square : Shape {
  int Sides() const override { return 4; }
};
size_t (*const kLength)(const char*) = &std::strlen;

TEST(StartupMemory, CodeAndRelocatedDataStayIntact) {
  for (int round = 0; round < 2; ++round) {
    ReleaseStartupMemory();
    EXPECT_STREQ(kWords[0], "alpha");
    EXPECT_STREQ(kWords[2], "gamma");
    std::unique_ptr<Shape> s = std::make_unique<Square>();
    EXPECT_EQ(s->Sides(), 4);
    EXPECT_EQ(kLength(kWords[1]), 4u);
    EXPECT_EQ(std::to_string(round * 1000 + 7), round ? "1007" : "7");
  }
}

}  // namespace
}  // namespace rodiravo::base
