// The hex dump of a binary file: offset, bytes and printable characters, 16
// bytes a row. The editor's hex view shows the same rows, and "Copy All" of a
// binary file puts the text form on the clipboard. Also the byte counts the
// editor shows ("1023 B", "1.0 KB", "1.00 MB").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace ternova {

/// At most this many leading bytes are dumped or shown.
inline constexpr std::size_t kHexDumpMaxBytes = 65536;
/// Bytes per row.
inline constexpr std::size_t kHexBytesPerRow = 16;
/// Columns of a full row: offset (8), two blanks, 16 bytes of three columns
/// with one extra blank after the eighth, one blank, "|", 16 characters, "|".
inline constexpr std::size_t kHexRowWidth = 78;
/// Columns of the offset and its two blanks.
inline constexpr std::size_t kHexOffsetWidth = 10;
/// Columns of the byte part and the blank that follows it; the "|" of every
/// row, short or full, starts right after.
inline constexpr std::size_t kHexBytesWidth = 50;

/// How many bytes a dump of `length` bytes shows: min(length, 65,536).
constexpr std::size_t hexDumpShownCount(std::size_t length) {
  return length < kHexDumpMaxBytes ? length : kHexDumpMaxBytes;
}

/// How many rows a dump of `length` bytes has.
constexpr std::size_t hexDumpRowCount(std::size_t length) {
  return (hexDumpShownCount(length) + kHexBytesPerRow - 1) / kHexBytesPerRow;
}

/// Appends row `row` of the dump of `bytes` (without a line feed). `row` must be
/// below hexDumpRowCount(bytes.size()).
void appendHexDumpRow(std::string& out, trel::ByteView bytes, std::size_t row);

/// Every row followed by a line feed; when `bytes` is longer than 65,536 bytes,
/// then "... (<rest> more bytes truncated)" and a line feed.
std::string formatHexDump(trel::ByteView bytes);

/// Below 1024: "<n> B"; from 1,048,576 on: MiB with two decimals and " MB";
/// between: KiB with one decimal and " KB".
std::string formatSize(std::uint64_t n);

}  // namespace ternova
