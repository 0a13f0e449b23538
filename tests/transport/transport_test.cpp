/*
 * Drives the client side of the SSH transport against a scripted server over an in-memory pipe and
 * compares the exact failure text, the negotiated state or the bytes the server saw. Server and
 * client are coroutines on one executor inside runAsync; they report through local variables
 * captured by reference, which the test body checks once runAsync has returned. Tests that need
 * only a normal handshake go through handshakeWith and its two callbacks, while those that need
 * raw packets, their own limits or an early listener build the server and transport themselves.
 * The last test checks text forms without a connection.
 */
#include "transport/transport.h"

#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "crypto/rsa_evp.h"
#include "support/async_test.h"
#include "support/fake_ssh_server.h"

namespace trel {
namespace {

using testing::FakePipeServer;
using testing::FakeServerScript;
using testing::FakeServerSession;
using testing::runAsync;

/// A started transport over the in-memory pipe to `server`.
std::shared_ptr<SSHTransport> connectTo(FakePipeServer& server) {
  // Creating and starting are separate steps. Tests that must set limits or attach a listener
  // before the first bytes arrive do both themselves instead of calling this helper.
  auto transport = SSHTransport::create(server.takeClientStream());
  transport->start();
  return transport;
}

/// The text form of the failure of `ready`, or "" when it succeeded.
asio::awaitable<std::string> readyError(SSHTransport& transport) {
  try {
    // Completes when the handshake is done and throws when it fails. Only std::exception is turned
    // into text; anything else passes through to the caller.
    co_await transport.ready();
  } catch (const std::exception& e) {
    // The text is copied into the returned string here, because what() points into an exception
    // that ends with this handler.
    co_return e.what();
  }
  co_return "";
}

/// Runs a fake server with `script`, connects a transport and returns the
/// failure of `ready` ("" on success); `after` runs on the server once the
/// handshake is done.
std::string handshakeWith(FakeServerScript script,
                          std::function<asio::awaitable<void>(FakeServerSession&)> after = {},
                          std::function<asio::awaitable<void>(SSHTransport&)> client = {}) {
  // Written inside the coroutine and read after it, so this relies on runAsync returning only when
  // the coroutine has finished. The same holds for script, after and client, which the lambdas use
  // by reference.
  std::string result;
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakePipeServer server(ex, [&](FakeServerSession& session) -> asio::awaitable<void> {
      // The server callback is skipped when the handshake reports false or no callback was given,
      // so variables it should fill keep their initial values.
      if (co_await session.handshake(script) && after) co_await after(session);
    });
    auto transport = connectTo(server);
    result = co_await readyError(*transport);
    // Runs even when the handshake failed, as the result is not looked at here. A client callback
    // that depends on a working connection has to check the state itself.
    if (client) co_await client(*transport);
    transport->close();
  });
  return result;
}

