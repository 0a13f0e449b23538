/*
 * Renders bytes as hex rows and byte counts as short texts. A row is computed from its number
 * alone, so a view can ask for single rows while formatHexDump() strings them all together. Both
 * take their limits from the same constants, which keeps the rows identical.
 */
#include "core/hex_dump.h"

#include <algorithm>
#include <charconv>

namespace ternova {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void appendHexDumpRow(std::string& out, trel::ByteView bytes, std::size_t row) {
  const std::size_t start = row * kHexBytesPerRow;
  const std::size_t shown = hexDumpShownCount(bytes.size());
  // The last row may be short: 20 bytes give row 1 a start of 16 and a count of 4.
  const std::size_t count = start < shown ? std::min(kHexBytesPerRow, shown - start) : 0;
  const std::uint8_t* data = bytes.data() + start;

  // Eight hex digits, highest first: row 1 starts at 16 and prints 00000010.
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kDigits[(start >> shift) & 0xF]);
  out.append(2, ' ');
  for (std::size_t i = 0; i < kHexBytesPerRow; ++i) {
    if (i < count) {
      out.push_back(kDigits[data[i] >> 4]);
      out.push_back(kDigits[data[i] & 0xF]);
      out.push_back(' ');
    } else {
      // Blanks in place of missing bytes keep the "|" in the same column on a short last row.
      out.append(3, ' ');
    }
    if (i == 7) out.push_back(' ');
  }
  out.append(" |");
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = data[i];
    out.push_back(byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.');
  }
  out.push_back('|');
}

std::string formatHexDump(trel::ByteView bytes) {
  const std::size_t rows = hexDumpRowCount(bytes.size());
  std::string out;
  // One extra column per row for its line feed; the 64 leave room for the truncation line.
  out.reserve(rows * (kHexRowWidth + 1) + 64);
  for (std::size_t row = 0; row < rows; ++row) {
    appendHexDumpRow(out, bytes, row);
    out.push_back('\n');
  }
  if (bytes.size() > kHexDumpMaxBytes) {
    out.append("... (");
    out.append(std::to_string(bytes.size() - kHexDumpMaxBytes));
    out.append(" more bytes truncated)\n");
  }
  return out;
}

std::string formatSize(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  // std::to_chars ignores the process's locale: always a decimal point.
  const bool mega = n >= 1048576;
  const double value = static_cast<double>(n) / (mega ? 1048576.0 : 1024.0);
  // The largest 64-bit count needs 14 digits, a point and two decimals in MB, so the conversion
  // cannot run out of room.
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, mega ? 2 : 1);
  std::string out(text, result.ptr);
  out.append(mega ? " MB" : " KB");
  return out;
}

}  // namespace ternova
