#include "protocol/packet.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "crypto/random.h"

namespace trel {
namespace {

/// Block size the packet layout is aligned to: the cipher's, but at least 8.
std::size_t alignment(const SSHCipher& cipher) {
  return std::max<std::size_t>(cipher.blockSize(), 8);
}

std::uint32_t readBigEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

[[noreturn]] void corruptLength(std::uint32_t packetLength) {
  throw SSHPacketException("Corrupt SSH packet length: " + std::to_string(packetLength));
}

// Consumed bytes at the front of the receive buffer are dropped once there
// are at least this many and they outnumber the unconsumed ones, so the
// memmove is amortised over the packets consumed since the last one.
constexpr std::size_t kCompactThreshold = 64 * 1024;
// An emptied receive buffer bigger than this gives its memory back.
constexpr std::size_t kShrinkCapacity = 4 * 1024 * 1024;

}  // namespace

namespace detail {

void RandomPool::fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    if (used_ == kSize) {
      secureRandomFill(pool_);
      used_ = 0;
    }
    std::size_t take = std::min(out.size(), kSize - used_);
    std::memcpy(out.data(), pool_.data() + used_, take);
    // Handed-out bytes are not kept around.
    std::memset(pool_.data() + used_, 0, take);
    used_ += take;
    out = out.subspan(take);
  }
}

}  // namespace detail

SSHPacketCodec::SSHPacketCodec()
    : cipher_(std::make_unique<NoneCipher>()), mac_(std::make_unique<NoneMac>()) {}

void SSHPacketCodec::setCipher(std::unique_ptr<SSHCipher> cipher) {
  if (!cipher) throw std::invalid_argument("cipher must not be null");
  cipher_ = std::move(cipher);
}

void SSHPacketCodec::setMac(std::unique_ptr<SSHMac> mac) {
  if (!mac) throw std::invalid_argument("mac must not be null");
  mac_ = std::move(mac);
}

Bytes SSHPacketCodec::encodePacket(ByteView payload) {
  Bytes out;
  encodePacketTo(payload, out);
  return out;
}

void SSHPacketCodec::encodePacketTo(ByteView payload, Bytes& out) {
  const std::size_t block = alignment(*cipher_);
  std::size_t padding = block - (payload.size() + 5) % block;
  if (padding < 4) padding += block;
  const std::size_t packetLength = payload.size() + padding + 1;
  if (packetLength > std::numeric_limits<std::uint32_t>::max() - 4) {
    throw std::length_error("SSH payload too large: " + std::to_string(payload.size()) + " bytes");
  }
  const std::size_t total = packetLength + 4;
  const std::size_t digest = mac_->digestLength();

  // Build the clear packet in place at the end of `out`, copying the payload
  // once and without zero-filling the space it takes first.
  const std::size_t offset = out.size();
  out.reserve(offset + total + digest);
  const std::uint8_t header[5] = {
      static_cast<std::uint8_t>(packetLength >> 24), static_cast<std::uint8_t>(packetLength >> 16),
      static_cast<std::uint8_t>(packetLength >> 8), static_cast<std::uint8_t>(packetLength),
      static_cast<std::uint8_t>(padding)};
  out.insert(out.end(), header, header + sizeof header);
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(offset + total + digest);
  std::span<std::uint8_t> packet(out.data() + offset, total);
  random_.fill(packet.subspan(5 + payload.size(), padding));

  mac_->computeTo(sequenceNumber_, packet, std::span(out.data() + offset + total, digest));
  cipher_->encryptTo(packet, packet);
  ++sequenceNumber_;  // wraps modulo 2^32
}

SSHPacketDecoder::SSHPacketDecoder()
    : cipher_(std::make_unique<NoneCipher>()), mac_(std::make_unique<NoneMac>()) {}

void SSHPacketDecoder::setCipher(std::unique_ptr<SSHCipher> cipher) {
  if (!cipher) throw std::invalid_argument("cipher must not be null");
  if (pendingLength_) throw std::logic_error("Keys cannot change in the middle of a packet");
  cipher_ = std::move(cipher);
}

void SSHPacketDecoder::setMac(std::unique_ptr<SSHMac> mac) {
  if (!mac) throw std::invalid_argument("mac must not be null");
  if (pendingLength_) throw std::logic_error("Keys cannot change in the middle of a packet");
  mac_ = std::move(mac);
}

void SSHPacketDecoder::compact() {
  if (start_ == 0) return;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    if (buffer_.capacity() > kShrinkCapacity) buffer_.shrink_to_fit();
    start_ = 0;
  } else if (start_ >= kCompactThreshold && start_ >= buffer_.size() - start_) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

void SSHPacketDecoder::addData(ByteView data) {
  compact();
  buffer_.insert(buffer_.end(), data.begin(), data.end());
}

std::optional<Bytes> SSHPacketDecoder::nextPayload() {
  std::optional<ByteView> view = nextPayloadView();
  if (!view) return std::nullopt;
  return Bytes(view->begin(), view->end());
}

std::optional<ByteView> SSHPacketDecoder::nextPayloadView() {
  const std::size_t block = alignment(*cipher_);
  const std::size_t digest = mac_->digestLength();
  const std::size_t available = buffer_.size() - start_;
  std::uint8_t* packet = buffer_.data() + start_;

  if (!pendingLength_) {
    if (available < block) return std::nullopt;
    // The first block is decrypted in place exactly once; it stays decrypted
    // in the buffer while the rest of the packet arrives.
    std::span<std::uint8_t> first(packet, block);
    cipher_->decryptTo(first, first);
    const std::uint32_t packetLength = readBigEndian32(packet);
    if (packetLength < 5 || packetLength > kMaxPacketLength) corruptLength(packetLength);
    // A packet must cover the block already decrypted, and a CBC packet must
    // be whole blocks; anything else cannot be a real packet.
    const std::size_t total = static_cast<std::size_t>(packetLength) + 4;
    if (total < block || (cipher_->requiresWholeBlocks() && total % block != 0)) corruptLength(packetLength);
    pendingLength_ = packetLength;
  }

  const std::uint32_t packetLength = *pendingLength_;
  const std::size_t total = static_cast<std::size_t>(packetLength) + 4;
  if (available < total + digest) return std::nullopt;

  std::span<std::uint8_t> rest(packet + block, total - block);
  cipher_->decryptTo(rest, rest);
  if (!mac_->verify(sequenceNumber_, ByteView(packet, total), ByteView(packet + total, digest))) {
    throw SSHPacketException("MAC verification failed for sequence number " +
                             std::to_string(sequenceNumber_));
  }
  ++sequenceNumber_;  // wraps modulo 2^32
  pendingLength_.reset();
  start_ += total + digest;

  const std::uint32_t padding = packet[4];
  if (padding + 1 > packetLength) {
    throw SSHPacketException("Invalid padding length: " + std::to_string(padding) +
                             " in packet length: " + std::to_string(packetLength));
  }
  return ByteView(packet + 5, packetLength - padding - 1);
}

}  // namespace trel
