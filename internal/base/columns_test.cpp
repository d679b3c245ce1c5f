#include "internal/base/columns.hpp"

#include <gtest/gtest.h>

namespace rodiravo::base {
namespace {

TEST(ColumnWriterTest, AlignsBlocksInCodePoints) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Offer exit node:\toff\nUsing exit node:\tnone\n", "Offer exit node:  off\nUsing exit node:  none\n"},
      // Widths count code points: the em dash is one.
      {"\tID\tNAME\n*\t1a\t—\n \t22\tHome net\n", "   ID  NAME\n*  1a  —\n   22  Home net\n"},
      // A line without a tab ends the block; the next block is measured anew.
      {"a:\t1\nlonger:\t2\n\nb:\t3\n", "a:       1\nlonger:  2\n\nb:  3\n"},
      // A column that a line in between lacks is measured per run of lines.
      {"x\ty\tz\nxx\tyyyy\n1\t22\t3\n", "x   y  z\nxx  yyyy\n1   22  3\n"},
      {"k:\tv", "k:  v"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ColumnWriter w;
    w.Write(c.in);
    EXPECT_EQ(w.Flush(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace rodiravo::base
