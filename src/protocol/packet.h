// The SSH binary packet protocol (RFC 4253 section 6) in its encrypt-and-MAC
// arrangement. On the wire a packet is: uint32 packet_length, byte
// padding_length, payload, random padding (all encrypted), then the MAC in
// the clear. packet_length counts the padding-length byte, the payload and
// the padding. Compression is never used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/exception.h"
#include "crypto/cipher.h"
#include "crypto/mac.h"

namespace trel {

/// A fatal fault in the incoming packet stream (corrupt length, MAC mismatch, bad padding).
TREL_DECLARE_EXCEPTION(SSHPacketException, TrelException);

/// Largest packet_length accepted from the peer.
inline constexpr std::uint32_t kMaxPacketLength = 0x40000;

namespace detail {

/// Padding bytes from the secure random generator, drawn in large blocks so
/// that each packet does not pay for a call into the generator.
class RandomPool {
 public:
  /// Fills `out` with fresh secure random bytes; no byte is handed out twice.
  void fill(std::span<std::uint8_t> out);

 private:
  static constexpr std::size_t kSize = 4096;
  std::array<std::uint8_t, kSize> pool_{};
  std::size_t used_ = kSize;
};

}  // namespace detail

/// Turns outgoing payloads into packets (the client-to-server direction).
/// Starts with the none cipher and MAC; the transport installs the
/// negotiated ones after sending NEWKEYS. The sequence number is never reset.
class SSHPacketCodec {
 public:
  SSHPacketCodec();

  /// The bytes to write for one payload. Increments the sequence number.
  Bytes encodePacket(ByteView payload);

  /// Like encodePacket, but appends the packet to `out` (lets a caller reuse
  /// one buffer or batch packets into one write).
  void encodePacketTo(ByteView payload, Bytes& out);

  /// Replaces the cipher (takes effect with the next packet). The old cipher
  /// and MAC are destroyed at once; OpenSSL wipes their keys as it frees them.
  void setCipher(std::unique_ptr<SSHCipher> cipher);
  /// Replaces the MAC (takes effect with the next packet).
  void setMac(std::unique_ptr<SSHMac> mac);
  /// The cipher in force.
  SSHCipher& cipher() { return *cipher_; }
  /// The MAC in force.
  SSHMac& mac() { return *mac_; }

  /// Sequence number of the next packet.
  std::uint32_t sequenceNumber() const { return sequenceNumber_; }

 private:
  std::unique_ptr<SSHCipher> cipher_;
  std::unique_ptr<SSHMac> mac_;
  std::uint32_t sequenceNumber_ = 0;
  detail::RandomPool random_;
};

/// Collects incoming bytes and yields one payload at a time (the
/// server-to-client direction). Starts with the none cipher and MAC; the
/// transport installs the negotiated ones right after NEWKEYS has been
/// yielded, and the next call decodes the bytes still buffered with them.
/// Any SSHPacketException is fatal: the decoder is not used again after one.
class SSHPacketDecoder {
 public:
  SSHPacketDecoder();

  /// Appends received bytes to the receive buffer.
  void addData(ByteView data);

  /// The next payload, or nothing while more bytes are needed. Call it in a
  /// loop after each addData until it yields nothing. Throws
  /// SSHPacketException for a packet_length outside 5..262144 or one that does
  /// not cover the cipher's first block (or, under CBC, is not whole blocks),
  /// for a MAC mismatch and for a padding length beyond the packet.
  std::optional<Bytes> nextPayload();

  /// Like nextPayload, but the payload is a view into the receive buffer,
  /// valid until the next call of addData or nextPayload.
  std::optional<ByteView> nextPayloadView();

  /// Replaces the cipher between packets (right after NEWKEYS); throws
  /// std::logic_error while a packet is half received.
  void setCipher(std::unique_ptr<SSHCipher> cipher);
  /// Replaces the MAC between packets, under the same rule as setCipher.
  void setMac(std::unique_ptr<SSHMac> mac);
  /// The cipher in force.
  SSHCipher& cipher() { return *cipher_; }
  /// The MAC in force.
  SSHMac& mac() { return *mac_; }

  /// Sequence number of the next packet.
  std::uint32_t sequenceNumber() const { return sequenceNumber_; }

  /// Received bytes not yet consumed by a yielded packet.
  std::size_t bufferedBytes() const { return buffer_.size() - start_; }

 private:
  void compact();
  /// Reads the length of the packet at the front (decrypting its first
  /// block once); its size without the MAC once it and its MAC are all
  /// buffered, nothing before.
  std::optional<std::size_t> completePacket();
  /// Checks the MAC of the complete packet at the front, given as its clear
  /// bytes in pieces, and consumes it.
  void acceptPacket(std::span<const ByteView> clear, std::size_t total);
  /// Decrypts the rest of the complete packet at the front in place, checks
  /// and consumes it, and returns a view of its payload.
  ByteView finishPacket(std::size_t total);

  std::unique_ptr<SSHCipher> cipher_;
  std::unique_ptr<SSHMac> mac_;
  std::uint32_t sequenceNumber_ = 0;
  // Received bytes; those before start_ are consumed. The packet at start_
  // is decrypted in place: its first block once its length is pending, the
  // rest when it is complete.
  Bytes buffer_;
  std::size_t start_ = 0;
  std::optional<std::uint32_t> pendingLength_;
};

}  // namespace trel
