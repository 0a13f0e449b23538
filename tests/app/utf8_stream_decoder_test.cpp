/*
 * Checks a decoder that receives UTF-8 in chunks and has to give the same text wherever the chunks
 * are cut. A table pairs raw input with the expected output, and decodeInPieces() feeds each input
 * whole and then cut at one and two places. The remaining tests cover what the table does not
 * show: appending to existing text, bytes held back between calls, and strict mode, which throws
 * where the default mode inserts U+FFFD.
 */
#include "core/utf8_stream_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/exception.h"
#include "support/expect_throws.h"

namespace ternova {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Cuts are offsets from the start of the input in ascending order, not lengths: {1, 3} on five
// bytes gives chunks of 1, 2 and 2 bytes. An offset equal to the one before gives an empty chunk.
// finish() has to come last, as it turns a character still unfinished into U+FFFD, so x followed
// by E2 82 yields x and one such mark.
std::string decodeInPieces(const std::string& input, const std::vector<std::size_t>& cuts,
                           Utf8StreamDecoder::Mode mode = Utf8StreamDecoder::Mode::kReplaceMalformed) {
  Utf8StreamDecoder decoder(mode);
  std::string out;
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    out += decoder.decode(trel::asBytes(std::string_view(input).substr(start, cut - start)));
    start = cut;
  }
  out += decoder.decode(trel::asBytes(std::string_view(input).substr(start)));
  out += decoder.finish();
  return out;
}

struct Case {
  std::string input;
  std::string output;
};

// Each maximal invalid subsequence becomes one U+FFFD.
const std::vector<Case> kCases = {
    {"plain ascii", "plain ascii"},
    {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"a\x80z", "a" + R + "z"},
    {"\xFF\xFE", R + R},
    {"\xC0\xAF", R + R},                  // overlong lead bytes are never valid
    {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
    {"\xED\xA0\x80", R + R + R},          // encoded surrogate
    {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
    {"\xF0\x9F\x98"
     "A",
     R + "A"},  // truncated, then a new character
    {"\xE2\x82"
     "\xE2\x82\xAC",
     R + "\xE2\x82\xAC"},
    {"x\xE2\x82", "x" + R},  // unfinished at the end of the stream
    {"\xF5\x80", R + R},
    // The bounds of each form, between ASCII.
    {"a\xC2\x80\xDF\xBF"
     "b\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
     "c\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     "a\xC2\x80\xDF\xBF"
     "b\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
     "c\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"\xC2\xC0", R + R},  // a lead byte where a continuation belongs
    {"ok\xE0\x9F\x80ok", "ok" + R + R + R + "ok"},
    // ASCII runs around eight bytes, next to multibyte and malformed bytes.
    {"abcdefg\xC3\xA9"
     "abcdefgh\xE2\x82\xAC",
     "abcdefg\xC3\xA9"
     "abcdefgh\xE2\x82\xAC"},
    {"abcdefgh\x80"
     "abcdefghi\xF0\x9F\x98\x80j",
     "abcdefgh" + R +
         "abcdefghi\xF0\x9F\x98\x80"
         "j"},
    {"0123456789abcdef\xC3(0123456\xED\xA0\x80", "0123456789abcdef" + R + "(0123456" + R + R + R},
    // A character or a malformed byte at each place within eight bytes.
    {"a\xC3\xA9"
     "bc\xC3\xA9"
     "def\x80"
     "ghij\xE2\x82\xAC"
     "klmno\xFF"
     "pqrstu\xC3\xA9"
     "vwxyz01\xF0\x9F\x98\x80",
     "a\xC3\xA9"
     "bc\xC3\xA9"
     "def" +
         R +
         "ghij\xE2\x82\xAC"
         "klmno" +
         R +
         "pqrstu\xC3\xA9"
         "vwxyz01\xF0\x9F\x98\x80"},
};

TEST(Utf8StreamDecoderTest, DecodesTheSameWhateverTheChunking) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(decodeInPieces(c.input, {}), c.output);
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      EXPECT_EQ(decodeInPieces(c.input, {cut}), c.output) << "cut at " << cut;
      // Starting at cut also covers an empty middle chunk; four bytes of input give 5 + 4 + 3 + 2
      // + 1 = 15 pairs.
      for (std::size_t cut2 = cut; cut2 <= c.input.size(); ++cut2) {
        EXPECT_EQ(decodeInPieces(c.input, {cut, cut2}), c.output) << "cuts at " << cut << ", " << cut2;
      }
    }
  }
}

TEST(Utf8StreamDecoderTest, AppendsToWhatTheTextHeld) {
  Utf8StreamDecoder decoder;
  std::string out = "held ";
  // The eight ASCII bytes come out at once, but E2 82 is the start of a three-byte character and
  // is held back, so out does not show it yet.
  decoder.decode(trel::asBytes("abcdefgh\xE2\x82"), out);
  EXPECT_EQ(out, "held abcdefgh");
  // AC completes the euro sign; the 80 after it has no lead byte and becomes U+FFFD.
  decoder.decode(trel::asBytes("\xAC\x80"), out);
  EXPECT_EQ(out, "held abcdefgh\xE2\x82\xAC" + R);
}

TEST(Utf8StreamDecoderTest, ChunkEndingInsideACharacterWaitsForTheRest) {
  for (auto mode : {Utf8StreamDecoder::Mode::kReplaceMalformed, Utf8StreamDecoder::Mode::kStrict}) {
    Utf8StreamDecoder decoder(mode);
    EXPECT_EQ(decoder.decode(trel::asBytes("ok \xE2\x82")), "ok ");
    EXPECT_TRUE(decoder.hasPartialCharacter());
    EXPECT_EQ(decoder.decode(trel::asBytes("\xAC!")), "\xE2\x82\xAC!");
    EXPECT_FALSE(decoder.hasPartialCharacter());
    EXPECT_EQ(decoder.finish(), "");
  }
}

TEST(Utf8StreamDecoderTest, StrictModeReportsMalformedInputAsFormatException) {
  {
    Utf8StreamDecoder decoder(Utf8StreamDecoder::Mode::kStrict);
    // C3 asks for a continuation byte and the parenthesis is none, so waiting for more input could
    // not help and decode() itself throws.
    EXPECT_THROW(decoder.decode(trel::asBytes("ab\xC3(")), trel::FormatException);
  }
  {
    Utf8StreamDecoder decoder(Utf8StreamDecoder::Mode::kStrict);
    // Four bytes have been fed: ab comes out and F0 9F waits. The offset 4 in the message below is
    // thus the end of the input, not the place where the character began, which is 2.
    EXPECT_EQ(decoder.decode(trel::asBytes("ab\xF0\x9F")), "ab");
    trel::testing::expectThrowsWithMessage<trel::FormatException>(
        [&] { return decoder.finish(); }, "FormatException: Unfinished UTF-8 octet sequence (at offset 4)");
  }
  {
    Utf8StreamDecoder decoder(Utf8StreamDecoder::Mode::kStrict);
    EXPECT_THROW(decoder.decode(trel::asBytes("\xED\xA0\x80")), trel::FormatException);
  }
}

}  // namespace
}  // namespace ternova
