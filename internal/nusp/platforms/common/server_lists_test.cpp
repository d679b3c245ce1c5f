/*
 * Pins the results of the list, index and replace functions on short literal inputs, mostly edge
 * cases: blanks, repeats, indexes outside 1 to 5 and slots past the end.
 */
#include "internal/nusp/platforms/common/server_lists.hpp"

#include <gtest/gtest.h>

namespace rodiravo::nusp::platforms {
namespace {

using list = std::vector<std::string>;

TEST(ServerLists, ValueListsIndexAndReplace) {
  EXPECT_EQ(valueStringList(String(" a, b,a,,")), (list{"a", "b"}));
  EXPECT_EQ(valueStringList(String(" a, b,,a ,c ")), (list{"a", "b", "c"}));
  EXPECT_EQ(valueStringList(List({String("x"), String(" y ")})), (list{"x", "y"}));
  // A list's elements are not split again.
  EXPECT_EQ(valueStringList(List({String("x"), String(" "), String("x"), String("y,z")})), (list{"x", "y,z"}));

  EXPECT_EQ(ntpServerIndex("Device.Time.NTPServer5"), std::make_pair(5, true));
  for (const char* bad : {"Device.Time.NTPServer6", "Device.Time.NTPServer10", "Device.Time.NTPServer0"}) {
    EXPECT_FALSE(ntpServerIndex(bad).second) << bad;
  }

  EXPECT_EQ(replaceNTPServerAt({"A"}, 2, "B"), (list{"A", "B"}));
  EXPECT_EQ(replaceNTPServerAt({"A"}, 1, ""), (list{}));
  EXPECT_EQ(replaceNTPServerAt({"A"}, 3, " C "), (list{"A", "C"}));
  const list ab = {"a", "b"};
  // Slot 3 stays empty and is dropped, so "c" ends up third although slot 4 was asked for.
  EXPECT_EQ(replaceNTPServerAt(ab, 4, "c"), (list{"a", "b", "c"}));
  EXPECT_EQ(replaceNTPServerAt(ab, 1, ""), (list{"b"}));
  // The trimmed text repeats slot 1; the earlier copy stays and the list shrinks to one entry.
  EXPECT_EQ(replaceNTPServerAt(ab, 2, " a "), (list{"a"}));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
