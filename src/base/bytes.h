// Byte containers shared by every layer of the library.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trel {

/// An owned byte array.
using Bytes = std::vector<std::uint8_t>;

/// A read-only view of bytes owned elsewhere.
using ByteView = std::span<const std::uint8_t>;

/// Views the characters of a text as bytes (no copy).
inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// Copies a text into a byte array.
inline Bytes toBytes(std::string_view text) {
  ByteView view = asBytes(text);
  return {view.begin(), view.end()};
}

/// Copies bytes into a text, octet for octet.
inline std::string toText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

/// Appends bytes to a byte array.
inline void append(Bytes& out, ByteView more) {
  out.insert(out.end(), more.begin(), more.end());
}

/// Lower-case hexadecimal form of bytes, for messages and tests.
std::string toHex(ByteView bytes);

/// Parses hexadecimal text (white space ignored); throws std::invalid_argument on other characters.
Bytes fromHex(std::string_view hex);

}  // namespace trel
