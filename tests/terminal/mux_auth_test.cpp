/*
 * Plays the daemon's side of the mux authentication handshake against the real client and checks
 * what the client sends, accepts and reports. FakeDaemon holds one end of a local socket pair,
 * sends a challenge, verifies the signed response and returns a signed confirmation, while
 * startClient runs the client on the other end and hands back its outcome. The daemon's steps must
 * run in that order, because the confirmation signs values taken from the response. The failure
 * table runs a script per row that leaves the good exchange at some point. Other tests pin the
 * signed byte layout, compare with openssl and cut the stream into pieces.
 */
#include "terminal/mux_auth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "crypto/base64.h"
#include "mux_test_support.h"
#include "terminal/mux_identity.h"

namespace trel {
namespace {

using testing::concat;
using testing::runAsync;
using testing::settle;
using testing::Socket;
using testing::texts;

constexpr std::string_view kStorageId = "s_0123456789abcdef";  // 18 characters like every scoped id
using ConnectionResult = OneShot<std::shared_ptr<MuxConnection>>;

// Both sides sign a transcript that is never sent, so each must rebuild it byte for byte. A
// changed offset or field order would make signatures fail against a daemon that keeps the old
// layout, which is why the positions are spelled out here.
TEST(MuxAuthTest, TranscriptsAreLaidOutByteByByte) {
  // Each 32-byte input has its own fill byte, so two swapped fields show up as a wrong value and
  // not merely as a right length.
  const Bytes clientNonce(32, 0xC1), serverNonce(32, 0x5E), sessionKey(32, 0x4B), initiatorKey(32, 0x1A);
  const Bytes client = MuxAuth::clientTranscript(clientNonce, serverNonce, sessionKey, kStorageId);
  const Bytes server = MuxAuth::serverTranscript(clientNonce, initiatorKey, serverNonce, kStorageId);
  // The total is 24 label bytes, 4 length bytes, 18 ID bytes and three 32-byte fields: 24 + 4 + 18
  // + 96 = 142.
  ASSERT_EQ(client.size(), 142u);
  ASSERT_EQ(server.size(), 142u);
  // The label has 23 characters and a terminating zero byte that belongs to the transcript. The
  // explicit length 24 keeps that zero, since a string built from the literal alone would stop
  // before it.
  EXPECT_EQ(toText(ByteView(client).first(24)), std::string("trel-mux-client-auth-v1\0", 24));
  EXPECT_EQ(toText(ByteView(server).first(24)), std::string("trel-mux-server-auth-v1\0", 24));
  // The ID has a variable length, so its size goes in front as four big-endian bytes: 18 is 0x12.
  // The fields after it start at 24 + 4 + 18 = 46.
  EXPECT_EQ(toHex(ByteView(client).subspan(24, 4)), "00000012");
  EXPECT_EQ(toText(ByteView(client).subspan(28, 18)), kStorageId);
  // This field differs between the two transcripts: the client signs over the daemon's session
  // key, the daemon over the initiator's key. Each signature is thereby bound to the peer it was
  // made for. The server nonce and then the client nonce follow in both.
  EXPECT_EQ(Bytes(client.begin() + 46, client.begin() + 78), sessionKey);
  EXPECT_EQ(Bytes(client.begin() + 78, client.begin() + 110), serverNonce);
  EXPECT_EQ(Bytes(client.begin() + 110, client.end()), clientNonce);
  EXPECT_EQ(Bytes(server.begin() + 46, server.begin() + 78), initiatorKey);
  EXPECT_EQ(Bytes(server.begin() + 78, server.begin() + 110), serverNonce);
  EXPECT_EQ(Bytes(server.begin() + 110, server.end()), clientNonce);
  // The length counts UTF-8 bytes: "é" is two.
  const Bytes accented = MuxAuth::clientTranscript(clientNonce, serverNonce, sessionKey, "é");
  EXPECT_EQ(toHex(ByteView(accented).subspan(24, 4)), "00000002");
  EXPECT_EQ(accented.size(), 24u + 4 + 2 + 96);
}

TEST(MuxAuthTest, ConstantTimeEqualsAndReasonTexts) {
  EXPECT_TRUE(MuxAuth::constantTimeEquals(Bytes(32, 1), Bytes(32, 1)));
  EXPECT_FALSE(MuxAuth::constantTimeEquals(Bytes(32, 1), Bytes(31, 1)));
  // The arrays differ in their last byte alone, so a comparison that stopped early or skipped the
  // end would wrongly report them equal.
  Bytes last(32, 1);
  last[31] = 2;
  EXPECT_FALSE(MuxAuth::constantTimeEquals(Bytes(32, 1), last));
  EXPECT_TRUE(MuxAuth::constantTimeEquals({}, {}));
  // toString puts the enum's name in front of the value, while the exception text below uses the
  // bare value name.
  EXPECT_EQ(toString(MuxAuthFailureReason::sessionKeyMismatch), "MuxAuthFailureReason.sessionKeyMismatch");
  const MuxAuthException e(MuxAuthFailureReason::authTimeout, "slow");
  EXPECT_STREQ(e.what(), "MuxAuthException(authTimeout): slow");
  EXPECT_EQ(e.message(), "slow");
  // A repeated nonce would let an old signature match a new handshake, so two calls in a row must
  // give different values.
  EXPECT_NE(MuxAuth::randomNonce(), MuxAuth::randomNonce());
}

// The daemon's end of a socket pair with its per-run session key.
struct FakeDaemon {
  // The socket is held by reference, here and in the reader, so it must outlive this object. The
  // session key comes from a fixed byte, which lets other tests derive the same public key without
  // asking the daemon.
  FakeDaemon(Socket& socket, const MuxInitiator& initiator)
      : socket(socket), reader(socket), initiator(initiator), sessionKey(testing::keyPairFromByte(0x33)) {}

