// The editor's text rules: binary or text, line-break detection, decoding with
// a byte-order mark and malformed input, JSON laid out with its own tokens, cksum.
#include "core/editor_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ternova {
namespace {

using namespace std::string_literals;

// A NUL inside the first 4096 bytes makes the input binary at once. Otherwise the share of control
// bytes decides and must exceed 0.15: 3 of 20 is exactly 0.15 and stays text, 4 of 20 is 0.2 and
// does not. Tab, line feed, VT, FF, CR, DEL and bytes from 0x80 up are not counted; escape is.
TEST(EditorTextTest, LooksBinary) {
  struct Case {
    const char* what;
    trel::Bytes bytes;
    bool binary;
  };
  // Index 4999 lies past the 4096-byte sample, index 4095 is its last byte, so the two strings
  // stand on either side of the limit.
  std::string zeroLate(5000, 'a');
  zeroLate[4999] = '\0';
  std::string zeroEarly(5000, 'a');
  zeroEarly[4095] = '\0';
  // Over the whole input 1000 of 5096 bytes, about 0.196, would be too many; the expected false
  // holds only because the sample ends before the first of them.
  std::string manyControlsLate(4096, 'a');
  manyControlsLate += std::string(1000, '\x01');
  // The s suffix keeps a literal's full length, so "abc\0def"s has seven bytes, NUL included.
  // Joining "\x01\x02"s and "abcdefgh" at run time keeps the hex escape from swallowing the
  // letters a to f.
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"two of ten", trel::toBytes("\x01\x02"s + "abcdefgh"), true},
      {"three of twenty (exactly 0.15)", trel::toBytes("\x01\x02\x03"s + std::string(17, 'x')), false},
      {"four of twenty", trel::toBytes("\x01\x02\x03\x1F"s + std::string(16, 'x')), true},
      {"a NUL at once", trel::toBytes("abc\0def"s), true},
      {"a NUL at byte 4096", trel::toBytes(zeroEarly), true},
      {"a NUL at byte 5000", trel::toBytes(zeroLate), false},
      {"controls beyond the sample", trel::toBytes(manyControlsLate), false},
      {"tab, line feed, VT, FF, CR, DEL", trel::toBytes("\t\n\v\f\r\x7F"), false},
      {"high bytes", trel::toBytes("\xFF\xFE\x80\x81"), false},
      {"escape bytes", trel::toBytes("\x1B\x1B\x1B"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(looksBinary(c.bytes), c.binary) << c.what;
}

// CRLF needs enough of the line feeds to follow a carriage return: one in two will do, one in
// three will not. CR is the answer only when there is no line feed at all, and text without breaks
// counts as LF.
TEST(EditorTextTest, DetectLineBreak) {
  struct Case {
    std::string text;
    LineBreakKind kind;
  };
  const std::vector<Case> cases = {
      {"", LineBreakKind::lf},
      {"no breaks", LineBreakKind::lf},
      {"a\nb\n", LineBreakKind::lf},
      {"a\r\nb\nc\n", LineBreakKind::lf},   // 1 pair of 3 line feeds
      {"a\r\nb\n", LineBreakKind::crlf},    // 1 of 2
      {"a\r\nb\r\n", LineBreakKind::crlf},  // all
      {"a\rb\rc", LineBreakKind::cr},       // carriage returns only
      {"\r", LineBreakKind::cr},
      {"a\rb\nc", LineBreakKind::lf},  // one line feed wins over bare carriage returns
      {"\n\r", LineBreakKind::lf},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the breaks, so a failure shows \r and \n instead of breaking the
    // message.
    EXPECT_EQ(detectLineBreak(c.text), c.kind) << testing::PrintToString(c.text);
  }
}

TEST(EditorTextTest, LineBreakLabelsAndTexts) {
  EXPECT_EQ(lineBreakLabel(LineBreakKind::crlf), "CRLF");
  EXPECT_EQ(lineBreakLabel(LineBreakKind::cr), "CR");
  EXPECT_EQ(lineBreakLabel(LineBreakKind::lf), "LF");
  EXPECT_EQ(lineBreakText(LineBreakKind::crlf), "\r\n");
  EXPECT_EQ(lineBreakText(LineBreakKind::cr), "\r");
  EXPECT_EQ(lineBreakText(LineBreakKind::lf), "\n");
}

// Only a mark at the very start is taken off and reported; later the same three bytes are ordinary
// text. Malformed input becomes U+FFFD and is counted as it is replaced, so a U+FFFD already in
// the file adds nothing. The cut-off pair E2 82 gives one replacement, not two.
TEST(EditorTextTest, DecodeEditorText) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
    bool bom;
    std::size_t replacements;
  };
  // The split literals end the hex escape before "b", which is itself a hex digit: "\xFFb" would
  // be read as a single escape.
  const std::vector<Case> cases = {
      {"empty", "", "", false, 0},
      {"plain", "h\xC3\xA9llo", "h\xC3\xA9llo", false, 0},
      {"a byte-order mark", "\xEF\xBB\xBFx", "x", true, 0},
      {"only a byte-order mark", "\xEF\xBB\xBF", "", true, 0},
      {"a mark later is text", "x\xEF\xBB\xBF", "x\xEF\xBB\xBF", false, 0},
      {"U+FFFD of its own is no replacement", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD", false, 0},
      {"a stray byte",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       false, 1},
      {"a stray byte beside a real U+FFFD", "\xEF\xBF\xBD\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD", false, 1},
      {"an unfinished character at the end", "a\xE2\x82", "a\xEF\xBF\xBD", false, 1},
      {"latin-1", "caf\xE9 cr\xE8me", "caf\xEF\xBF\xBD cr\xEF\xBF\xBDme", false, 2},
  };
  for (const Case& c : cases) {
    DecodedText decoded = decodeEditorText(trel::asBytes(c.bytes));
    EXPECT_EQ(decoded.text, c.text) << c.what;
    EXPECT_EQ(decoded.hasBom, c.bom) << c.what;
    EXPECT_EQ(decoded.replacements, c.replacements) << c.what;
    EXPECT_EQ(decoded.lossy(), c.replacements != 0) << c.what;
  }
}

TEST(EditorTextTest, CharactersTheTextWidgetSplitsLinesAtAreHeld) {
  // U+2029, U+FDD0 and U+FDD1, and the stand-ins U+FDEC, U+FDED and U+FDEE.
  const std::string ps = "\xE2\x80\xA9", fdd0 = "\xEF\xB7\x90", fdd1 = "\xEF\xB7\x91";
  const std::string psIn = "\xEF\xB7\xAC", fdd0In = "\xEF\xB7\xAD", fdd1In = "\xEF\xB7\xAE";
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"paragraph separator", "a" + ps + "b", "a" + psIn + "b"},
      {"U+FDD0", "a" + fdd0 + "b", "a" + fdd0In + "b"},
      {"U+FDD1", fdd1 + fdd1, fdd1In + fdd1In},
      {"around CRLF", ps + "\r\n" + fdd0 + "x\r\n" + fdd1, psIn + "\r\n" + fdd0In + "x\r\n" + fdd1In},
      {"around LF and CR", "\n" + ps + "\r" + fdd0 + "\n", "\n" + psIn + "\r" + fdd0In + "\n"},
      {"beside malformed bytes", "\xFF" + ps, "\xEF\xBF\xBD" + psIn},
      {"beside other characters of the same lead bytes", "\xE2\x80\xA8" + ps + "\xEF\xBB\xBF",
       "\xE2\x80\xA8" + psIn + "\xEF\xBB\xBF"},
  };
  for (const Case& c : cases) {
    const DecodedText decoded = decodeEditorText(trel::asBytes(c.bytes));
    EXPECT_EQ(decoded.text, c.text) << c.what;
    EXPECT_EQ(decoded.standInsRead, 0U) << c.what;
    // Back as they were, malformed input aside.
    if (decoded.replacements == 0) {
      // A replaced byte cannot be recovered from U+FFFD, which is why the row with \xFF is left
      // out of the round trip.
      EXPECT_EQ(releaseHeldCharacters(decoded.text), c.bytes) << c.what;
    }
  }
  // The single-character forms swap only the listed characters and return others unchanged. U+2028
  // is a near neighbour of U+2029 and must pass through.
  EXPECT_EQ(holdCharacter(u'\u2029'), u'\uFDEC');
  EXPECT_EQ(releaseCharacter(u'\uFDEE'), u'\uFDD1');
  EXPECT_EQ(holdCharacter(u'x'), u'x');
  EXPECT_EQ(releaseCharacter(u'\u2028'), u'\u2028');

  // A stand-in in the file itself could not be told from a held character.
  const DecodedText own = decodeEditorText(trel::asBytes("a" + psIn + fdd1In + ps));
  EXPECT_EQ(own.standInsRead, 2U);
  EXPECT_TRUE(own.lossy());
  EXPECT_EQ(own.replacements, 0U);
}

