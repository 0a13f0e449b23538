/*
 * Converts between bytes and Base64 text. Encoding packs three bytes at a time into a 24-bit
 * number and emits four 6-bit indices into the alphabet. Decoding goes back through a table built
 * at compile time from the same alphabet, and checks the whole text before producing output, so
 * its final loop meets valid table entries only.
 */
#include "crypto/base64.h"

#include <array>

#include "base/exception.h"

namespace trel {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> makeDecodeTable() {
  std::array<int, 256> table{};
  // Marks bytes outside the alphabet; 0 cannot do so because it is the value of "A".
  for (int& value : table) value = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return table;
}

constexpr std::array<int, 256> kDecodeTable = makeDecodeTable();

}  // namespace

std::string base64Encode(ByteView bytes) {
  std::string out;
  // Four characters per started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t chunk = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(chunk >> 18) & 0x3F];
    out += kAlphabet[(chunk >> 12) & 0x3F];
    out += kAlphabet[(chunk >> 6) & 0x3F];
    out += kAlphabet[chunk & 0x3F];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t chunk = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(chunk >> 18) & 0x3F];
    out += kAlphabet[(chunk >> 12) & 0x3F];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t chunk = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(chunk >> 18) & 0x3F];
    out += kAlphabet[(chunk >> 12) & 0x3F];
    out += kAlphabet[(chunk >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

Bytes base64Decode(std::string_view text) {
  // The data characters end at the first "="; everything after it must be padding.
  std::size_t dataLength = text.find('=');
  if (dataLength == std::string_view::npos) dataLength = text.size();
  for (std::size_t i = 0; i < dataLength; ++i) {
    if (kDecodeTable[static_cast<unsigned char>(text[i])] < 0) {
      throw FormatException("Invalid character (at character " + std::to_string(i + 1) + ")");
    }
  }
  std::size_t padding = text.size() - dataLength;
  for (std::size_t i = dataLength; i < text.size(); ++i) {
    if (text[i] != '=')
      throw FormatException("Invalid character (at character " + std::to_string(i + 1) + ")");
  }
  // A single leftover character carries 6 bits, too few for a byte.
  if (dataLength % 4 == 1)
    throw FormatException("Invalid length (at character " + std::to_string(dataLength) + ")");
  // Padding must complete a group of four: "TQ==" has 2 + 2 characters, while "TWE==" has 3 + 2
  // and fails.
  if (padding > 0 && (padding > 2 || (dataLength + padding) % 4 != 0)) {
    throw FormatException("Invalid padding (at character " + std::to_string(dataLength + 1) + ")");
  }
  Bytes out;
  out.reserve(dataLength / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataLength; ++i) {
    accumulator =
        (accumulator << 6) | static_cast<std::uint32_t>(kDecodeTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    // For "TQ", 19 * 64 + 16 = 1232 holds 12 bits; shifting out the 4 surplus bits yields 77, "M".
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace trel