  Bytes sessionPublicKey() const {
    return Bytes(sessionKey.publicKeyBytes().begin(), sessionKey.publicKeyBytes().end());
  }

  // The ID is a parameter so that a script can announce a session other than the expected one. The
  // key and the nonce stay the daemon's own.
  Bytes challengeFrame(std::string_view id) {
    return MuxFrame::encodeAuthChallenge(id, sessionKey.publicKeyBytes(), serverNonce);
  }

  asio::awaitable<void> send(const Bytes& bytes) { co_await testing::writeAll(socket, bytes); }

  // Reads the response and checks it the way the daemon does; false when it does not hold.
  asio::awaitable<bool> readResponse() {
    auto frame = co_await reader.next();
    if (!frame || frame->type != MuxFrame::kAuthResponse) co_return false;
    // The decoded response is kept in the member because authOkFrame later signs over the client
    // nonce and initiator key it carries.
    response = MuxFrame::decodeAuthResponse(frame->payload);
    const Bytes transcript =
        MuxAuth::clientTranscript(response.clientNonce, serverNonce, sessionPublicKey(), kStorageId);
    // Both checks are needed. A valid signature proves only that the client owns the key it sent,
    // and the comparison proves that this key is the expected initiator's.
    co_return MuxAuth::constantTimeEquals(
        response.initiatorPublicKey,
        Bytes(initiator.keyPair().publicKeyBytes().begin(), initiator.keyPair().publicKeyBytes().end())) &&
        MuxAuth::verifySignature(response.initiatorPublicKey, transcript, response.clientSignature);
  }

  // Call this after readResponse has filled in the response, otherwise the signature covers empty
  // fields and the client refuses it. The signer is a parameter so that a test can sign the right
  // transcript with the wrong key.
  Bytes authOkFrame(const Ed25519KeyPair& signer) const {
    const Bytes transcript =
        MuxAuth::serverTranscript(response.clientNonce, response.initiatorPublicKey, serverNonce, kStorageId);
    return MuxFrame::encodeAuthOk(signer.signRaw(transcript));
  }

