/*
 * Decodes and encodes SSH wire values over plain byte arrays. On the reading side a bounds check
 * comes before any byte is touched, and the types are layered: a string is a uint32 plus raw
 * bytes, while text, name lists and mpints are strings decoded further. The writer mirrors this
 * layering and returns itself from each write, so calls can be chained in field order.
 */
#include "protocol/buffer.h"

#include <limits>

#include "base/utf8.h"

namespace trel {

// The position never passes the end, so the subtraction cannot wrap. Comparing `count` with what
// is left, instead of adding it to the position, keeps a huge count from overflowing.
void SSHReader::checkAvailable(std::size_t count) const {
  std::size_t available = bytes_.size() - position_;
  if (count > available) {
    throw SSHBufferException("Unexpected end of buffer: requested " + std::to_string(count) +
                             " bytes, available " + std::to_string(available));
  }
}

std::uint8_t SSHReader::readByte() {
  checkAvailable(1);
  return bytes_[position_++];
}

std::uint32_t SSHReader::readUint32() {
  checkAvailable(4);
  const std::uint8_t* p = bytes_.data() + position_;
  position_ += 4;
  // Each byte is widened before its shift, since a promoted int cannot hold a high byte moved up
  // by 24 bits. Bytes 00 00 01 02 give 258.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

Bytes SSHReader::readRawBytes(std::size_t count) {
  checkAvailable(count);
  auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(position_);
  Bytes out(first, first + static_cast<std::ptrdiff_t>(count));
  position_ += count;
  return out;
}

Bytes SSHReader::readString() {
  std::size_t start = position_;
  std::uint32_t length = readUint32();
  try {
    return readRawBytes(length);
  } catch (...) {
    // The length is already consumed here; stepping back makes a short body, say length 10 with 4
    // bytes left, fail as one unit.
    position_ = start;
    throw;
  }
}

std::string SSHReader::readUtf8String() {
  return decodeUtf8(readString());
}

std::vector<std::string> SSHReader::readNameList() {
  std::string text = readUtf8String();
  std::vector<std::string> names;
  if (text.empty()) return names;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      // The piece after the last comma is kept even when empty, so "a,,b," gives "a", "", "b", "".
      names.push_back(text.substr(start));
      break;
    }
    names.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

BigInt SSHReader::readMpint() {
  return BigInt::fromTwosComplement(readString());
}

Bytes SSHReader::readRemaining() {
  return readRawBytes(remaining());
}

SSHWriter& SSHWriter::writeByte(std::uint32_t value) {
  buffer_.push_back(static_cast<std::uint8_t>(value));
  return *this;
}

SSHWriter& SSHWriter::writeBool(bool value) {
  return writeByte(value ? 1 : 0);
}

SSHWriter& SSHWriter::writeUint32(std::uint32_t value) {
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                              static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  buffer_.insert(buffer_.end(), be, be + 4);
  return *this;
}

SSHWriter& SSHWriter::writeRawBytes(ByteView bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return *this;
}

SSHWriter& SSHWriter::writeString(ByteView bytes) {
  // Checked before anything is appended, so a refused string leaves the buffer as it was.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw SSHBufferException("String too long: " + std::to_string(bytes.size()) + " bytes");
  }
  writeUint32(static_cast<std::uint32_t>(bytes.size()));
  return writeRawBytes(bytes);
}

SSHWriter& SSHWriter::writeUtf8String(std::string_view text) {
  return writeString(asBytes(text));
}

SSHWriter& SSHWriter::writeNameList(const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) joined.push_back(',');
    joined += names[i];
  }
  return writeUtf8String(joined);
}

SSHWriter& SSHWriter::writeMpint(const BigInt& value) {
  return writeString(value.toTwosComplement());
}

}  // namespace trel