// Only the white space between tokens may change. Reading the values into doubles or a map and
// writing them back would alter 1e2, 1.50 or the 30-digit integer and drop the repeated key.
TEST(EditorTextTest, FormatJsonKeepsTokens) {
  struct Case {
    std::string input;
    bool minify;
    int indent;
    std::string output;
  };
  // Each nesting level adds one indent: with 4, the key "a" stands at 4 spaces and its elements at
  // 8. No line feed follows the last token, even if the input ended with one.
  const std::vector<Case> cases = {
      {R"({"a":[1,2]})", false, 2, "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      {R"({"a":[1,2]})", false, 4, "{\n    \"a\": [\n        1,\n        2\n    ]\n}"},
      {"{\n  \"a\" : [ 1 , 2 ]\n}\n", true, 2, R"({"a":[1,2]})"},
      // Numbers as written, long integers too; repeated keys stay.
      {R"({"n":1e2,"big":123456789012345678901234567890,"f":1.50,"z":-0})", true, 2,
       R"({"n":1e2,"big":123456789012345678901234567890,"f":1.50,"z":-0})"},
      {R"({"k":1,"k":2})", false, 2, "{\n  \"k\": 1,\n  \"k\": 2\n}"},
      // String escapes, and brackets, commas and colons inside strings.
      {R"(["\u00e9\"],:{ ", "é"])", true, 2, R"(["\u00e9\"],:{ ","é"])"},
      // Empty containers stay compact.
      {R"({"o":{},"a":[ ]})", false, 2, "{\n  \"o\": {},\n  \"a\": []\n}"},
      {"[]", false, 2, "[]"},
      {" 42 ", false, 2, "42"},
      {"[true,false,null]", false, 1, "[\n true,\n false,\n null\n]"},
      {R"([[1],[[]]])", false, 2, "[\n  [\n    1\n  ],\n  [\n    []\n  ]\n]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatJson(c.input, c.minify, c.indent), c.output) << c.input;
  }
}

TEST(EditorTextTest, FormatJsonRejectsWithTheParsersMessage) {
  // Besides broken tokens these cover empty input, text after a complete value and the leading
  // zero of "01".
  const std::vector<std::string> invalid = {"{a:1}", "", "[1,]", "{\"a\":1} x", "[1 2]", "\"open", "01"};
  for (const std::string& text : invalid) {
    try {
      formatJson(text, false, 2);
      // Reached only when nothing was thrown. It records the failure without ending the test, so
      // the remaining inputs are still tried.
      ADD_FAILURE() << "accepted " << text;
    } catch (const JsonSyntaxError& error) {
      EXPECT_NE(std::string(error.what()).find("parse error"), std::string::npos) << error.what();
    }
  }
}

// The POSIX sum runs a CRC from zero over the data and then over its length, and complements the
// result. Empty input has no length bytes to add, so the answer is the complement of zero,
// 4294967295.
TEST(EditorTextTest, PosixChecksumMatchesCksum) {
  // Values printed by `cksum`.
  EXPECT_EQ(posixChecksum({}), 4294967295U);
  EXPECT_EQ(posixChecksum(trel::asBytes("123456789")), 930766865U);
  EXPECT_EQ(posixChecksum(trel::asBytes("hello\n")), 3015617425U);
}

}  // namespace
}  // namespace ternova