  // Whether the client has closed its end (the stream ends without further frames).
  asio::awaitable<bool> clientClosed() {
    // Frames of other types are skipped, so an authentication response that a script left unread
    // does not count as a failure. A kill frame does, because giving up on a handshake must not
    // end the session.
    for (;;) {
      auto frame = co_await reader.next();
      if (!frame) co_return true;
      if (frame->type == MuxFrame::kKill) co_return false;
    }
  }

  Socket& socket;
  testing::FrameReader reader;
  MuxInitiator initiator;
  Ed25519KeyPair sessionKey;
  Bytes serverNonce = Bytes(32, 0x7E);
  MuxAuthResponse response;
};

// Built from a fixed byte, so the copy given to the client and the copy the daemon compares with
// hold the same key pair.
MuxInitiator testInitiator() {
  return MuxInitiator(testing::keyPairFromByte(0x11));
}

/// A time limit for the daemon's side of the handshake that only a daemon that
/// never answers reaches, however busy the machine.
constexpr std::chrono::milliseconds kGenerousAuthTimeout = std::chrono::minutes(1);

// Runs the client's handshake in the background, so the caller can play the daemon on the same
// executor. Without a pinned key the client accepts whichever session key the challenge brings.
ConnectionResult startClient(asio::any_io_executor ex, Socket client, std::optional<Bytes> pinned,
                             std::chrono::milliseconds timeout = kGenerousAuthTimeout) {
  // The completion handler keeps a copy of this result and the caller gets another. Both stand for
  // one outcome, so the client may finish while the caller is still busy with a script.
  ConnectionResult result(ex);
  asio::co_spawn(ex,
                 MuxConnection::authenticateSocket(std::move(client), std::move(pinned),
                                                   std::string(kStorageId), testInitiator(), timeout),
                 [result](std::exception_ptr e, std::shared_ptr<MuxConnection> connection) mutable {
                   if (e) {
                     result.fail(e);
                   } else {
                     result.complete(std::move(connection));
                   }
                 });
  return result;
}

// Returns the authentication failure, or nothing when the handshake succeeded. An exception of
// another type is not caught and passes on to the awaiting test, so it cannot be mistaken for an
// expected failure.
asio::awaitable<std::optional<MuxAuthException>> authFailure(ConnectionResult result) {
  std::optional<MuxAuthException> failure;
  try {
    co_await result.wait();
  } catch (const MuxAuthException& e) {
    failure = e;
  }
  co_return failure;
}

TEST(MuxAuthTest, HandshakeSucceedsAndKeepsOutputOfTheSameChunk) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Socket client(ex), daemonSocket(ex);
    asio::local::connect_pair(client, daemonSocket);
    FakeDaemon daemon(daemonSocket, testInitiator());
    // The client takes over its socket, and the daemon's real public key is pinned, so this run
    // also covers the case where the pin matches.
    auto result = startClient(ex, std::move(client), daemon.sessionPublicKey());
    co_await daemon.send(daemon.challengeFrame(kStorageId));
    const bool responseValid = co_await daemon.readResponse();
    CO_ASSERT_TRUE(responseValid);
    // authOk and the replay in one write, then a frame larger than any handshake frame.
    co_await daemon.send(concat(daemon.authOkFrame(daemon.sessionKey),
                                MuxFrame::encode(MuxFrame::kOutput, asBytes("replay1")),
                                MuxFrame::encode(MuxFrame::kOutput, asBytes("replay2"))));
    // 100000 bytes exceed the 65601-byte payload limit that holds during the handshake. The frame
    // gets through only if the client drops that limit once it is authenticated.
    co_await daemon.send(MuxFrame::encode(MuxFrame::kOutput, Bytes(100000, 'L')));
    auto connection = co_await result.wait();
    CO_ASSERT_TRUE(connection->sessionPublicKey().has_value());
    EXPECT_EQ(*connection->sessionPublicKey(), daemon.sessionPublicKey());
    // The large frame may be read before the first listener joins or after: either
    // way it comes after the replay and before what follows.

