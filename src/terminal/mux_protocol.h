// Frames of the session protocol spoken between a session client and the
// session daemon: one type letter, a 32-bit big-endian payload length and the
// payload. Encoders and decoders for every frame type, and a streaming decoder
// that cuts a byte stream back into frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/exception.h"
#include "base/utf8.h"

namespace trel {

/// A frame whose announced payload length exceeds what the receiver accepts.
TREL_DECLARE_EXCEPTION(MuxFrameTooLargeException, TrelException);

/// The fields of an authChallenge frame.
struct MuxAuthChallenge {
  /// The session id (storage id) the daemon serves.
  std::string storageId;
  /// The daemon's per-run Ed25519 public key, 32 bytes.
  Bytes sessionPublicKey;
  /// The daemon's fresh 32-byte nonce.
  Bytes serverNonce;
};

/// The fields of an authResponse frame.
struct MuxAuthResponse {
  /// The client's fresh 32-byte nonce.
  Bytes clientNonce;
  /// The initiator's Ed25519 public key, 32 bytes.
  Bytes initiatorPublicKey;
  /// The initiator's 64-byte signature over the client transcript.
  Bytes clientSignature;
};

/// One frame of the session protocol: a type byte and an owned payload.
/// Also holds the encoders and decoders of the individual frame types; the
/// encoders throw std::invalid_argument, the decoders FormatException.
struct MuxFrame {
  /// The type byte.
  std::uint8_t type = 0;
  /// The payload (a copy, never a view into a receive buffer).
  Bytes payload;

  /// Type letters.
  static constexpr std::uint8_t kAuthChallenge = 'c';
  static constexpr std::uint8_t kAuthResponse = 'r';
  static constexpr std::uint8_t kAuthOk = 'a';
  static constexpr std::uint8_t kAuthFail = 'f';
  static constexpr std::uint8_t kOutput = 'o';
  static constexpr std::uint8_t kExit = 'x';
  static constexpr std::uint8_t kInput = 'i';
  static constexpr std::uint8_t kWinsize = 'w';
  static constexpr std::uint8_t kKill = 'q';

  /// Size of the type byte and the length field.
  static constexpr std::size_t kHeaderSize = 5;
  /// Payload size of the largest possible authChallenge frame (an id of 65,535 bytes).
  static constexpr std::size_t kMaxAuthChallengePayload = 65535 + 66;

  /// The frame of the given type (its low 8 bits) and payload, 5 + n bytes.
  /// A payload longer than the 32-bit length field can express is refused.
  static Bytes encode(int type, ByteView payload);

  /// A winsize frame; each value written as its low 16 bits, rows first.
  static Bytes encodeWinsize(int rows, int cols);

  /// An authChallenge frame. Throws "sessionPublicKey and serverNonce must be 32 bytes" (checked
  /// first) or "storageId too long" when the id's UTF-8 form has 65,536 bytes or more.
  static Bytes encodeAuthChallenge(std::string_view storageId, ByteView sessionPublicKey,
                                   ByteView serverNonce);

  /// Decodes an authChallenge payload ("truncated authChallenge frame", "malformed authChallenge
  /// frame length", or a UTF-8 error for an id that is not strict UTF-8).
  static MuxAuthChallenge decodeAuthChallenge(ByteView payload);

  /// An authResponse frame. Throws "clientNonce (32), initiatorPublicKey (32), clientSignature
  /// (64) required" unless the lengths are exactly those.
  static Bytes encodeAuthResponse(ByteView clientNonce, ByteView initiatorPublicKey,
                                  ByteView clientSignature);

  /// Decodes an authResponse payload ("malformed authResponse frame length" unless 128 bytes).
  static MuxAuthResponse decodeAuthResponse(ByteView payload);

  /// An authOk frame. Throws "serverSignature must be 64 bytes".
  static Bytes encodeAuthOk(ByteView serverSignature);