TEST(SSHTransportTest, IdentificationVariants) {
  // Each row is one server opening and the failure expected from it, with an empty error meaning
  // that the handshake completes. In the first row the pieces join to "SSH-2.0-Fake_1.0" after two
  // banner lines, one of which ends in a bare LF. Version 1.99 is accepted like 2.0, whereas 1.5
  // is refused.
  struct Case {
    std::vector<std::string> preamble;
    std::string error;
  } cases[] = {
      // Banner lines, the identification line split across writes, then the KEXINIT.
      {{"Welcome to the fake server\r\n", "second banner line\n", "SSH-2.0-Fa", "ke_1.0\r\n"}, ""},
      {{"SSH-1.99-Compat\r\n"}, ""},
      {{"SSH-1.5-Old\r\n"}, "SSHIdentificationException: Unsupported SSH protocol version: 1.5"},
      // The line as received, made safe to show: CR LF become U+FFFD.
      {{"SSH-2.0x\r\n"},
       "SSHIdentificationException: Invalid SSH identification format: SSH-2.0x\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    FakeServerScript script;
    script.preamble = c.preamble;
    // The last piece of the preamble identifies the failing row in the output.
    EXPECT_EQ(handshakeWith(script), c.error) << c.preamble.back();
  }
}

TEST(SSHTransportTest, IdentificationIsBounded) {
  FakeServerScript longLine;
  // 9 * 1024 = 9216 bytes without a line end, so the limit of 8192 has to trigger on an unfinished
  // line instead of waiting for its LF.
  longLine.preamble = {std::string(9 * 1024, 'x')};
  EXPECT_EQ(handshakeWith(longLine),
            "SSHIdentificationException: Identification line longer than 8192 bytes");

  FakeServerScript manyLines;
  // Each banner line is 1000 + 2 = 1002 bytes, well under the line limit, so only the limit on the
  // total can fail here. 65 lines make 65130 bytes and the 66th brings the sum to 66132, past
  // 65536; the valid identification after the 70 lines comes too late.
  std::string line(1000, 'b');
  line += "\r\n";
  std::string banner;
  for (int i = 0; i < 70; ++i) banner += line;
  manyLines.preamble = {banner, "SSH-2.0-Late\r\n"};
  EXPECT_EQ(handshakeWith(manyLines),
            "SSHIdentificationException: More than 65536 bytes before the server identification");
}

TEST(SSHTransportTest, ClientOrderWinsAndSessionStateIsKept) {
  FakeServerScript script;
  // The server lists aes128-ctr first while the client prefers aes256-ctr. Both sides support
  // both, so the result shows whose order decides.
  script.ciphers = {"aes128-ctr", "aes256-ctr"};
  std::string clientLine;
  // The returned error is dropped: the client callback runs in either case, and its check for the
  // active state fails if the handshake did not complete.
  handshakeWith(
      script,
      [&](FakeServerSession& session) -> asio::awaitable<void> {
        clientLine = session.clientIdentification();
        co_return;
      },
      [&](SSHTransport& t) -> asio::awaitable<void> {
        EXPECT_EQ(t.state(), SSHTransportState::active);
        EXPECT_EQ(t.negotiated().value().encC2S, "aes256-ctr");
        EXPECT_EQ(t.negotiated().value().kex, "curve25519-sha256");
        // The session id is the hash of the first key exchange, and SHA-256 gives 32 bytes.
        EXPECT_EQ(t.sessionId().size(), 32u);
        EXPECT_TRUE(t.serverHostKey() && t.serverHostKey()->type() == "ssh-ed25519");
        EXPECT_EQ(*t.serverIdentification(), "SSH-2.0-FakeServer_1.0");
        co_return;
      });
  EXPECT_EQ(clientLine, "SSH-2.0-TREL_0.1.0");
}

TEST(SSHTransportTest, NegotiationFailureNamesTheList) {
  FakeServerScript script;
  // A cipher the client does not offer, so the two lists have nothing in common. The
  // client-to-server list is the one named in the error.
  script.ciphers = {"aes128-gcm@openssh.com"};
  EXPECT_EQ(
      handshakeWith(script),
      "SSHNegotiationException: Algorithm negotiation failed for encryption_algorithms_client_to_server: "
      "Client: [aes256-ctr, aes192-ctr, aes128-ctr, aes256-cbc, aes128-cbc] vs Server: "
      "[aes128-gcm@openssh.com]");
}

TEST(SSHTransportTest, NegotiationFailureAgainstThousandsOfNamesIsShort) {
  FakeServerScript script;
  script.kex.clear();
  // Names k0 to k9999, none of which the client knows. The error must quote the first 8 and count
  // the rest, 10000 - 8 = 9992, so that a server cannot inflate the message with a long list.
  for (int i = 0; i < 10000; ++i) script.kex.push_back("k" + std::to_string(i));
  const std::string error = handshakeWith(script);
  EXPECT_LT(error.size(), 400u) << error.substr(0, 400);
  EXPECT_TRUE(error.starts_with("SSHNegotiationException: Algorithm negotiation failed for kex_algorithms: "))
      << error.substr(0, 400);
  EXPECT_TRUE(error.ends_with("vs Server: [k0, k1, k2, k3, k4, k5, k6, k7, ... (9992 more)]"))
      << error.substr(0, 400);
}

TEST(SSHTransportTest, KeyExchangeMessagesOutOfOrderAreProtocolErrors) {
  // The contents are filler. The reply must be refused because of when it arrives, before its key
  // or signature matters.
  KexReplyMessage reply;
  reply.hostKey = {1, 2, 3};
  reply.serverPublic = Bytes(32, 9);
  reply.signature = {4, 5, 6};
  // Built with the client's factory but sent by the server, which works because both sides use the
  // same message format and it offers exactly what the client supports.
  const Bytes kexInit = KexInitMessage::createClient().toBytes();
  struct Case {
    const char* name;
    std::vector<Bytes> sent;  // after the identification line
    std::string error;
  } cases[] = {
      {"reply before KEXINIT",
       {reply.toBytes()},
       "SSHTransportException: Protocol error: key exchange reply before the server's KEXINIT"},
      {"NEWKEYS before the reply",
       {kexInit, NewKeysMessage().toBytes()},
       "SSHTransportException: Protocol error: NEWKEYS before the key exchange reply"},
      {"NEWKEYS first",
       {NewKeysMessage().toBytes()},
       "SSHTransportException: Protocol error: NEWKEYS before the key exchange reply"},
      {"second KEXINIT",
       {kexInit, kexInit},
       "SSHTransportException: Protocol error: KEXINIT during a key exchange"},
      {"init message from the server",
       {kexInit, KexEcdhInitMessage(Bytes(32, 9)).toBytes()},
       "SSHTransportException: Protocol error: the server sent a key exchange init message"},
  };
  for (const auto& c : cases) {
    std::string result;
    std::vector<Bytes> received;
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      FakePipeServer server(ex, [&](FakeServerSession& session) -> asio::awaitable<void> {
        // Only the identification line is sent here; the packets that follow are chosen by the
        // row, without the script's normal handshake.
        co_await session.identify();
        for (const Bytes& payload : c.sent) co_await session.send(payload);
        // The end of the stream must not be what ends the handshake.
        received = co_await session.receiveUntilClosed();
      });
      auto transport = connectTo(server);
      result = co_await readyError(*transport);
      // The server assigns received only when its reading ends, so leaving before it has finished
      // could find the list still empty.
      co_await server.finished().wait();
    });
    EXPECT_EQ(result, c.error) << c.name;
    ASSERT_FALSE(received.empty()) << c.name;
    // The disconnect must be the last thing the client sent. It can be parsed directly because no
    // row gets as far as new keys.
    auto disconnect = parseSSHMessage(received.back());
    ASSERT_TRUE(disconnect->as<DisconnectMessage>()) << c.name;
    // 2 is the standard SSH reason code for a protocol error.
    EXPECT_EQ(disconnect->as<DisconnectMessage>()->reasonCode, 2u) << c.name;
    EXPECT_EQ(disconnect->as<DisconnectMessage>()->description, c.error) << c.name;
  }
}

