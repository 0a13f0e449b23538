// Text from peers made safe to show.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace trel {
namespace {

TEST(Utf8Test, SafePeerTextReplacesControlsAndCapsLength) {
  EXPECT_EQ(safePeerText("plain text é"), "plain text é");
  EXPECT_EQ(safePeerText("red \x1b[31m\r\nbell\x07\x7f"), "red \uFFFD[31m\uFFFD\uFFFDbell\uFFFD\uFFFD");
  EXPECT_EQ(safePeerText("\xc2\x9b"
                         "2J"),
            "\uFFFD2J");                                          // C1 CSI
  EXPECT_EQ(safePeerText("a\u202Eb\u2066c"), "a\uFFFDb\uFFFDc");  // bidi overrides
  EXPECT_EQ(safePeerText("bad \xff"), "bad \uFFFD");
  const std::string exactly200(200, 'x');
  EXPECT_EQ(safePeerText(exactly200), exactly200);
  std::string longText;
  for (int i = 0; i < 300; ++i) longText += "ä";
  std::string expected;
  for (int i = 0; i < 199; ++i) expected += "ä";
  expected += "\u2026";
  EXPECT_EQ(safePeerText(longText), expected);
}

}  // namespace
}  // namespace trel
