/*
 * Checks the exact text of the hex dump and of the short size labels. One helper builds inputs of
 * counting bytes, the other cuts a dump into rows and insists that it ends with a line feed. The
 * tests then compare rows as whole text or by the header's column widths. A row covers 16 bytes,
 * and after 4096 rows a closing line tells how many bytes were left out.
 */
#include "core/hex_dump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace ternova {
namespace {

// The cast wraps at 256, so longer runs repeat. run(20, 0x41) gives the letters A to T.
trel::Bytes run(std::size_t count, std::uint8_t first = 0) {
  trel::Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// Text after the last line feed is not returned but fails the check below. Empty text gives no
// lines and passes.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "the dump ends with a line feed";
  return out;
}

TEST(HexDump, TwentyLettersGiveAFullAndAShortRow) {
  const std::string dump = formatHexDump(run(20, 0x41));
  // The hex part is 50 characters wide: 16 cells of three and one more space after each group of
  // eight. Four bytes fill 11, which leaves 39 spaces.
  EXPECT_EQ(dump,
            "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
            "00000010  51 52 53 54" +
                std::string(39, ' ') + "|QRST|\n");
  EXPECT_EQ(lines(dump).front().size(), kHexRowWidth);
}

TEST(HexDump, EmptyInputGivesNothing) {
  EXPECT_EQ(formatHexDump({}), "");
  EXPECT_EQ(hexDumpRowCount(0), 0u);
}

// Whatever the row's length, its "|" stands in the same column.
TEST(HexDump, ShortRowsKeepTheCharacterColumn) {
  // 7, 8 and 9 lie around the extra space between the groups, 15 and 16 around a full row.
  for (std::size_t count : {1u, 7u, 8u, 9u, 15u, 16u}) {
    SCOPED_TRACE(count);
    const trel::Bytes bytes = run(count, 0x61);
    const std::string row = lines(formatHexDump(bytes)).at(0);
    EXPECT_EQ(row.find('|'), kHexOffsetWidth + kHexBytesWidth);
    EXPECT_EQ(row.substr(kHexOffsetWidth + kHexBytesWidth), "|" + trel::toText(bytes) + "|");
  }
}

TEST(HexDump, OnlyPrintableAsciiShowsItself) {
  struct Case {
    std::uint8_t byte;
    char shown;
  };
  const Case cases[] = {{0x00, '.'}, {0x09, '.'}, {0x0A, '.'}, {0x1F, '.'}, {0x20, ' '}, {0x41, 'A'},
                        {0x7E, '~'}, {0x7F, '.'}, {0x80, '.'}, {0xC3, '.'}, {0xFF, '.'}};
  for (const Case& c : cases) {
    const trel::Bytes bytes{c.byte};
    const std::string row = lines(formatHexDump(bytes)).at(0);
    SCOPED_TRACE(static_cast<int>(c.byte));
    // A one-byte row ends in three characters, the byte's own between two bars.
    EXPECT_EQ(row.substr(row.size() - 3), std::string("|") + c.shown + "|");
    EXPECT_EQ(row.substr(kHexOffsetWidth, 2), trel::toHex(bytes));
  }
}

TEST(HexDump, AtMost65536BytesAreDumped) {
  struct Case {
    std::size_t length;
    std::size_t rows;
    const char* lastLine;
  };
  const Case cases[] = {
      {65535, 4096, nullptr},
      {65536, 4096, nullptr},
      {65537, 4096, "... (1 more bytes truncated)"},
      {100000, 4096, "... (34464 more bytes truncated)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const trel::Bytes bytes(c.length, 0xAB);
    const std::vector<std::string> all = lines(formatHexDump(bytes));
    EXPECT_EQ(hexDumpRowCount(c.length), c.rows);
    // A truncated dump has one line more than its rows. The assertion stops the test before a
    // wrong size is indexed.
    ASSERT_EQ(all.size(), c.rows + (c.lastLine ? 1 : 0));
    // Row 4096 starts at 4095 * 16 = 65520, or 0xfff0; 65535 bytes still need it, with 15 bytes in
    // it.
    EXPECT_EQ(all[c.rows - 1].substr(0, 8), "0000fff0");
    if (c.lastLine != nullptr) {
      EXPECT_EQ(all.back(), c.lastLine);
    }
  }
}

TEST(HexDump, OffsetsAreLowerCaseAndPadded) {
  const std::vector<std::string> all = lines(formatHexDump(trel::Bytes(0xB0, 0)));
  EXPECT_EQ(all.at(0).substr(0, 10), "00000000  ");
  EXPECT_EQ(all.at(10).substr(0, 10), "000000a0  ");
}

TEST(FormatSize, UnitsSwitchAtKibiAndMebi) {
  struct Case {
    std::uint64_t n;
    const char* text;
  };
  // The unit is chosen before rounding, so 1048575 shows as 1024.0 KB. MB is the largest unit, and
  // the ull factor keeps 5 GiB from overflowing 32 bits.
  const Case cases[] = {
      {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {65536, "64.0 KB"},     {1048575, "1024.0 KB"},
      {1048576, "1.00 MB"}, {26214400, "25.00 MB"}, {5u * 1073741824ull, "5120.00 MB"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatSize(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace ternova