TEST(SSHTransportTest, ServerThatNeverReadsStallsOnlyItself) {
  // Unknown messages before KEXINIT each call for an UNIMPLEMENTED answer; the
  // server never reads them. The flood is far more than the pipes, the read
  // buffer and the output limit together can take.
  constexpr std::size_t kFlood = 4 * 1024 * 1024;
  bool floodWritten = false;
  std::string result;
  std::size_t unsent = 0;
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakePipeServer server(ex, [&](FakeServerSession& session) -> asio::awaitable<void> {
      co_await session.identify("SSH-2.0-Flood\r\n");
      const Bytes unknown = {200, 1, 2, 3};
      // Suspends once the client stops taking input, so the lines after it are reached only if the
      // client consumed the whole 4 MiB.
      co_await session.flood(unknown, kFlood);
      floodWritten = true;
      session.close();
    });
    auto transport = SSHTransport::create(server.takeClientStream());
    // The stall limit is short to keep the test quick, and the key exchange limit is set to 5
    // minutes so that it cannot be what ends the handshake. Both are set before start so that they
    // apply from the first byte.
    transport->setLimits(
        {.keyExchange = std::chrono::minutes(5), .stalledOutput = std::chrono::milliseconds(200)});
    transport->start();
    result = co_await readyError(*transport);
    unsent = transport->unsentBytes();
  });
  EXPECT_FALSE(floodWritten) << "the client read the whole flood";
  // Only the start and end of the text are compared, because the byte count between them depends
  // on how the reads and writes happened to fall.
  EXPECT_TRUE(result.starts_with("SSHTransportException: Server stopped reading: ")) << result;
  EXPECT_TRUE(result.ends_with(" bytes unsent after 200 ms")) << result;
  // Reading has to pause once unsent output reaches the high-water mark. The extra 1024 bytes
  // leave room for answers that were queued while passing it.
  EXPECT_LE(unsent, SSHTransport::kReadPauseHighWater + 1024);
}

