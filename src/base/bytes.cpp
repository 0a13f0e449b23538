/*
 * Converts bytes to lower-case hexadecimal text and back, refusing text that does not spell whole
 * bytes.
 */
#include "base/bytes.h"

#include <stdexcept>

namespace trel {

std::string toHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Bytes fromHex(std::string_view hex) {
  Bytes out;
  // Holds the first digit of a pair, or -1 between pairs, so white space may even split a pair: "4
  // f" gives 4 << 4 | 15 = 79. A digit still held at the end means an odd count.
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    int v = hexValue(c);
    if (v < 0) throw std::invalid_argument("invalid hex digit");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

}  // namespace trel
