// Text from peers made safe to show.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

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

// Valid text of one- to four-byte characters, `size` bytes or a little more.
std::string mixedText(std::size_t size) {
  static const char* const kCharacters[] = {"a",  "\x7f",   "é", "Ω",          "€",
                                            "日", "\uFFFD", "😀", "\U0010FFFF", "\x1b"};
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i)
    text += kCharacters[(i * 7 + i / 3) % std::size(kCharacters)];
  return text;
}

// Every kind of error, each malformed from its first byte on, at every
// character boundary of text long enough to span several 32-byte blocks.
TEST(Utf8Test, WellFormedLengthStopsAtEachKindOfErrorWhereverItIs) {
  const std::vector<std::pair<const char*, std::string>> errors = {
      {"continuation alone", "\x80"},
      {"continuation after a whole character", "\xbf\xbf"},
      {"overlong two-byte lead", "\xc1\xbf"},
      {"lead then ASCII", "\xc3("},
      {"three-byte lead cut short", "\xe2\x82("},
      {"overlong three-byte form", "\xe0\x9f\xbf"},
      {"surrogate", "\xed\xa0\x80"},
      {"overlong four-byte form", "\xf0\x8f\xbf\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"lead F5", "\xf5\x80\x80\x80"},
      {"byte FF", "\xff"},
      {"four-byte lead cut short by a lead", "\xf0\x9f\x98\xe2\x82\xac"},
  };
  const std::string text = mixedText(150);
  for (const auto& [name, error] : errors) {
    for (std::size_t at = 0; at <= text.size(); ++at) {
      if (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) continue;
      const std::string input = text.substr(0, at) + error + text.substr(at);
      EXPECT_EQ(wellFormedUtf8Length(asBytes(input)), at) << name << " at " << at;
      EXPECT_EQ(findInvalidUtf8(asBytes(input)), std::optional<std::size_t>(at)) << name << " at " << at;
    }
  }
  // Whole text, and text that ends inside its last character.
  for (std::size_t size = 0; size <= text.size(); ++size) {
    std::size_t whole = size;
    while (whole > 0 && whole < text.size() && (static_cast<unsigned char>(text[whole]) & 0xc0) == 0x80)
      --whole;
    EXPECT_EQ(wellFormedUtf8Length(asBytes(std::string_view(text).substr(0, size))), whole) << size;
  }
}

// The block check and the character-by-character check agree on random
// bytes, on random pieces of characters, and on text with rare errors.
TEST(Utf8Test, WellFormedLengthAgreesWithTheCheckOfOneCharacterAtATime) {
  static const char* const kPieces[] = {"a",    "é",    "€",        "😀",        "\x80",     "\xbf",
                                        "\xc0", "\xc2", "\xe0",     "\xe0\xa0", "\xed",     "\xed\xa0",
                                        "\xef", "\xf0", "\xf0\x90", "\xf4",     "\xf4\x8f", "\xf4\x90",
                                        "\xf5", "\xff", "\x90",     "\x9f",     "\xa0"};
  std::mt19937 random(7);
  for (int round = 0; round < 30000; ++round) {
    const std::size_t size = random() % 160;
    const int kind = round % 3;
    std::string input;
    while (input.size() < size) {
      if (kind == 0) {
        input += static_cast<char>(random() & 0xff);
      } else if (kind == 1 || random() % 40 == 0) {
        input += kPieces[random() % std::size(kPieces)];
      } else {
        input += kPieces[random() % 4];
      }
    }
    ASSERT_EQ(wellFormedUtf8Length(asBytes(input)), detail::wellFormedUtf8LengthScalar(asBytes(input)))
        << "round " << round;
  }
}

}  // namespace
}  // namespace trel
