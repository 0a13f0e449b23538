/*
 * Builds the byte form of session protocol messages and takes it apart again. The message encoders
 * check their fields, lay out a payload and hand it to one shared routine that puts the header in
 * front; the matching decoders get the payload alone and check its length before copying from it.
 * Received bytes take another path: they are written at size_, and frames are cut off at offset_,
 * so the bytes between the two are those still waiting. A reader alternates between adding bytes
 * and taking frames until none is complete.
 */
#include "terminal/mux_protocol.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/utf8.h"

namespace trel {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kSignatureSize = 64;
// Two bytes of id length, the key and the nonce: the payload size for an empty id.
constexpr std::size_t kChallengeFixedSize = 2 + kKeySize + kNonceSize;  // 66
constexpr std::size_t kCompactThreshold = 64 * 1024;
constexpr std::size_t kKeepCapacity = 1024 * 1024;

void writeUint32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t readUint32(const std::uint8_t* in) {
  // Each byte is widened before the shift; a plain uint8_t would be promoted to signed int, and
  // 0x80 or more shifted by 24 would reach the sign bit.
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

// Does no range check, so callers must have compared the payload length first.
Bytes copyOf(ByteView bytes, std::size_t offset, std::size_t length) {
  auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
  return Bytes(begin, begin + static_cast<std::ptrdiff_t>(length));
}

}  // namespace

Bytes MuxFrame::encode(int type, ByteView payload) {
  if (payload.size() > 0xFFFFFFFFull) throw std::invalid_argument("payload too long for one frame");
  Bytes out(kHeaderSize + payload.size());
  out[0] = static_cast<std::uint8_t>(type & 0xFF);
  writeUint32(out.data() + 1, static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
  return out;
}

// For 24 rows and 80 columns the payload is 00 18 00 50, which makes a frame of 9 bytes.
Bytes MuxFrame::encodeWinsize(int rows, int cols) {
  const std::uint8_t payload[4] = {
      static_cast<std::uint8_t>((rows >> 8) & 0xFF), static_cast<std::uint8_t>(rows & 0xFF),
      static_cast<std::uint8_t>((cols >> 8) & 0xFF), static_cast<std::uint8_t>(cols & 0xFF)};
  return encode(kWinsize, payload);
}

Bytes MuxFrame::encodeAuthChallenge(std::string_view storageId, ByteView sessionPublicKey,
                                    ByteView serverNonce) {
  if (sessionPublicKey.size() != kKeySize || serverNonce.size() != kNonceSize) {
    throw std::invalid_argument("sessionPublicKey and serverNonce must be 32 bytes");
  }
  const std::size_t m = storageId.size();
  // The length goes into two bytes, so 65,535 is the largest that survives.
  if (m >= 65536) throw std::invalid_argument("storageId too long");
  Bytes payload;
  payload.reserve(m + kChallengeFixedSize);
  payload.push_back(static_cast<std::uint8_t>(m >> 8));
  payload.push_back(static_cast<std::uint8_t>(m & 0xFF));
  append(payload, asBytes(storageId));
  append(payload, sessionPublicKey);
  append(payload, serverNonce);
  return encode(kAuthChallenge, payload);
}

MuxAuthChallenge MuxFrame::decodeAuthChallenge(ByteView payload) {
  // Must come first: it guarantees that the two length bytes read next exist.
  if (payload.size() < kChallengeFixedSize) throw FormatException("truncated authChallenge frame");
  const std::size_t m = std::size_t{payload[0]} * 256 + payload[1];
  // Exact equality keeps the copies below in range and refuses trailing bytes. With length bytes
  // 00 0A the payload must be 76 bytes: id at 2, key at 12, nonce at 44.
  if (payload.size() != m + kChallengeFixedSize) {
    throw FormatException("malformed authChallenge frame length");
  }
  MuxAuthChallenge challenge;
  challenge.storageId = decodeUtf8(payload.subspan(2, m));
  challenge.sessionPublicKey = copyOf(payload, m + 2, kKeySize);
  challenge.serverNonce = copyOf(payload, m + 2 + kKeySize, kNonceSize);
  return challenge;
}

Bytes MuxFrame::encodeAuthResponse(ByteView clientNonce, ByteView initiatorPublicKey,
                                   ByteView clientSignature) {
  if (clientNonce.size() != kNonceSize || initiatorPublicKey.size() != kKeySize ||
      clientSignature.size() != kSignatureSize) {
    throw std::invalid_argument("clientNonce (32), initiatorPublicKey (32), clientSignature (64) required");
  }
  Bytes payload;
  payload.reserve(kNonceSize + kKeySize + kSignatureSize);
  append(payload, clientNonce);
  append(payload, initiatorPublicKey);
  append(payload, clientSignature);
  return encode(kAuthResponse, payload);
}

MuxAuthResponse MuxFrame::decodeAuthResponse(ByteView payload) {
  // This one check covers all three copies, which start at 0, 32 and 64.
  if (payload.size() != kNonceSize + kKeySize + kSignatureSize) {
    throw FormatException("malformed authResponse frame length");
  }
  return MuxAuthResponse{copyOf(payload, 0, kNonceSize), copyOf(payload, kNonceSize, kKeySize),
                         copyOf(payload, kNonceSize + kKeySize, kSignatureSize)};
}

Bytes MuxFrame::encodeAuthOk(ByteView serverSignature) {
  if (serverSignature.size() != kSignatureSize)
    throw std::invalid_argument("serverSignature must be 64 bytes");
  return encode(kAuthOk, serverSignature);
}

Bytes MuxFrame::decodeAuthOk(ByteView payload) {
  if (payload.size() != kSignatureSize) throw FormatException("malformed authOk frame length");
  return Bytes(payload.begin(), payload.end());
}

Bytes MuxFrame::encodeAuthFail(std::string_view reason) {
  return encode(kAuthFail, asBytes(reason));
}

std::string MuxFrame::decodeAuthFail(ByteView payload) {
  return decodeUtf8Lossy(payload);
}

Bytes MuxFrame::encodeExit(std::int64_t code) {
  std::uint8_t payload[4];
  // Going through unsigned keeps negative codes well defined: -1 is sent as FF FF FF FF.
  writeUint32(payload, static_cast<std::uint32_t>(static_cast<std::uint64_t>(code) & 0xFFFFFFFFu));
  return encode(kExit, payload);
}

// Finds room in one of three ways: leaves the buffer alone, slides the waiting bytes to the front,
// or moves them to a larger buffer. Sliding and growing both invalidate pointers into the buffer.
void MuxFrameDecoder::reserveTail(std::size_t room) {
  if (offset_ == size_) {
    offset_ = 0;
    size_ = 0;
    // Do not hold on to the memory of one large frame.
    if (capacity_ > kKeepCapacity && room <= kKeepCapacity) {
      // A request above kKeepCapacity skips this, since it would need a large buffer again at
      // once. After the release capacity_ is 0, so the code below allocates.
      buffer_.reset();
      capacity_ = 0;
    }
  }
  const std::size_t unconsumed = size_ - offset_;
  if (capacity_ - size_ >= room) {
    // Room enough; still move the rest forward once the consumed part dominates.
    if (offset_ < kCompactThreshold || offset_ < unconsumed) return;
  }
  // Sliding needs at least as many consumed bytes as waiting ones, so the copying is paid for by
  // bytes already handed out. With capacity 128 KiB, size_ 120 KiB, offset_ 100 KiB and 16 KiB
  // wanted, only 8 KiB is free at the end; moving the waiting 20 KiB to the front leaves 108 KiB.
  if (offset_ > 0 && offset_ >= unconsumed && capacity_ - unconsumed >= room) {
    std::memmove(buffer_.get(), buffer_.get() + offset_, unconsumed);
  } else if (capacity_ - size_ < room) {
    // Doubling keeps the total copying linear when many small chunks arrive; the sum wins when one
    // request is larger than that.
    const std::size_t capacity = std::max(unconsumed + room, capacity_ * 2);
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (unconsumed > 0) std::memcpy(grown.get(), buffer_.get() + offset_, unconsumed);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  } else {
    return;
  }
  offset_ = 0;
  size_ = unconsumed;
}

void MuxFrameDecoder::append(ByteView chunk) {
  // Leaves the buffer untouched, so views handed out earlier stay valid.
  if (chunk.empty()) return;
  std::span<std::uint8_t> room = prepareAppend(chunk.size());
  std::memcpy(room.data(), chunk.data(), chunk.size());
  commitAppend(chunk.size());
}

std::span<std::uint8_t> MuxFrameDecoder::prepareAppend(std::size_t room) {
  reserveTail(room);
  // Returns the whole free tail, which may be longer than asked for. Take no frames before the
  // matching commitAppend, because next can reset size_ or free the buffer.
  return {buffer_.get() + size_, capacity_ - size_};
}

void MuxFrameDecoder::commitAppend(std::size_t count) {
  if (count > capacity_ - size_) throw std::logic_error("more bytes committed than prepared");
  size_ += count;
}

std::optional<MuxFrameView> MuxFrameDecoder::nextView() {
  const std::size_t available = size_ - offset_;
  if (available < MuxFrame::kHeaderSize) return std::nullopt;
  std::uint8_t* header = buffer_.get() + offset_;
  const std::uint32_t length = readUint32(header + 1);
  // Checked before waiting for the payload, and before offset_ moves, so a repeated call meets the
  // same header and throws again.
  if (length > maxPayloadLength_) {
    throw MuxFrameTooLargeException("frame of type 0x" + toHex(ByteView(header, 1)) + " announces " +
                                    std::to_string(length) + " payload bytes, more than the " +
                                    std::to_string(maxPayloadLength_) + " accepted");
  }
  // The header check above keeps this subtraction from wrapping. With 12 bytes waiting and a
  // length of 10, only 7 payload bytes are there, so nothing is consumed yet.
  if (available - MuxFrame::kHeaderSize < length) return std::nullopt;
  offset_ += MuxFrame::kHeaderSize + length;
  return MuxFrameView{header[0], std::span<std::uint8_t>(header + MuxFrame::kHeaderSize, length)};
}

std::optional<MuxFrame> MuxFrameDecoder::next() {
  std::optional<MuxFrameView> view = nextView();
  if (!view) return std::nullopt;
  MuxFrame frame;
  frame.type = view->type;
  frame.payload.assign(view->payload.begin(), view->payload.end());
  // Resetting here is possible because the payload has been copied; nextView cannot do it, as its
  // result still points into the buffer.
  if (offset_ == size_) {
    offset_ = 0;
    size_ = 0;
    if (capacity_ > kKeepCapacity) {
      buffer_.reset();  // do not hold on to the memory of one large frame
      capacity_ = 0;
    }
  }
  return frame;
}

// A chunk may complete no frame or several; an incomplete rest stays buffered for the next call.
std::vector<MuxFrame> MuxFrameDecoder::addChunk(ByteView chunk) {
  append(chunk);
  std::vector<MuxFrame> frames;
  while (auto frame = next()) frames.push_back(std::move(*frame));
  return frames;
}

}  // namespace trel
