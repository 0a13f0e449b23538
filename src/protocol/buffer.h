// Reader and writer of the SSH-2 wire data types (RFC 4251 section 5): byte,
// boolean, uint32, string, UTF-8 string, name-list and mpint. Messages,
// exchange hashes, key blobs, key files and signature data are built with them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/exception.h"
#include "crypto/bigint.h"

namespace trel {

/// The one error of the wire-format layer (also used by the message parser).
TREL_DECLARE_EXCEPTION(SSHBufferException, TrelException);

/// Reads SSH wire types from a byte array it does not copy; the array must
/// outlive the reader. The position only grows; a failed read leaves it unchanged.
class SSHReader {
 public:
  explicit SSHReader(ByteView bytes) : bytes_(bytes) {}

  /// One octet, 0..255.
  std::uint8_t readByte();
  /// One octet; true for any non-zero value.
  bool readBool() { return readByte() != 0; }
  /// Four octets, big-endian, unsigned.
  std::uint32_t readUint32();
  /// A copy of the next `count` bytes.
  Bytes readRawBytes(std::size_t count);
  /// A uint32 length, then that many bytes.
  Bytes readString();
  /// A string decoded as strict UTF-8; malformed text throws FormatException.
  std::string readUtf8String();
  /// A UTF-8 string split at every ","; empty pieces are kept, an empty string gives no names.
  std::vector<std::string> readNameList();
  /// A string holding a two's-complement big-endian integer (empty is 0).
  BigInt readMpint();
  /// A copy of all bytes from the position to the end; the position moves to the end.
  Bytes readRemaining();

  /// The read position.
  std::size_t position() const { return position_; }
  /// Total length of the underlying bytes.
  std::size_t length() const { return bytes_.size(); }
  /// Bytes not yet read.
  std::size_t remaining() const { return bytes_.size() - position_; }
  /// Whether any byte is left.
  bool hasRemaining() const { return position_ < bytes_.size(); }

 private:
  void checkAvailable(std::size_t count) const;

  ByteView bytes_;
  std::size_t position_ = 0;
};

/// Appends SSH wire types to a growable buffer.
class SSHWriter {
 public:
  /// Appends the low 8 bits of `value`.
  SSHWriter& writeByte(std::uint32_t value);
  /// Appends 1 for true, 0 for false.
  SSHWriter& writeBool(bool value);
  /// Appends four big-endian bytes of `value`.
  SSHWriter& writeUint32(std::uint32_t value);
  /// Appends the bytes as they are.
  SSHWriter& writeRawBytes(ByteView bytes);
  /// Appends a uint32 length, then the bytes; throws SSHBufferException above 2^32-1 bytes.
  SSHWriter& writeString(ByteView bytes);
  /// Appends a text (already UTF-8) as a string.
  SSHWriter& writeUtf8String(std::string_view text);
  /// Appends the names joined with "," as a string.
  SSHWriter& writeNameList(const std::vector<std::string>& names);
  /// Appends the mpint encoding of `value`.
  SSHWriter& writeMpint(const BigInt& value);

  /// Everything written so far.
  const Bytes& toBytes() const& { return buffer_; }
  /// Everything written so far, moved out.
  Bytes toBytes() && { return std::move(buffer_); }
  /// Number of bytes written so far.
  std::size_t size() const { return buffer_.size(); }

 private:
  Bytes buffer_;
};

}  // namespace trel
