// The mutual Ed25519 handshake that opens every session stream: the two
// transcripts the signatures cover, the failure type, and (in mux_auth.cpp)
// the client's side of the exchange behind MuxConnection::authenticateOverStream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/exception.h"

namespace trel {

/// Why a handshake or an attach check failed.
enum class MuxAuthFailureReason {
  protocolError,
  clientRejected,
  invalidServerSignature,
  sessionKeyMismatch,
  authTimeout,
  unknownExistingSession,
};

/// The value's name, for example "authTimeout".
std::string_view muxAuthFailureReasonName(MuxAuthFailureReason reason);

/// "MuxAuthFailureReason." followed by the value's name.
std::string toString(MuxAuthFailureReason reason);

/// The failure of a session handshake or of an attach check. Its text form is
/// "MuxAuthException(<reason name>): <message>"; `message()` is what the user sees.
class MuxAuthException : public TrelException {
 public:
  MuxAuthException(MuxAuthFailureReason reason, std::string message)
      : TrelException("MuxAuthException(" + std::string(muxAuthFailureReasonName(reason)) + ")",
                      std::move(message)),
        reason_(reason) {}

  /// Why it failed.
  MuxAuthFailureReason reason() const noexcept { return reason_; }

 private:
  MuxAuthFailureReason reason_;
};

/// Transcripts and primitives of the handshake, shared by client and daemon.
struct MuxAuth {
  /// Size of nonces and public keys, and of signatures.
  static constexpr std::size_t kNonceSize = 32;
  static constexpr std::size_t kSignatureSize = 64;

  /// Client domain (24 bytes, zero-terminated) ‖ u32 id length ‖ id ‖ sessionPublicKey ‖
  /// serverNonce ‖ clientNonce: what the initiator signs.
  static Bytes clientTranscript(ByteView clientNonce, ByteView serverNonce, ByteView sessionPublicKey,
                                std::string_view storageId);

  /// Server domain (24 bytes, zero-terminated) ‖ u32 id length ‖ id ‖ initiatorPublicKey ‖
  /// serverNonce ‖ clientNonce: what the daemon's session key signs.
  static Bytes serverTranscript(ByteView clientNonce, ByteView initiatorPublicKey, ByteView serverNonce,
                                std::string_view storageId);

  /// "trel-mux-client-auth-v1" and a zero byte.
  static const Bytes& clientDomain();
  /// "trel-mux-server-auth-v1" and a zero byte.
  static const Bytes& serverDomain();

  /// 32 bytes from the secure random source.
  static Bytes randomNonce();

  /// Ed25519 verification; false for keys or signatures of the wrong size.
  static bool verifySignature(ByteView publicKey, ByteView message, ByteView signature);

  /// True exactly when the lengths are equal and every byte is; the time taken does not
  /// depend on where the first difference is.
  static bool constantTimeEquals(ByteView a, ByteView b);
};

}  // namespace trel
