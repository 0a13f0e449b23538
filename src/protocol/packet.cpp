#include "protocol/packet.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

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

PacketBuffer::PacketBuffer(PacketBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PacketBuffer& PacketBuffer::operator=(PacketBuffer&& other) noexcept {
  data_ = std::move(other.data_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

std::span<std::uint8_t> PacketBuffer::prepare(std::size_t count) {
  if (count > capacity_ - size_) {
    const std::size_t capacity = std::max(size_ + count, 2 * capacity_);
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  return std::span(data_.get() + size_, count);
}

void PacketBuffer::append(ByteView bytes) {
  if (bytes.empty()) return;
  std::span<std::uint8_t> room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

void PacketBuffer::dropFront(std::size_t count) {
  count = std::min(count, size_);
  if (count != size_) std::memmove(data_.get(), data_.get() + count, size_ - count);
  size_ -= count;
}

void PacketBuffer::release() {
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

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

SSHPacketCodec::Layout SSHPacketCodec::layout(std::size_t payloadSize) const {
  const std::size_t block = alignment(*cipher_);
  std::size_t padding = block - (payloadSize + 5) % block;
  if (padding < 4) padding += block;
  const std::size_t packetLength = payloadSize + padding + 1;
  if (packetLength > std::numeric_limits<std::uint32_t>::max() - 4) {
    throw std::length_error("SSH payload too large: " + std::to_string(payloadSize) + " bytes");
  }
  return {block, padding, packetLength + 4, mac_->digestLength()};
}

void SSHPacketCodec::encodePacketTo(ByteView payload, Bytes& out) {
  const Layout l = layout(payload.size());
  const std::size_t offset = out.size();
  out.resize(offset + l.total + l.digest);
  encodeAt(l, {}, payload, out.data() + offset);
}

void SSHPacketCodec::encodePacketTo(ByteView head, ByteView body, PacketBuffer& out) {
  const Layout l = layout(head.size() + body.size());
  std::span<std::uint8_t> room = out.prepare(l.total + l.digest);
  encodeAt(l, head, body, room.data());
  out.commit(room.size());
}

void SSHPacketCodec::encodeAt(const Layout& l, ByteView head, ByteView body, std::uint8_t* packet) {
  // The whole blocks lying inside the body (from the first block boundary
  // after the header and `head` to the last one within the payload) are
  // encrypted straight from the caller's bytes; only the blocks around them
  // are built in place. The MAC runs over the clear header, payload and
  // padding as pieces.
  const std::size_t payloadSize = head.size() + body.size();
  const std::size_t packetLength = l.total - 4;
  const std::size_t middleStart = (5 + head.size() + l.block - 1) / l.block * l.block;
  const std::size_t middleEnd = std::max(middleStart, (5 + payloadSize) / l.block * l.block);
  const std::size_t middle = middleEnd - middleStart;
  packet[0] = static_cast<std::uint8_t>(packetLength >> 24);
  packet[1] = static_cast<std::uint8_t>(packetLength >> 16);
  packet[2] = static_cast<std::uint8_t>(packetLength >> 8);
  packet[3] = static_cast<std::uint8_t>(packetLength);
  packet[4] = static_cast<std::uint8_t>(l.padding);
  if (!head.empty()) std::memcpy(packet + 5, head.data(), head.size());
  std::uint8_t* bodyAt = packet + 5 + head.size();
  if (middle == 0) {
    if (!body.empty()) std::memcpy(bodyAt, body.data(), body.size());
  } else {
    const std::size_t before = middleStart - 5 - head.size();
    const std::size_t after = middleEnd - 5 - head.size();
    std::memcpy(bodyAt, body.data(), before);
    std::memcpy(packet + middleEnd, body.data() + after, body.size() - after);
  }
  const std::span<std::uint8_t> paddingBytes(packet + 5 + payloadSize, l.padding);
  random_.fill(paddingBytes);

  const ByteView pieces[4] = {ByteView(packet, 5), head, body, paddingBytes};
  mac_->computeTo(sequenceNumber_, pieces, std::span(packet + l.total, l.digest));
  if (middle == 0) {
    cipher_->encryptTo(ByteView(packet, l.total), std::span(packet, l.total));
  } else {
    cipher_->encryptTo(ByteView(packet, middleStart), std::span(packet, middleStart));
    cipher_->encryptTo(body.subspan(middleStart - 5 - head.size(), middle),
                       std::span(packet + middleStart, middle));
    cipher_->encryptTo(ByteView(packet + middleEnd, l.total - middleEnd),
                       std::span(packet + middleEnd, l.total - middleEnd));
  }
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
    if (buffer_.capacity() > kShrinkCapacity) buffer_.release();
    start_ = 0;
  } else if (start_ >= kCompactThreshold && start_ >= buffer_.size() - start_) {
    buffer_.dropFront(start_);
    start_ = 0;
  }
}

void SSHPacketDecoder::addData(ByteView data) {
  compact();
  buffer_.append(data);
}

std::span<std::uint8_t> SSHPacketDecoder::prepareData(std::size_t count) {
  compact();
  return buffer_.prepare(count);
}

std::optional<Bytes> SSHPacketDecoder::nextPayload() {
  const std::optional<std::size_t> total = completePacket();
  if (!total) return std::nullopt;
  // The whole blocks lying inside the payload (after the first block, which
  // is already clear in the buffer) are decrypted straight into the returned
  // bytes; the rest of the packet is decrypted in place and its payload part
  // copied. A padding length beyond the packet leaves the payload undefined,
  // so that case goes the in-place way, which reports it after the MAC check.
  const std::size_t block = alignment(*cipher_);
  const std::uint8_t* packet = buffer_.data() + start_;
  const std::uint32_t packetLength = *pendingLength_;
  const std::uint32_t padding = packet[4];
  const std::size_t payloadEnd = padding + 1 <= packetLength ? 5 + packetLength - padding - 1 : 0;
  const std::size_t middleEnd = payloadEnd / block * block;
  if (middleEnd <= block) {
    const ByteView view = finishPacket(*total);
    return Bytes(view.begin(), view.end());
  }
  const std::size_t middle = middleEnd - block;
  Bytes payload;
  payload.reserve(payloadEnd - 5);
  payload.insert(payload.end(), packet + 5, packet + block);
  payload.resize(block - 5 + middle);
  cipher_->decryptTo(ByteView(packet + block, middle), std::span(payload.data() + block - 5, middle));
  std::uint8_t* tail = buffer_.data() + start_ + middleEnd;
  cipher_->decryptTo(ByteView(tail, *total - middleEnd), std::span(tail, *total - middleEnd));
  payload.insert(payload.end(), tail, tail + (payloadEnd - middleEnd));
  const ByteView pieces[3] = {ByteView(packet, 5), payload, ByteView(tail + payloadEnd - middleEnd, padding)};
  acceptPacket(pieces, *total);
  return payload;
}

std::optional<std::size_t> SSHPacketDecoder::completePacket() {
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

  const std::size_t total = static_cast<std::size_t>(*pendingLength_) + 4;
  if (available < total + digest) return std::nullopt;
  return total;
}

void SSHPacketDecoder::acceptPacket(std::span<const ByteView> clear, std::size_t total) {
  const std::uint8_t* mac = buffer_.data() + start_ + total;
  if (!mac_->verify(sequenceNumber_, clear, ByteView(mac, mac_->digestLength()))) {
    throw SSHPacketException("MAC verification failed for sequence number " +
                             std::to_string(sequenceNumber_));
  }
  ++sequenceNumber_;  // wraps modulo 2^32
  pendingLength_.reset();
  start_ += total + mac_->digestLength();
}

ByteView SSHPacketDecoder::finishPacket(std::size_t total) {
  const std::size_t block = alignment(*cipher_);
  std::uint8_t* packet = buffer_.data() + start_;
  const std::uint32_t packetLength = *pendingLength_;
  std::span<std::uint8_t> rest(packet + block, total - block);
  cipher_->decryptTo(rest, rest);
  const ByteView whole(packet, total);
  acceptPacket(std::span(&whole, 1), total);

  const std::uint32_t padding = packet[4];
  if (padding + 1 > packetLength) {
    throw SSHPacketException("Invalid padding length: " + std::to_string(padding) +
                             " in packet length: " + std::to_string(packetLength));
  }
  return ByteView(packet + 5, packetLength - padding - 1);
}

std::optional<ByteView> SSHPacketDecoder::nextPayloadView() {
  const std::optional<std::size_t> total = completePacket();
  if (!total) return std::nullopt;
  return finishPacket(*total);
}

}  // namespace trel