  /// Decodes an authOk payload into its 64-byte signature ("malformed authOk frame length").
  static Bytes decodeAuthOk(ByteView payload);

  /// An authFail frame carrying the reason as UTF-8.
  static Bytes encodeAuthFail(std::string_view reason);

  /// The reason of an authFail payload; malformed UTF-8 becomes U+FFFD. Never throws.
  /// The text is the peer's own: pass it through `safePeerText` before showing it.
  static std::string decodeAuthFail(ByteView payload);

  /// An exit frame carrying the low 32 bits of `code`, big-endian.
  static Bytes encodeExit(std::int64_t code);
};

/// A frame seen where it lies in a decoder's buffer: the payload is a view,
/// valid until the decoder is next given bytes (`append`, `prepareAppend`).
/// The payload may be changed in place.
struct MuxFrameView {
  std::uint8_t type = 0;
  std::span<std::uint8_t> payload;
};

/// Cuts a byte stream into frames. One decoder serves one direction of one
/// connection. Bytes are consumed by offset, and the buffer is compacted only
/// when the consumed part dominates, so feeding a large frame in many small
/// chunks stays linear. A reader can receive straight into the buffer
/// (`prepareAppend`, `commitAppend`) and take frames as views into it
/// (`nextView`), so that no byte is copied on its way to the frame's user.
///
/// Every header is checked against a payload limit as soon as it is complete:
/// a frame announcing more than the limit is refused with
/// MuxFrameTooLargeException without buffering its payload. The limit can be
/// changed between frames (tighter during the handshake, looser after it).
class MuxFrameDecoder {
 public:
  /// No limit beyond the 32-bit length field.
  static constexpr std::uint64_t kUnlimited = 0xFFFFFFFFull;

  /// A decoder with an empty buffer and the given payload limit.
  explicit MuxFrameDecoder(std::uint64_t maxPayloadLength = kUnlimited)
      : maxPayloadLength_(maxPayloadLength) {}

  /// Appends received bytes to the buffer.
  void append(ByteView chunk);

  /// Room for at least `room` more bytes at the end of the buffer, to receive
  /// into; `commitAppend` then says how many arrived. Ends the views handed out.
  std::span<std::uint8_t> prepareAppend(std::size_t room);

  /// Adds the first `count` bytes of the room given by `prepareAppend`.
  void commitAppend(std::size_t count);

  /// The next complete frame as a view into the buffer, or nothing when more
  /// bytes are needed. Throws as `next` does.
  std::optional<MuxFrameView> nextView();

  /// The next complete frame, or nothing when more bytes are needed. Throws
  /// MuxFrameTooLargeException when the next header announces more than the limit
  /// (and keeps throwing: the stream cannot be resynchronised).
  std::optional<MuxFrame> next();

  /// Appends `chunk` and returns every frame now complete, in stream order.
  std::vector<MuxFrame> addChunk(ByteView chunk);

  /// Sets the payload limit checked for frames not yet handed out.
  void setMaxPayloadLength(std::uint64_t maxPayloadLength) { maxPayloadLength_ = maxPayloadLength; }

  /// The current payload limit.
  std::uint64_t maxPayloadLength() const { return maxPayloadLength_; }

  /// Bytes received and not yet handed out as frames.
  std::size_t bufferedBytes() const { return size_ - offset_; }

  /// The type byte of the next frame once it has arrived (also when `next` refused that
  /// frame as too large), or nothing while no byte of it is buffered.
  std::optional<std::uint8_t> nextType() const {
    if (offset_ == size_) return std::nullopt;
    return buffer_[offset_];
  }

 private:
  /// Makes room for `room` more bytes after the unconsumed ones.
  void reserveTail(std::size_t room);

  // Not a vector: room received into need not be zeroed first.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;    // bytes received into buffer_
  std::size_t offset_ = 0;  // start of the unconsumed bytes in buffer_
  std::uint64_t maxPayloadLength_;
};

}  // namespace trel
