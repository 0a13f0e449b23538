/*
 * Checks bytes against strict UTF-8 in one forward pass and stops at the first bad sequence;
 * decoding runs that check first and passes the octets on unchanged.
 */
#include "protocol/utf8.h"

#include "protocol/exception.h"

namespace trel {

std::optional<std::size_t> findInvalidUtf8(ByteView bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xbf;  // range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      length = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      length = 3;
      if (b == 0xe0) low = 0xa0;   // overlong
      if (b == 0xed) high = 0x9f;  // surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      length = 4;
      if (b == 0xf0) low = 0x90;   // overlong
      if (b == 0xf4) high = 0x8f;  // above U+10FFFF
    } else {
      return i;
    }
    // A sequence cut off by the end is reported at its lead byte: E2 82 alone gives offset 0, as
    // three bytes are needed. This test also keeps the reads below in bounds.
    if (n - i < length) return i;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if ((bytes[i + k] & 0xc0) != 0x80) return i;
    }
    i += length;
  }
  return std::nullopt;
}

std::string decodeUtf8(ByteView bytes) {
  if (auto bad = findInvalidUtf8(bytes)) {
    throw FormatException("Invalid UTF-8 byte sequence at offset " + std::to_string(*bad));
  }
  return toText(bytes);
}

}  // namespace trel