TEST(SSHTransportTest, BadHostKeySignatureDisconnectsWithProtocolError) {
  // Two ways to present a bad signature: one with damaged contents, and one labelled with an
  // algorithm other than the negotiated one. Both must give the same error and the same
  // disconnect.
  for (bool renamed : {false, true}) {
    FakeServerScript script;
    if (renamed) {
      script.signatureAlgorithm = "rsa-sha2-256";  // not the negotiated host key algorithm
    } else {
      script.corruptSignature = true;
    }
    std::optional<Bytes> disconnect;
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      FakePipeServer server(ex, [&](FakeServerSession& session) -> asio::awaitable<void> {
        try {
          co_await session.handshake(script);
        } catch (...) {
          // The client gave up: look at what it sent instead of NEWKEYS.
        }
        // The first payload byte is the message number. The payload is copied out because the
        // session is not available outside this callback.
        for (const auto& payload : session.skipped()) {
          if (payload[0] == DisconnectMessage::kId) disconnect = payload;
        }
      });
      auto transport = connectTo(server);
      EXPECT_EQ(co_await readyError(*transport),
                "SSHTransportException: Server host key signature verification failed");
      EXPECT_EQ(transport->state(), SSHTransportState::closed);
      co_await server.finished().wait();  // it has read all the client sent
    });
    ASSERT_TRUE(disconnect.has_value());
    SSHReader reader(*disconnect);
    // Steps over the message number, since parse begins with the fields after it.
    reader.readByte();
    auto m = DisconnectMessage::parse(reader);
    EXPECT_EQ(m.reasonCode, 2u);
    EXPECT_EQ(m.description, "SSHTransportException: Server host key signature verification failed");
  }
}

/// An RSA host key of any size, signing "rsa-sha2-256" through OpenSSL (the library's own
/// key pair refuses small keys).
class AnySizeRsaHostKey final : public SSHKeyPair {
 public:
  // The key is generated in the initializer list because the body already reads it through param
  // to build the public key.
  explicit AnySizeRsaHostKey(unsigned bits) : SSHKeyPair(std::nullopt), key_(EVP_RSA_gen(bits)) {
    publicKey_ = SSHPublicKey::parse(
        SSHRsaPublicKey::encodeBlob(param(OSSL_PKEY_PARAM_RSA_N), param(OSSL_PKEY_PARAM_RSA_E)));
  }
  SSHPublicKeyPtr publicKey() const override { return publicKey_; }
  // An SSH signature is two length-prefixed strings, the algorithm name and then the signature
  // bytes. The name must agree with the hash passed to OpenSSL, here SHA-256.
  Bytes sign(ByteView data) const override {
    SSHWriter writer;
    writer.writeUtf8String("rsa-sha2-256").writeString(rsa::signPkcs1(key_.get(), EVP_sha256(), data));
    return std::move(writer).toBytes();
  }
  // The tests never export this key; the override exists only to satisfy the base class.
  std::string toOpenSSHPrivateKey() const override { return {}; }

