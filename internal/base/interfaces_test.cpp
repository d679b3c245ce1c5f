/*
 * Runs ListInterfaces on the live host, so it asserts what holds on any machine: unique names,
 * positive indexes and a loopback address with its mask.
 */
#include "internal/base/interfaces.hpp"

#include <gtest/gtest.h>

#include <set>

namespace rodiravo::base {
namespace {

// Every host, and wine's, has a loopback interface carrying 127.0.0.1/8.
TEST(ListInterfacesTest, LoopbackWithItsPrefixOnce) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list) << list.error().Text();
  std::set<std::string> names;
  bool found = false;
  for (const HostInterface& n : *list) {
    // insert answers false for a name seen before, which would mean one link got two records.
    EXPECT_TRUE(names.insert(n.name).second) << "listed twice: " << n.name;
    EXPECT_GT(n.index, 0) << n.name;
    for (const InterfaceAddr& a : n.addrs) {
      EXPECT_TRUE(a.prefix.IsValid()) << n.name;
      if (a.prefix.Addr() == *netip::ParseAddr("127.0.0.1")) {
        found = true;
        EXPECT_TRUE(n.loopback) << n.name;
        EXPECT_TRUE(n.up) << n.name;
        EXPECT_TRUE(a.masked) << n.name;
        EXPECT_EQ(a.prefix.Bits(), 8) << n.name;
        EXPECT_TRUE(n.hardwareAddr.empty()) << n.name;
      }
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace rodiravo::base
