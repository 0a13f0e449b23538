/*
 * Runs the client's half of a mutual Ed25519 handshake and hands out the connection once the peer
 * has proved its key. The authenticate functions create the connection, cap its frame size and
 * start a MuxClientHandshake, which pulls frames from the connection's decoder: it checks the
 * challenge, answers with a signature, then verifies the signature that comes back. Both
 * signatures cover the two nonces, which ties them to this one exchange. The outcome reaches the
 * waiting caller through a one-shot result, and after success the same stream callbacks go on to
 * serve the connection's ordinary traffic.
 */
#include "terminal/mux_auth.h"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <cstdio>

#include "base/exception.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "terminal/mux_connection.h"
#include "terminal/mux_identity.h"

namespace trel {

namespace {

// Big-endian, low 32 bits only: 300 becomes 00 00 01 2C.
Bytes u32(std::uint64_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// The length in front of the id fixes where the id ends, so bytes cannot shift between the id and
// the key and still give the same transcript. With a 24-byte domain, the id "ab" and 32-byte key
// and nonces, the result is 24 + 4 + 2 + 96 = 126 bytes. Both sides must build exactly these bytes
// or verification fails.
Bytes transcript(const Bytes& domain, std::string_view storageId, ByteView key, ByteView serverNonce,
                 ByteView clientNonce) {
  Bytes out;
  out.reserve(domain.size() + 4 + storageId.size() + key.size() + serverNonce.size() + clientNonce.size());
  append(out, domain);
  append(out, u32(storageId.size()));
  append(out, asBytes(storageId));
  append(out, key);
  append(out, serverNonce);
  append(out, clientNonce);
  return out;
}

Bytes domain(std::string_view text) {
  Bytes bytes = toBytes(text);
  bytes.push_back(0);
  return bytes;
}

// Gives the digits without a prefix, so callers write the "0x" themselves. A byte needs at most
// two digits.
std::string hexType(std::uint8_t type) {
  char text[8];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(type));
  return text;
}

}  // namespace

std::string_view muxAuthFailureReasonName(MuxAuthFailureReason reason) {
  switch (reason) {
    case MuxAuthFailureReason::protocolError:
      return "protocolError";
    case MuxAuthFailureReason::clientRejected:
      return "clientRejected";
    case MuxAuthFailureReason::invalidServerSignature:
      return "invalidServerSignature";
    case MuxAuthFailureReason::sessionKeyMismatch:
      return "sessionKeyMismatch";
    case MuxAuthFailureReason::authTimeout:
      return "authTimeout";
    case MuxAuthFailureReason::unknownExistingSession:
      return "unknownExistingSession";
  }
  // Reached only for a value outside the enumeration. With no default in the switch, compilers can
  // warn when a new reason is left out.
  return "unknown";
}

std::string toString(MuxAuthFailureReason reason) {
  return "MuxAuthFailureReason." + std::string(muxAuthFailureReasonName(reason));
}

const Bytes& MuxAuth::clientDomain() {
  static const Bytes value = domain("trel-mux-client-auth-v1");
  return value;
}

const Bytes& MuxAuth::serverDomain() {
  static const Bytes value = domain("trel-mux-server-auth-v1");
  return value;
}

// The nonces are passed client first but written server first. Both have the same type, so a
// swapped pair would compile and show only as a signature that does not verify.
Bytes MuxAuth::clientTranscript(ByteView clientNonce, ByteView serverNonce, ByteView sessionPublicKey,
                                std::string_view storageId) {
  return transcript(clientDomain(), storageId, sessionPublicKey, serverNonce, clientNonce);
}

// Here the key is the initiator's, so the daemon's signature also states which client it answered.
// The separate domain keeps a client signature from passing as a server one.
Bytes MuxAuth::serverTranscript(ByteView clientNonce, ByteView initiatorPublicKey, ByteView serverNonce,
                                std::string_view storageId) {
  return transcript(serverDomain(), storageId, initiatorPublicKey, serverNonce, clientNonce);
}

Bytes MuxAuth::randomNonce() {
  return secureRandomBytes(kNonceSize);
}

bool MuxAuth::verifySignature(ByteView publicKey, ByteView message, ByteView signature) {
  return ed25519::verify(publicKey, message, signature);
}

bool MuxAuth::constantTimeEquals(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Differing bits are collected over the whole length: 0x0F against 0x0D leaves 0x02, and later
  // equal bytes cannot clear it. The volatile keeps the compiler from ending the loop early once
  // the answer is known.
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

namespace detail {

/// The client's side of one handshake attempt. It owns the connection until the
/// attempt is decided; the reader of the connection keeps it alive.
class MuxClientHandshake : public std::enable_shared_from_this<MuxClientHandshake> {
 public:
  enum class AuthState { awaitingChallenge, awaitingAuthOk, authenticated };

  MuxClientHandshake(std::shared_ptr<MuxConnection> connection, MuxInitiator initiator,
                     std::string expectedId, std::optional<Bytes> pinnedKey)
      : connection_(std::move(connection)),
        initiator_(std::move(initiator)),
        expectedId_(std::move(expectedId)),
        pinnedKey_(std::move(pinnedKey)),
        result_(connection_->executor()),
        timer_(connection_->executor()) {}

  OneShot<std::shared_ptr<MuxConnection>> result() const { return result_; }

  // Needs the object to be held by a shared_ptr already, so it cannot run from the constructor.
  // The timer and stream callbacks each hold a reference, which keeps the attempt alive between
  // events. The timer is armed before reading starts, so the limit covers the whole exchange.
  void start(MuxConnection::Receiver receiver, std::chrono::steady_clock::duration timeout) {
    auto self = shared_from_this();
    timer_.expires_after(timeout);
    timer_.async_wait([self](const asio::error_code& ec) {
      // A cancelled timer arrives with an error code and is ignored.
      if (!ec) {
        self->failAuth(MuxAuthFailureReason::authTimeout,
                       "Timed out waiting for background session to authenticate itself.");
      }
    });
    connection_->startReading(
        std::move(receiver), MuxConnection::StreamHandlers{[self] { self->onReceived(); },
                                                           [self](std::exception_ptr e) { self->onError(e); },
                                                           [self] { self->onDone(); }});
  }

  // The first outcome stands. A timer that had already expired when succeed() cancelled it can
  // still call in here, and the check on the result then leaves the established connection alone.
  // Sending and reading are stopped before the transport is closed, so nothing that still arrives
  // is processed, and the close runs in the background because this function cannot wait.
  void failAuth(MuxAuthFailureReason reason, const std::string& message) {
    if (result_.isCompleted()) return;
    timer_.cancel();
    MuxConnection& connection = *connection_;
    connection.open_ = false;
    connection.cancelReading();
    connection.closeTransportInBackground();
    connection.onClosed();
    result_.fail(std::make_exception_ptr(MuxAuthException(reason, message)));
  }

 private:
  void onReceived() {
    MuxConnection& connection = *connection_;
    // Tests for failure and not for completion, because the loop must go on after success: when
    // the confirmation and the first output arrive in one read, the next turn hands the rest of
    // the buffer to processFrames().
    while (!result_.hasFailed() && !connection.readingCancelled()) {
      if (state_ == AuthState::authenticated) {
        connection.processFrames();
        return;
      }
      std::optional<MuxFrame> frame;
      try {
        frame = connection.decoder_.next();
      } catch (const MuxFrameTooLargeException& e) {
        failAuth(
            MuxAuthFailureReason::protocolError,
            (state_ == AuthState::awaitingChallenge ? "Malformed authentication challenge from background "
                                                      "session: "
                                                    : "Malformed authentication confirmation: ") +
                describeError(e));
        return;
      }
      // The frame is not complete yet; its bytes stay in the decoder until the next read adds
      // more.
      if (!frame) return;
      if (state_ == AuthState::awaitingChallenge) {
        onFrameAwaitingChallenge(*frame);
      } else {
        onFrameAwaitingAuthOk(*frame);
      }
    }
  }

  void onFrameAwaitingChallenge(const MuxFrame& frame) {
    switch (frame.type) {
      case MuxFrame::kAuthFail:
        failAuth(MuxAuthFailureReason::clientRejected,
                 "Background session rejected connection: " +
                     safePeerText(MuxFrame::decodeAuthFail(frame.payload)));
        return;
      case MuxFrame::kAuthChallenge:
        // Whatever is thrown while decoding, drawing the nonce or signing ends the attempt as a
        // protocol error, so no exception escapes into the reader.
        try {
          answerChallenge(frame);
        } catch (...) {
          failAuth(MuxAuthFailureReason::protocolError,
                   "Malformed authentication challenge from background session: " +
                       describeError(std::current_exception()));
        }
        return;
      default:
        failAuth(MuxAuthFailureReason::protocolError,
                 "Background session did not initiate authentication (unexpected frame 0x" +
                     hexType(frame.type) + ").");
        return;
    }
  }

  // Both identity checks come before the signing, so no signature is produced for a session other
  // than the expected one. Without a pinned key the second check is skipped, and the later
  // confirmation proves possession of the key that the challenge named.
  void answerChallenge(const MuxFrame& frame) {
    MuxAuthChallenge challenge = MuxFrame::decodeAuthChallenge(frame.payload);
    if (challenge.storageId != expectedId_) {
      failAuth(MuxAuthFailureReason::sessionKeyMismatch, "Background session ID mismatch: expected \"" +
                                                             expectedId_ + "\", got \"" +
                                                             safePeerText(challenge.storageId) + "\".");
      return;
    }
    if (pinnedKey_ && !MuxAuth::constantTimeEquals(*pinnedKey_, challenge.sessionPublicKey)) {
      failAuth(MuxAuthFailureReason::sessionKeyMismatch,
               "Background session identity does not match the session you started (possible session "
               "replacement or spoofing).");
      return;
    }
    // These three values are kept because the confirmation is checked against them. They are set
    // before the state changes, which is why onFrameAwaitingAuthOk can dereference them without a
    // test.
    sessionPublicKey_ = std::move(challenge.sessionPublicKey);
    serverNonce_ = std::move(challenge.serverNonce);
    clientNonce_ = MuxAuth::randomNonce();
    const Bytes signedData =
        MuxAuth::clientTranscript(*clientNonce_, *serverNonce_, *sessionPublicKey_, expectedId_);
    const auto signature = initiator_.keyPair().signRaw(signedData);
    const Bytes response =
        MuxFrame::encodeAuthResponse(*clientNonce_, initiator_.keyPair().publicKeyBytes(), signature);
    // The state moves first, so the next frame is read as the reply. safeAdd() does not throw when
    // sending fails; it only marks the connection as not open, and the attempt then ends through
    // the stream's end or error, or through the timer.
    state_ = AuthState::awaitingAuthOk;
    connection_->safeAdd(response);
  }

  void onFrameAwaitingAuthOk(const MuxFrame& frame) {
    switch (frame.type) {
      case MuxFrame::kAuthFail:
        failAuth(MuxAuthFailureReason::clientRejected,
                 "Background session rejected initiator authentication: " +
                     safePeerText(MuxFrame::decodeAuthFail(frame.payload)));
        return;
      case MuxFrame::kAuthOk: {
        // Kept outside the try block so that the two failures stay apart: a payload that cannot be
        // decoded is a protocol error, a readable signature that does not match is an invalid
        // server signature.
        bool valid = false;
        try {
          const Bytes signature = MuxFrame::decodeAuthOk(frame.payload);
          const Bytes signedData = MuxAuth::serverTranscript(
              *clientNonce_, initiator_.keyPair().publicKeyBytes(), *serverNonce_, expectedId_);
          valid = MuxAuth::verifySignature(*sessionPublicKey_, signedData, signature);
        } catch (...) {
          failAuth(MuxAuthFailureReason::protocolError,
                   "Malformed authentication confirmation: " + describeError(std::current_exception()));
          return;
        }
        if (!valid) {
          failAuth(MuxAuthFailureReason::invalidServerSignature,
                   "Background session failed to cryptographically prove its identity (invalid Ed25519 "
                   "signature).");
          return;
        }
        succeed();
        return;
      }
      default:
        failAuth(MuxAuthFailureReason::protocolError,
                 "Unexpected frame 0x" + hexType(frame.type) + " during background session authentication.");
        return;
    }
  }

  // The larger payload limit must be in place before the loop in onReceived() goes on, since
  // session frames may already be waiting in the decoder. The result is completed last, so the
  // caller receives a connection that is fully set up.
  void succeed() {
    timer_.cancel();
    state_ = AuthState::authenticated;
    connection_->sessionPublicKey_ = sessionPublicKey_;
    connection_->decoder_.setMaxPayloadLength(MuxConnection::kMaxFramePayload);
    result_.complete(connection_);
  }

  // A failed attempt has cancelled reading, and the reader then calls no handler, so a completed
  // result here means success and the error belongs to the running connection.
  void onError(std::exception_ptr error) {
    timer_.cancel();
    if (result_.isCompleted()) {
      connection_->failStream(error);
    } else {
      failAuth(MuxAuthFailureReason::protocolError,
               "Transport error during authentication: " + describeError(error));
    }
  }

  // The end of the stream is an ordinary close after success, but a failure while the handshake is
  // still open.
  void onDone() {
    timer_.cancel();
    if (result_.isCompleted()) {
      connection_->onClosed();
    } else {
      failAuth(MuxAuthFailureReason::protocolError,
               "Background session closed before completing authentication.");
    }
  }

  // Must stay ahead of result_ and timer_: members are initialised in this order, and both take
  // their executor from it after the constructor's argument has been moved away.
  std::shared_ptr<MuxConnection> connection_;
  MuxInitiator initiator_;
  std::string expectedId_;
  std::optional<Bytes> pinnedKey_;
  OneShot<std::shared_ptr<MuxConnection>> result_;
  asio::steady_timer timer_;
  AuthState state_ = AuthState::awaitingChallenge;
  std::optional<Bytes> serverNonce_;
  std::optional<Bytes> sessionPublicKey_;
  std::optional<Bytes> clientNonce_;
};

}  // namespace detail

// Wraps the chunk source in a receiver that appends each chunk to the decoder; the handshake is
// the same for both forms.
asio::awaitable<std::shared_ptr<MuxConnection>> MuxConnection::authenticateOverStream(
    asio::any_io_executor executor, ChunkSource source, SendFunction send, CloseFunction close,
    MuxInitiator initiator, std::string expectedStorageId, std::optional<Bytes> pinnedSessionKey,
    std::chrono::steady_clock::duration timeout) {
  return authenticateOverReceiver(std::move(executor), receiverOf(std::move(source)), std::move(send),
                                  std::move(close), std::move(initiator), std::move(expectedStorageId),
                                  std::move(pinnedSessionKey), timeout);
}

asio::awaitable<std::shared_ptr<MuxConnection>> MuxConnection::authenticateOverReceiver(
    asio::any_io_executor executor, Receiver receiver, SendFunction send, CloseFunction close,
    MuxInitiator initiator, std::string expectedStorageId, std::optional<Bytes> pinnedSessionKey,
    std::chrono::steady_clock::duration timeout) {
  auto connection = create(executor, std::move(send), std::move(close));
  // The small limit has to be set before the first read, so that a peer which has not proved
  // itself cannot send larger frames; succeed() raises it.
  connection->decoder_.setMaxPayloadLength(MuxFrame::kMaxAuthChallengePayload);
  auto handshake = std::make_shared<detail::MuxClientHandshake>(
      std::move(connection), std::move(initiator), std::move(expectedStorageId), std::move(pinnedSessionKey));
  handshake->start(std::move(receiver), timeout);
  auto result = handshake->result();
  try {
    co_return co_await result.wait();
  } catch (const asio::system_error&) {
    // The caller gave up waiting: end the attempt and its transport.
    if (!result.isCompleted()) {
      handshake->failAuth(MuxAuthFailureReason::protocolError, "Authentication was cancelled.");
    }
    throw;
  }
}

}  // namespace trel