 private:
  BigInt param(const char* name) const {
    // Starting from null makes OpenSSL allocate the number, which the caller then owns; BignumPtr
    // takes it over below.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key_.get(), name, &bn), 1);
    return BigInt(BignumPtr(bn));
  }

  rsa::EvpPkeyPtr key_;
  SSHPublicKeyPtr publicKey_;
};

// 512 and 768 bits fall below the minimum, and 1024 is the smallest size accepted, so the last row
// pins the boundary itself.
TEST(SSHTransportTest, RsaHostKeysBelow1024BitsAreRefused) {
  struct Case {
    unsigned bits;
    std::string error;
  } cases[] = {
      {512,
       "SSHTransportException: Server host key refused: RSA key of 512 bits is too small (at least 1024 "
       "bits are required)"},
      {768,
       "SSHTransportException: Server host key refused: RSA key of 768 bits is too small (at least 1024 "
       "bits are required)"},
      {1024, ""},
  };
  for (const auto& c : cases) {
    FakeServerScript script;
    // The server offers only the algorithm this key signs with, so negotiation has to choose it.
    script.hostKey = {"rsa-sha2-256"};
    script.hostKeyPair = std::make_shared<AnySizeRsaHostKey>(c.bits);
    EXPECT_EQ(handshakeWith(script), c.error) << c.bits;
  }
}

TEST(SSHTransportTest, NewKeysAndTheNextPacketInOneRead) {
  FakeServerScript script;
  // Makes the server write an encrypted IGNORE directly behind NEWKEYS. The client must switch
  // keys between two packets of the same input, or the second one would be decoded wrongly.
  script.newKeysWithNextPacket = true;
  bool sawIgnore = false;
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakePipeServer server(ex, [&](FakeServerSession& session) -> asio::awaitable<void> {
      co_await session.handshake(script);
      // Serves as an end marker: messages arrive in order, so once the client has seen this one,
      // the IGNORE has already been delivered or was lost.
      co_await session.send(ServiceAcceptMessage("ssh-userauth").toBytes());  // comes after the IGNORE
      // Keeps the server's side of the connection open until the client sends something or closes.
      co_await session.receive();
    });
    auto transport = SSHTransport::create(server.takeClientStream());
    // Listen before starting: the IGNORE arrives together with NEWKEYS.
    OneShot<void> marker(ex);
    // The second callback completes the marker when the stream ends, so a failed connection leads
    // to a failed check instead of a wait that never ends.
    auto sub = transport->messages().listen(
        [&](const SSHMessagePtr& m) {
          if (m->as<IgnoreMessage>()) sawIgnore = true;
          if (m->as<ServiceAcceptMessage>()) marker.complete();
        },
        [&] { marker.complete(); });
    transport->start();
    co_await transport->ready();
    co_await marker.wait();
    transport->close();
  });
  EXPECT_TRUE(sawIgnore);
}

TEST(SSHTransportTest, UnknownMessageIsAnsweredWithUnimplemented) {
  std::optional<std::uint32_t> unimplementedSequence;
  std::uint32_t sentSequence = 0;
  bool stillAlive = false;
  handshakeWith(
      {},
      [&](FakeServerSession& session) -> asio::awaitable<void> {
        // Read before sending, because this is the number the next packet will carry and sending
        // moves the counter on.
        sentSequence = session.sendSequence();
        const Bytes unknown = {200, 1, 2, 3};
        co_await session.send(unknown);
        auto reply = co_await session.receive();
        if (reply && (*reply)[0] == UnimplementedMessage::kId) {
          // The answer holds the message number followed by a uint32 with the sequence number of
          // the packet it refers to.
          SSHReader r(*reply);
          r.readByte();
          unimplementedSequence = r.readUint32();
        }
        // A normal message after the unknown one shows that the connection still delivers to
        // listeners.
        co_await session.send(ServiceAcceptMessage("ssh-userauth").toBytes());
        co_await session.receive();
      },
      [&](SSHTransport& t) -> asio::awaitable<void> {
        OneShot<void> accepted(t.executor());
        auto sub = t.messages().listen([&](const SSHMessagePtr& m) {
          if (m->as<ServiceAcceptMessage>()) accepted.complete();
        });
        co_await accepted.wait();
        stillAlive = t.state() == SSHTransportState::active;
      });
  ASSERT_TRUE(unimplementedSequence.has_value());
  EXPECT_EQ(*unimplementedSequence, sentSequence);
  EXPECT_TRUE(stillAlive);
}

