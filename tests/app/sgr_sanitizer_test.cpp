#include "core/sgr_sanitizer.h"
#include "base/exception.h"
#include "core/terminal_text_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ternova {
namespace {

const std::string E = "\x1b";
const std::string CSI = "\x1b[";

struct Row {
  std::string input;
  std::string output;  // what the terminal receives
};

// Every rewrite the terminal relies on, each with text around it so that the
// splice point is checked too.
const std::vector<Row> kRows = {
    {CSI + "m", CSI + "m"},
    {CSI + "0m", CSI + "0m"},
    {CSI + "1;31m", CSI + "1;31m"},
    {CSI + "38;5;196m", CSI + "38;5;196m"},
    {CSI + "48;2;10;20;30m", CSI + "48;2;10;20;30m"},
    {CSI + "38;5;158m", CSI + "38;5;158m"},
    {CSI + "38;2;1;59;0m", CSI + "38;2;1;59;0m"},
    // A colour's index or components of 58 or 59 are values, not underline colours.
    {CSI + "38;5;58m", CSI + "38;5;58m"},
    {CSI + "1;48;2;58;59;58;38;5;59m", CSI + "1;48;2;58;59;58;38;5;59m"},
    {CSI + "38;2;59m", CSI + "38;2;59m"},
    {CSI + "38;5;59;58m", CSI + "38;5;59m"},
    {CSI + "48;58m", CSI + "48m"},
    {CSI + "2J", CSI + "2J"},
    {CSI + "4:3H", CSI + "4:3H"},
    {CSI + "?4m", ""},
    {CSI + ">4;2m", ""},
    {CSI + "=1m", ""},
    {CSI + "<1m", ""},
    {CSI + "1 m", ""},
    {CSI + "4:3m", CSI + "4m"},
    {CSI + "4:0m", CSI + "24m"},
    {CSI + "4:00m", CSI + "24m"},
    {CSI + "4:m", CSI + "4m"},
    {CSI + "4:1:2m", CSI + "4m"},
    {CSI + "38:5:196m", CSI + "38;5;196m"},
    {CSI + "48:5:17:9m", CSI + "48;5;17m"},
    {CSI + "38:2:255:0:0m", CSI + "38;2;255;0;0m"},
    {CSI + "38:2::255:0:0m", CSI + "38;2;255;0;0m"},
    {CSI + "48:2:1:10:20:30m", CSI + "48;2;10;20;30m"},
    {CSI + "38:2:255:0m", ""},
    {CSI + "38:2:255::0m", ""},
    {CSI + "38:5m", ""},
    {CSI + "38:9:1m", ""},
    {CSI + "1;38:5:208;4:3m", CSI + "1;38;5;208;4m"},
    {CSI + "58:2::255:0:0m", ""},
    {CSI + "58;5;196m", ""},
    {CSI + "1;58;2;255;0;0;4m", CSI + "1;4m"},
    {CSI + "58m", ""},
    {CSI + "59m", ""},
    {CSI + "1;59m", CSI + "1m"},
    {CSI + "58;5m", ""},
    {CSI + "1;58;2;9m", CSI + "1m"},
    {CSI + "21:2m", ""},
    {CSI + "38;5;1;59m", CSI + "38;5;1m"},
    {CSI + "48;9;59m", CSI + "48;9m"},
    // Only whole parameters 58 and 59 are underline colours.
    {CSI + "580;158;590;5800m", CSI + "580;158;590;5800m"},
    {CSI + "158;59m", CSI + "158m"},
    {CSI + "058m", CSI + "058m"},
    // Several sequences, only some rewritten.
    {CSI + "1m" + "a" + CSI + "4:3m" + "b" + CSI + "2K" + CSI + "59m" + "c",
     CSI + "1m" + "a" + CSI + "4m" + "b" + CSI + "2K" + "c"},
    // Not CSI: an operating-system command passes, scanning resumes after its ESC.
    {E + "]0;title\a" + CSI + "4:3m", E + "]0;title\a" + CSI + "4m"},
    // A control character abandons the sequence; an ESC there starts a new one.
    {CSI + "1\n31m", CSI + "1\n31m"},
    {CSI + "1" + CSI + "4:3m", CSI + "1" + CSI + "4m"},
    {"plain text, no escapes", "plain text, no escapes"},
    // Parameters of sixteen characters and more, and 58 or 59 inside longer items.
    {CSI + "48;2;255;255;255m", CSI + "48;2;255;255;255m"},
    {CSI + "38;2;158;59;200m", CSI + "38;2;158;59;200m"},
    {CSI + "1;2;3;4;5;6;7;8;58m", CSI + "1;2;3;4;5;6;7;8m"},
    {CSI + "0;1580;2590m" + CSI + "1;58;4m", CSI + "0;1580;2590m" + CSI + "1;4m"},
    {"caf\xC3\xA9 " + CSI + "38:5:2m\xE2\x86\x94", "caf\xC3\xA9 " + CSI + "38;5;2m\xE2\x86\x94"},
};

std::string runChunks(const std::vector<std::string>& chunks) {
  SgrSanitizer sanitizer;
  std::string out;
  for (const auto& chunk : chunks) out += sanitizer.process(chunk);
  out += sanitizer.flush();
  return out;
}

TEST(SgrSanitizerTest, RewritesEveryRowWholeAndSplitAtEveryPosition) {
  for (const auto& row : kRows) {
    std::string input = "<" + row.input + ">";
    std::string expected = "<" + row.output + ">";
    SCOPED_TRACE(testing::PrintToString(input));
    SgrSanitizer whole;
    EXPECT_EQ(whole.process(input), expected);
    EXPECT_EQ(whole.flush(), "");
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      // Decoded text never splits a character; skip cuts inside one.
      if (cut < input.size() && (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80) continue;
      EXPECT_EQ(runChunks({input.substr(0, cut), input.substr(cut)}), expected) << "cut at " << cut;
      for (std::size_t cut2 = cut; cut2 <= input.size(); ++cut2) {
        if (cut2 < input.size() && (static_cast<unsigned char>(input[cut2]) & 0xC0) == 0x80) continue;
        ASSERT_EQ(runChunks({input.substr(0, cut), input.substr(cut, cut2 - cut), input.substr(cut2)}),
                  expected)
            << "cuts at " << cut << " and " << cut2;
      }
    }
  }
}

// The same rows inside longer text, at every offset from a sixteen-byte
// boundary, so that the check of sixteen parameter bytes at once sees each.
TEST(SgrSanitizerTest, RewritesEveryRowInsideLongerTextAtEveryOffset) {
  const std::string after(24, 'a');
  for (const auto& row : kRows) {
    for (std::size_t lead = 0; lead <= 16; ++lead) {
      const std::string before(lead, 'b');
      SCOPED_TRACE(testing::PrintToString(row.input) + " after " + std::to_string(lead) + " bytes");
      SgrSanitizer sanitizer;
      std::string out = sanitizer.process(before + row.input + after);
      out += sanitizer.flush();
      EXPECT_EQ(out, before + row.output + after);
    }
  }
}

TEST(SgrSanitizerTest, HoldsALoneTrailingEscapeUntilTheNextChunk) {
  SgrSanitizer sanitizer;
  EXPECT_EQ(sanitizer.process("abc" + E), "abc");
  EXPECT_EQ(sanitizer.pending(), E);
  EXPECT_EQ(sanitizer.process("[4:3mx"), CSI + "4mx");
  EXPECT_EQ(sanitizer.pending(), "");
}

TEST(SgrSanitizerTest, SequenceSplitAcrossChunksIsEmittedWithTheSecond) {
  SgrSanitizer sanitizer;
  EXPECT_EQ(sanitizer.process(CSI + "38:5"), "");
  EXPECT_EQ(sanitizer.process(":196m"), CSI + "38;5;196m");
}

TEST(SgrSanitizerTest, HoldLimitCountsUtf16UnitsFromTheEscape) {
  {
    SgrSanitizer sanitizer;
    std::string longRun = CSI + std::string(200, '1');
    EXPECT_EQ(sanitizer.process(longRun), longRun);
    EXPECT_EQ(sanitizer.pending(), "");
  }
  {
    SgrSanitizer sanitizer;
    std::string shortRun = "x" + CSI + std::string(100, '1');
    EXPECT_EQ(sanitizer.process(shortRun), "x");
    EXPECT_EQ(sanitizer.pending(), CSI + std::string(100, '1'));
    // Growing past the limit lets everything through at once.
    std::string more(40, '2');
    EXPECT_EQ(sanitizer.process(more), CSI + std::string(100, '1') + more);
  }
  // Characters 0x7F and above belong to the sequence; each é is one unit, each
  // emoji two. ESC [ plus 126 units is 128: held; one more unit passes it.
  std::string e = "\xC3\xA9";
  std::string emoji = "\xF0\x9F\x98\x80";
  std::string exactly128 = CSI + emoji;
  for (int i = 0; i < 124; ++i) exactly128 += e;
  {
    SgrSanitizer sanitizer;
    EXPECT_EQ(sanitizer.process(exactly128), "");
    EXPECT_EQ(sanitizer.flush(), exactly128);
  }
  {
    SgrSanitizer sanitizer;
    EXPECT_EQ(sanitizer.process(exactly128 + e), exactly128 + e);
  }
}

TEST(SgrSanitizerTest, FlushGivesTheHeldTailUnchangedOnce) {
  SgrSanitizer sanitizer;
  EXPECT_EQ(sanitizer.process("a" + CSI + "4:"), "a");
  EXPECT_EQ(sanitizer.flush(), CSI + "4:");
  EXPECT_EQ(sanitizer.flush(), "");
}

TEST(SgrSanitizerTest, TransformerEmitsNonEmptyPiecesTailAtCloseAndPassesErrors) {
  std::vector<std::string> seen;
  int errors = 0;
  auto stage = SgrSanitizer::transformer([&](std::string piece) { seen.push_back(std::move(piece)); },
                                         [&](std::exception_ptr) { ++errors; });
  stage.add("a" + CSI + "58");
  stage.add(";5");
  stage.addError(std::make_exception_ptr(std::runtime_error("boom")));
  stage.add(";196m" + CSI + "38:");
  stage.close();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", CSI + "38:"}));
  EXPECT_EQ(errors, 1);
}

TEST(TerminalTextFilterTest, DecodesAndSanitizesWhateverTheChunking) {
  // A UTF-8 character and an SGR sequence, both split at every byte.
  const std::string input = "\xE2\x86\x94 " + CSI + "38:5:196mred\xF0\x9F\x98\x80" + CSI + "0m\xC3";
  const std::string expected =
      "\xE2\x86\x94 " + CSI + "38;5;196mred\xF0\x9F\x98\x80" + CSI + "0m\xEF\xBF\xBD";
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    TerminalTextFilter filter;
    std::string out = filter.push(trel::asBytes(std::string_view(input).substr(0, cut)));
    out += filter.push(trel::asBytes(std::string_view(input).substr(cut)));
    out += filter.finish();
    EXPECT_EQ(out, expected) << "cut at " << cut;
  }
  // Pieces appended to one text, as a batch of chunks is written: the same text
  // after what the buffer held, whatever the chunking.
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= input.size(); ++cut2) {
      TerminalTextFilter filter;
      std::string out = "before";
      filter.push(trel::asBytes(std::string_view(input).substr(0, cut)), out);
      filter.push(trel::asBytes(std::string_view(input).substr(cut, cut2 - cut)), out);
      filter.push(trel::asBytes(std::string_view(input).substr(cut2)), out);
      out += filter.finish();
      ASSERT_EQ(out, "before" + expected) << "cuts at " << cut << " and " << cut2;
    }
  }
  TerminalTextFilter strict(Utf8StreamDecoder::Mode::kStrict);
  EXPECT_EQ(strict.push(trel::asBytes("ok " + CSI + "4:")), "ok ");
  EXPECT_EQ(strict.finish(), CSI + "4:");
  TerminalTextFilter unfinished(Utf8StreamDecoder::Mode::kStrict);
  EXPECT_EQ(unfinished.push(trel::asBytes("x\xC3")), "x");
  EXPECT_THROW(unfinished.finish(), trel::FormatException);
}

TEST(TerminalTextFilterTest, MalformedChunkInStrictModeLeavesTheTextAndHeldTailAsTheyWere) {
  TerminalTextFilter filter(Utf8StreamDecoder::Mode::kStrict);
  std::string out = "kept";
  filter.push(trel::asBytes("a" + CSI + "38:5"), out);
  EXPECT_EQ(out, "kepta");
  EXPECT_THROW(filter.push(trel::asBytes(":196m\xFF"), out), trel::FormatException);
  EXPECT_EQ(out, "kepta");
  filter.push(trel::asBytes(":196mb"), out);
  EXPECT_EQ(out, "kepta" + CSI + "38;5;196mb");
}

}  // namespace
}  // namespace ternova
