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

/// A growable byte buffer whose new space is not zero-filled: packets are
/// encrypted into it and socket reads land in it directly, so each byte is
/// written once. Grows by doubling; moving it keeps its storage.
class PacketBuffer {
 public:
  PacketBuffer() = default;
  PacketBuffer(PacketBuffer&& other) noexcept;
  PacketBuffer& operator=(PacketBuffer&& other) noexcept;
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  ByteView view() const { return ByteView(data_.get(), size_); }

  /// `count` writable bytes after the end (their content is undefined),
  /// valid until the next call that changes the buffer; `commit` takes them in.
  std::span<std::uint8_t> prepare(std::size_t count);
  /// Adds the first `count` bytes of the last `prepare` to the end.
  void commit(std::size_t count) { size_ += count; }
  /// Appends a copy of `bytes`.
  void append(ByteView bytes);
  /// Drops the first `count` bytes, moving the rest to the front.
  void dropFront(std::size_t count);
  /// Empties the buffer; `release` also gives its memory back.
  void clear() { size_ = 0; }
  void release();

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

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
  /// Appends the packet whose payload is `head` followed by `body` to `out`
  /// (a channel data header and the caller's bytes, with no copy in between).
  void encodePacketTo(ByteView head, ByteView body, PacketBuffer& out);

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
  /// Sizes of one packet: the block it aligns to, its padding, its bytes
  /// before the MAC, and the MAC's.
  struct Layout {
    std::size_t block;
    std::size_t padding;
    std::size_t total;
    std::size_t digest;
  };
  Layout layout(std::size_t payloadSize) const;
  /// Builds, MACs and encrypts the packet at `packet` (room for total + digest bytes).
  void encodeAt(const Layout& layout, ByteView head, ByteView body, std::uint8_t* packet);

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
  /// Room for up to `count` bytes at the end of the receive buffer, to read
  /// into directly; valid until the next call of any other member.
  /// `commitData` takes in the bytes read there.
  std::span<std::uint8_t> prepareData(std::size_t count);
  void commitData(std::size_t count) { buffer_.commit(count); }

  /// The next payload, or nothing while more bytes are needed. Call it in a
  /// loop after each addData or commitData until it yields nothing. Throws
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
  PacketBuffer buffer_;
  std::size_t start_ = 0;
  std::optional<std::uint32_t> pendingLength_;
};

}  // namespace trel