TEST(SSHTransportTest, ServerInitiatedRekeyHoldsBackUpperLayerMessages) {
  std::vector<Bytes> interleaved;
  std::optional<Bytes> afterRekey;
  bool rekeyed = false;
  handshakeWith(
      {},
      [&](FakeServerSession& session) -> asio::awaitable<void> {
        // Collects whatever the client sends during the key exchange that is not part of it. The
        // list must stay empty, and the held-back request must then be the first message received
        // under the new keys.
        interleaved = co_await session.rekey();
        afterRekey = co_await session.receive();
        co_await session.send(ServiceAcceptMessage("ssh-userauth").toBytes());
        co_await session.receive();
      },
      [&](SSHTransport& t) -> asio::awaitable<void> {
        // Wait until the re-key has started (the transport announces no event for
        // that), then send an upper-layer message.
        co_await testing::waitUntil(
            [&] { return t.state() != SSHTransportState::active || t.completedKeyExchanges() >= 2; },
            "the server's re-key");
        // Kept for comparison at the end: a re-key brings new keys, but the session id stays that
        // of the first exchange.
        Bytes sessionId = t.sessionId();
        t.sendMessage(ServiceRequestMessage("ssh-userauth"));
        OneShot<void> accepted(t.executor());
        auto sub = t.messages().listen([&](const SSHMessagePtr& m) {
          if (m->as<ServiceAcceptMessage>()) accepted.complete();
        });
        co_await accepted.wait();
        rekeyed = t.completedKeyExchanges() == 2 && t.sessionId() == sessionId;
      });
  EXPECT_TRUE(interleaved.empty()) << "an upper-layer message went out during the re-key";
  ASSERT_TRUE(afterRekey.has_value());
  EXPECT_EQ((*afterRekey)[0], ServiceRequestMessage::kId);
  EXPECT_TRUE(rekeyed);
}

TEST(SSHTransportTest, RekeyWithAnotherHostKeyFails) {
  std::string closeError;
  handshakeWith(
      {},
      [&](FakeServerSession& session) -> asio::awaitable<void> {
        // The handshake itself succeeds with the original key, so the failure can come only from
        // the different key in this second exchange.
        co_await session.rekey(/*changeHostKey=*/true);
      },
      [&](SSHTransport& t) -> asio::awaitable<void> {
        try {
          // Throws the reason when the transport closes with an error. After an ordinary close
          // closeError would stay empty and the comparison below would fail.
          co_await t.closed().wait();
        } catch (const std::exception& e) {
          closeError = e.what();
        }
      });
  EXPECT_EQ(closeError, "SSHTransportException: Server host key changed during re-key");
}

TEST(SSHTransportTest, ServerLeavingDuringHandshakeFailsAtOnce) {
  FakeServerScript script;
  // The server identifies itself and leaves without a KEXINIT, so the client is still waiting when
  // the stream ends.
  script.closeAfterPreamble = true;
  // The end of the connection itself fails it, long before the key-exchange
  // limit could end the wait instead.
  EXPECT_EQ(handshakeWith(script),
            "SSHTransportException: Connection closed by the server during the handshake");
}