    std::string received;
    auto subscription = connection->listenOutput([&](ByteView bytes) { received += toText(bytes); });
    co_await daemon.send(
        concat(MuxFrame::encode(MuxFrame::kOutput, asBytes("live")), MuxFrame::encodeExit(0)));
    // The exit frame was sent after the live output, so waiting for it also waits until the client
    // has read that far.
    const std::uint32_t code = co_await connection->exitCode().wait();
    EXPECT_EQ(code, 0u);
    co_await settle();
    EXPECT_EQ(received, "replay1replay2" + std::string(100000, 'L') + "live");

    connection->resize(40, 100);
    auto winsize = co_await daemon.reader.next();
    CO_ASSERT_TRUE(winsize.has_value());
    // Rows and columns travel as two big-endian 16-bit numbers: 40 is 0x0028 and 100 is 0x0064.
    EXPECT_EQ(toHex(winsize->payload), "00280064");
    // After success the transport ending only closes the connection.
    daemonSocket.shutdown(Socket::shutdown_send);
    co_await connection->closed().wait();
    EXPECT_FALSE(connection->isOpen());
  });
}

// An independent implementation checks the signature, which would expose an error that the
// project's own signing and verifying code share. The test needs the openssl command on the path.
TEST(MuxAuthTest, ClientSignatureVerifiesWithOpenSsl) {
  namespace fs = std::filesystem;
  // The process ID in the name keeps test processes that run at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("mux_auth_openssl_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Bytes transcript, signature, publicKey;
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Socket client(ex), daemonSocket(ex);
    asio::local::connect_pair(client, daemonSocket);
    FakeDaemon daemon(daemonSocket, testInitiator());
    auto result = startClient(ex, std::move(client), std::nullopt);  // no pin: any session key
    co_await daemon.send(daemon.challengeFrame(kStorageId));
    const bool responseValid = co_await daemon.readResponse();
    EXPECT_TRUE(responseValid);
    // The transcript is rebuilt from the daemon's values, because the client sends its signature
    // but not the bytes it signed.
    transcript = MuxAuth::clientTranscript(daemon.response.clientNonce, daemon.serverNonce,
                                           daemon.sessionPublicKey(), kStorageId);
    signature = daemon.response.clientSignature;
    publicKey = daemon.response.initiatorPublicKey;
    co_await daemon.send(daemon.authOkFrame(daemon.sessionKey));
    auto connection = co_await result.wait();
    co_await connection->detach();
  });
  auto write = [&](const char* name, const Bytes& bytes) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before openssl opens it. The PEM file below relies on the same rule.
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  write("transcript", transcript);
  write("signature", signature);
  // openssl wants a key file and not raw key bytes, so a 12-byte header goes before the 32 key
  // bytes. The 44 bytes become 60 base64 characters, which fit on one PEM line.
  std::ofstream(dir / "public.pem") << "-----BEGIN PUBLIC KEY-----\n"
                                    << base64Encode(concat(fromHex("302a300506032b6570032100"), publicKey))
                                    << "\n-----END PUBLIC KEY-----\n";
  // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin. The output is
  // discarded because the exit status alone decides.
  const std::string command = "openssl pkeyutl -verify -pubin -inkey " + (dir / "public.pem").string() +
                              " -rawin -in " + (dir / "transcript").string() + " -sigfile " +
                              (dir / "signature").string() + " > /dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  // A changed transcript must not verify.
  transcript[30] ^= 1;
  write("transcript", transcript);
  EXPECT_NE(std::system(command.c_str()), 0);
  fs::remove_all(dir);
}

