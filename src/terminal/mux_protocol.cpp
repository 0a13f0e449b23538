#include "terminal/mux_protocol.h"

#include <stdexcept>

#include "base/utf8.h"

namespace trel {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kSignatureSize = 64;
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
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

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
  if (payload.size() < kChallengeFixedSize) throw FormatException("truncated authChallenge frame");
  const std::size_t m = std::size_t{payload[0]} * 256 + payload[1];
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
  writeUint32(payload, static_cast<std::uint32_t>(static_cast<std::uint64_t>(code) & 0xFFFFFFFFu));
  return encode(kExit, payload);
}

void MuxFrameDecoder::append(ByteView chunk) {
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ >= kCompactThreshold && offset_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

std::optional<MuxFrame> MuxFrameDecoder::next() {
  const std::size_t available = buffer_.size() - offset_;
  if (available < MuxFrame::kHeaderSize) return std::nullopt;
  const std::uint8_t* header = buffer_.data() + offset_;
  const std::uint32_t length = readUint32(header + 1);
  if (length > maxPayloadLength_) {
    throw MuxFrameTooLargeException("frame of type 0x" + toHex(ByteView(header, 1)) + " announces " +
                                    std::to_string(length) + " payload bytes, more than the " +
                                    std::to_string(maxPayloadLength_) + " accepted");
  }
  if (available - MuxFrame::kHeaderSize < length) return std::nullopt;
  MuxFrame frame;
  frame.type = header[0];
  const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(offset_ + MuxFrame::kHeaderSize);
  frame.payload.assign(begin, begin + length);
  offset_ += MuxFrame::kHeaderSize + length;
  if (offset_ == buffer_.size()) {
    offset_ = 0;
    if (buffer_.capacity() > kKeepCapacity) {
      Bytes().swap(buffer_);  // do not hold on to the memory of one large frame
    } else {
      buffer_.clear();
    }
  }
  return frame;
}

std::vector<MuxFrame> MuxFrameDecoder::addChunk(ByteView chunk) {
  append(chunk);
  std::vector<MuxFrame> frames;
  while (auto frame = next()) frames.push_back(std::move(*frame));
  return frames;
}

}  // namespace trel