TEST(SSHTransportTest, ServerDisconnectAfterHandshakeReachesTheStream) {
  std::string description;
  std::string lost;
  handshakeWith(
      {},
      [&](FakeServerSession& session) -> asio::awaitable<void> {
        co_await session.receive();  // the client listens now
        co_await session.send(DisconnectMessage(11, "bye \x1b[31m").toBytes());
      },
      [&](SSHTransport& t) -> asio::awaitable<void> {
        OneShot<void> done(t.executor());
        // The listener is attached before the IGNORE goes out. The server waits for that message
        // before it disconnects, so the disconnect cannot arrive unobserved.
        auto sub = t.messages().listen(
            [&](const SSHMessagePtr& m) {
              if (auto d = m->as<DisconnectMessage>()) description = d->description;
            },
            [&] { done.complete(); });
        t.sendMessage(IgnoreMessage());
        co_await done.wait();
        EXPECT_EQ(t.state(), SSHTransportState::closed);
        try {
          // Rethrowing is the way to read the text out of an exception pointer. It requires a
          // pointer that is not null, which is why this comes after the wait for the stream to
          // end.
          std::rethrow_exception(t.connectionLostError());
        } catch (const std::exception& e) {
          lost = e.what();
        }
      });
  EXPECT_EQ(description, "bye \x1b[31m");  // the stream has the message as sent
  // What is cut short by it says why, in a form safe to show.
  EXPECT_EQ(lost, "SSHTransportException: Connection lost: Server disconnected (reason 11): bye \uFFFD[31m");
}

TEST(SSHTransportTest, MalformedServersFailCleanly) {
  // A packet starts with a four-byte length that counts the padding-length byte, the payload and
  // the padding. Four 0xff bytes read as 4294967295. The truncated row announces 0x40 = 64 bytes
  // and delivers 2. With length 12 at most 11 bytes can be padding, so 13 is invalid, while 11 is
  // valid but leaves 12 - 1 - 11 = 0 bytes of payload.
  struct Case {
    const char* name;
    // Rows containing zero bytes pass an explicit size, because a string built from a plain
    // literal would end at the first one.
    std::string raw;  // written right after the identification line instead of a KEXINIT
    std::string error;
  } cases[] = {
      {"garbage", "\xff\xff\xff\xff garbage after the identification line",
       "SSHPacketException: Corrupt SSH packet length: 4294967295"},
      {"tiny length", std::string("\x00\x00\x00\x04\x00\x00\x00\x00", 8),
       "SSHPacketException: Corrupt SSH packet length: 4"},
      {"truncated", std::string("\x00\x00\x00\x40\x04\x14", 6),
       "SSHTransportException: Connection closed by the server during the handshake"},
      {"padding too long",
       std::string("\x00\x00\x00\x0c\x0d\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16),
       "SSHPacketException: Invalid padding length: 13 in packet length: 12"},
      {"empty payload", std::string("\x00\x00\x00\x0c\x0b\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16),
       "SSHBufferException: Cannot parse empty SSH message"},
  };
  for (const auto& c : cases) {
    std::string result;
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      FakePipeServer server(ex, [&](FakeServerSession& session) -> asio::awaitable<void> {
        co_await session.sendRaw(asBytes("SSH-2.0-Broken\r\n"));
        // Sent as raw bytes, since the session's normal send would wrap them in a well-formed
        // packet.
        co_await session.sendRaw(asBytes(c.raw));
        co_await session.closeAfterClient();
      });
      auto transport = connectTo(server);
      result = co_await readyError(*transport);
    });
    EXPECT_EQ(result, c.error) << c.name;
  }
}

TEST(SSHTransportTest, TextForms) {
  EXPECT_EQ(toString(SSHTransportState::newKeysSent), "SSHTransportState.newKeysSent");
  // Every value is different, so two fields printed in the wrong order or under the wrong label
  // would show up.
  SSHNegotiatedAlgorithms n{"k", "h", "ec", "es", "mc", "ms", "cc", "cs"};
  EXPECT_EQ(
      n.toString(),
      "SSHNegotiatedAlgorithms(\n  kex: k,\n  hostKey: h,\n  encC2S: ec,\n  encS2C: es,\n  macC2S: mc,\n"
      "  macS2C: ms,\n  compC2S: cc,\n  compS2C: cs\n)");
}

}  // namespace
}  // namespace trel