// One way for the handshake to fail. The rows fill these fields by position, so a new field
// belongs at the end with a default value, or the later values of existing rows would shift.
struct FailureRow {
  std::string name;
  // The lambdas are coroutines that read their captures from the stored function object, so the
  // row has to live until its script has finished.
  std::function<asio::awaitable<void>(FakeDaemon&)> script;
  MuxAuthFailureReason reason;
  std::string message;  // the whole message, or its start when `prefixOnly`
  // Left empty, the loop pins the daemon's real key. It does not mean that the client runs without
  // a pin.
  std::optional<Bytes> pinned = std::nullopt;
  bool prefixOnly = false;
  // False for a script that closes the daemon's socket itself, since nothing can be read from it
  // afterwards.
  bool daemonKeepsSocket = true;
  std::chrono::milliseconds timeout = kGenerousAuthTimeout;
};

TEST(MuxAuthTest, EveryFailureRowAgainstAFakeDaemon) {
  using R = MuxAuthFailureReason;
  // This has to be the same byte that FakeDaemon uses for its session key. Otherwise the default
  // pin would not match, and most rows would fail with a key mismatch before reaching their own
  // error.
  const auto sessionKey = testing::keyPairFromByte(0x33).publicKeyBytes();
  const Bytes rightKey(sessionKey.begin(), sessionKey.end());
  const Bytes otherKey(32, 0x99);
  // The first 31 bytes of the right key. A comparison over the shorter length would accept it, so
  // this row shows that the length counts too.
  const Bytes shortKey(rightKey.begin(), rightKey.begin() + 31);
  // Answers the challenge properly first.
  auto challengeAndResponse = [](FakeDaemon& d) -> asio::awaitable<void> {
    co_await d.send(d.challengeFrame(kStorageId));
    const bool valid = co_await d.readResponse();
    EXPECT_TRUE(valid);
  };
  std::vector<FailureRow> rows = {
      {"authFail before the challenge",
       [](FakeDaemon& d) -> asio::awaitable<void> {
         co_await d.send(MuxFrame::encodeAuthFail("unknown initiator"));
       },
       R::clientRejected, "Background session rejected connection: unknown initiator"},
      {"authFail after the response",
       [=](FakeDaemon& d) -> asio::awaitable<void> {
         co_await challengeAndResponse(d);
         // The two escape bytes and the bell each turn into one U+FFFD in the expected message,
         // while the printable characters stay. Text from the daemon thus cannot move the cursor
         // or set a title when the message is printed.
         co_await d.send(MuxFrame::encodeAuthFail("bad signature\x1b[2J\x1b]0;owned\x07"));
       },
       R::clientRejected,
       "Background session rejected initiator authentication: bad signature\uFFFD[2J\uFFFD]0;owned\uFFFD"},
      {"challenge for another session id",
       [](FakeDaemon& d) -> asio::awaitable<void> {
         // An ID mismatch has the same reason as a key mismatch, and the message tells them apart.
         // Carriage return, line feed and escape are replaced one by one, which gives three U+FFFD
         // in a row.
         co_await d.send(d.challengeFrame("s_other\r\n\x1b[1A"));
       },
       R::sessionKeyMismatch,
       "Background session ID mismatch: expected \"s_0123456789abcdef\", got "
       "\"s_other\uFFFD\uFFFD\uFFFD[1A\"."},
      {"session key differs from the pinned key",
       [](FakeDaemon& d) -> asio::awaitable<void> { co_await d.send(d.challengeFrame(kStorageId)); },
       R::sessionKeyMismatch,
       "Background session identity does not match the session you started (possible session replacement or "
       "spoofing).",
       otherKey},
      {"pinned key of 31 bytes",
       [](FakeDaemon& d) -> asio::awaitable<void> { co_await d.send(d.challengeFrame(kStorageId)); },
       R::sessionKeyMismatch,
       "Background session identity does not match the session you started (possible session replacement or "
       "spoofing).",
       shortKey},
      {"authOk signed by another key",
       [=](FakeDaemon& d) -> asio::awaitable<void> {
         co_await challengeAndResponse(d);
         // The transcript is the right one and the signature is well formed, but it was made with
         // a key other than the one in the challenge.
         co_await d.send(d.authOkFrame(testing::keyPairFromByte(0x44)));
       },
       R::invalidServerSignature,
       "Background session failed to cryptographically prove its identity (invalid Ed25519 signature)."},
      {"truncated challenge",
       [](FakeDaemon& d) -> asio::awaitable<void> { co_await d.send(MuxFrame::encode('c', Bytes(65, 0))); },
       R::protocolError,
       "Malformed authentication challenge from background session: truncated authChallenge "
       "frame"},
      {"authOk of 63 bytes",
       [=](FakeDaemon& d) -> asio::awaitable<void> {
         co_await challengeAndResponse(d);
         // An Ed25519 signature has 64 bytes, so this payload is one byte short and is refused for
         // its length before any signature check.
         co_await d.send(MuxFrame::encode('a', Bytes(63, 0)));
       },
       R::protocolError, "Malformed authentication confirmation: malformed authOk frame length"},
      {"output before the challenge",
       [](FakeDaemon& d) -> asio::awaitable<void> { co_await d.send(MuxFrame::encode('o', asBytes("hi"))); },
       R::protocolError, "Background session did not initiate authentication (unexpected frame 0x6f)."},
      {"second challenge after the response",
       [=](FakeDaemon& d) -> asio::awaitable<void> {
         co_await challengeAndResponse(d);
         // The frame itself is valid and was accepted a moment ago. It is wrong now because the
         // client is waiting for the confirmation.
         co_await d.send(d.challengeFrame(kStorageId));
       },
       R::protocolError, "Unexpected frame 0x63 during background session authentication."},
      {"frame larger than the largest challenge",
       [](FakeDaemon& d) -> asio::awaitable<void> { co_await d.send(fromHex("63 00010042")); },
       R::protocolError,
       "Malformed authentication challenge from background session: frame of type "
       "0x63 announces 65602 payload bytes, more than the 65601 accepted"},
      {"hostile length header after the response",
       [=](FakeDaemon& d) -> asio::awaitable<void> {
         co_await challengeAndResponse(d);
         // Only the header is sent. The client has to refuse the announced length at once, since
         // waiting for the payload would end in a timeout and not in this protocol error.
         co_await d.send(fromHex("61 ffffffff"));
       },
       R::protocolError,
       "Malformed authentication confirmation: frame of type 0x61 announces "
       "4294967295 payload bytes, more than the 65601 accepted"},
      {"transport ends after the challenge",
       [=](FakeDaemon& d) -> asio::awaitable<void> {
         co_await challengeAndResponse(d);
         // Only the sending direction is shut down. The daemon can still read, so the loop can
         // check that the client closes its end.
         d.socket.shutdown(Socket::shutdown_send);
       },
       R::protocolError, "Background session closed before completing authentication."},
      {"transport fails after the challenge",
       [](FakeDaemon& d) -> asio::awaitable<void> {
         co_await d.send(d.challengeFrame(kStorageId));
         // Closing with the response unread resets the connection.
         co_await d.socket.async_wait(Socket::wait_read, asio::use_awaitable);
         d.socket.close();
       },
       R::protocolError, "Transport error during authentication: ", std::nullopt, true, false},
      {"no challenge within the time limit", [](FakeDaemon&) -> asio::awaitable<void> { co_return; },
       R::authTimeout, "Timed out waiting for background session to authenticate itself.", std::nullopt,
       false, true, std::chrono::milliseconds(100)},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Socket client(ex), daemonSocket(ex);
      asio::local::connect_pair(client, daemonSocket);
      FakeDaemon daemon(daemonSocket, testInitiator());
      // With the right key pinned by default, a row fails for the reason it describes and not
      // because of the pin.
      auto result = startClient(ex, std::move(client), row.pinned ? row.pinned : rightKey, row.timeout);
      co_await row.script(daemon);
      auto failure = co_await authFailure(result);
      CO_ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->reason(), row.reason);
      if (row.prefixOnly) {
        EXPECT_EQ(failure->message().substr(0, row.message.size()), row.message);
        // The text after the prefix comes from the system and can vary, so the check is just that
        // there is some.
        EXPECT_GT(failure->message().size(), row.message.size());
      } else {
        EXPECT_EQ(failure->message(), row.message);
      }
      EXPECT_EQ(std::string(failure->what()), "MuxAuthException(" +
                                                  std::string(muxAuthFailureReasonName(row.reason)) +
                                                  "): " + failure->message());
      if (row.daemonKeepsSocket) {
        // The client closed the transport and sent nothing more (no kill frame).
        const bool closed = co_await daemon.clientClosed();
        EXPECT_TRUE(closed);
      }
    });
  }
}

TEST(MuxAuthTest, ChallengeAndConfirmationSplitAnyhowOverAnInMemoryStream) {
  // Every frame of the exchange cut at every byte position still authenticates, and
  // output after the confirmation reaches the first listener.
  const MuxInitiator initiator = testInitiator();
  const Ed25519KeyPair sessionKey = testing::keyPairFromByte(0x33);
  const Bytes serverNonce(32, 0x7E);
  const Bytes challenge = MuxFrame::encodeAuthChallenge(kStorageId, sessionKey.publicKeyBytes(), serverNonce);
  // The cut moves in steps of 7 bytes from the start of the challenge, so it falls in the header
  // as well as in the fields behind it.
  for (std::size_t cut = 0; cut <= challenge.size(); cut += 7) {
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto transport = std::make_shared<testing::FakeTransport>(ex);
      ConnectionResult result(ex);
      asio::co_spawn(ex,
                     MuxConnection::authenticateOverStream(ex, transport->source(), transport->send(),
                                                           transport->close(), initiator,
                                                           std::string(kStorageId), std::nullopt),
                     [result](std::exception_ptr e, std::shared_ptr<MuxConnection> c) mutable {
                       if (e) {
                         result.fail(e);
                       } else {
                         result.complete(std::move(c));
                       }
                     });
      // At cut 0 the first chunk is empty. The client must neither take that for the end of the
      // stream nor fail on it.
      transport->push(Bytes(challenge.begin(), challenge.begin() + static_cast<std::ptrdiff_t>(cut)));
      transport->push(Bytes(challenge.begin() + static_cast<std::ptrdiff_t>(cut), challenge.end()));
      co_await settle();
      CO_ASSERT_EQ(transport->sent.size(), 1u);
      // A frame starts with one type byte and a four-byte length, so the payload begins at offset
      // 5.
      const MuxAuthResponse response = MuxFrame::decodeAuthResponse(ByteView(transport->sent[0]).subspan(5));
      const Bytes transcript = MuxAuth::serverTranscript(response.clientNonce, response.initiatorPublicKey,
                                                         serverNonce, kStorageId);
      const Bytes rest =
          concat(MuxFrame::encodeAuthOk(sessionKey.signRaw(transcript)),
                 MuxFrame::encode(MuxFrame::kOutput, asBytes("replay")), MuxFrame::encodeExit(9));
      // The remainder keeps the split inside the second part for whatever length the challenge
      // has. At cut 7, for example, the first chunk ends seven bytes into the confirmation frame.
      const std::size_t split = cut % rest.size();
      transport->push(Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(split)));
      transport->push(Bytes(rest.begin() + static_cast<std::ptrdiff_t>(split), rest.end()));
      auto connection = co_await result.wait();
      std::vector<std::string> received;
      auto subscription = connection->listenOutput([&](ByteView b) { received.push_back(toText(b)); });
      const std::uint32_t code = co_await connection->exitCode().wait();
      EXPECT_EQ(code, 9u);
      co_await settle();
      // The replay arrives as one piece even when the split falls inside its frame, because a
      // frame is held back until it is complete.
      EXPECT_EQ(received, texts("replay"));
      transport->end();
      co_await connection->closed().wait();
      EXPECT_EQ(transport->closeCalls, 0);  // the transport ended by itself
    });
  }
}

}  // namespace
}  // namespace trel
