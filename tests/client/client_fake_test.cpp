// The authentication client, the connection layer, channels and the client
// facade against the library's own fake server, for the cases a real server
// cannot be made to produce on demand.
#include <gtest/gtest.h>

#include <map>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "base/utf8.h"
#include "client/ssh_client.h"
#include "protocol/buffer.h"
#include "support/accept_any_host_key.h"
#include "support/async_test.h"
#include "support/expect_throws.h"
#include "support/fake_ssh_server.h"
#include "support/process.h"

namespace trel {
namespace {

using testing::FakeServer;
using testing::FakeServerSession;
using testing::outcomeOf;
using testing::runAsync;

// The number acceptChannel gives the server's end of a channel. The lost-connection test adds its
// count of opens to this value, giving 8 and 9, so that its two confirmed channels have different
// numbers.
constexpr std::uint32_t kServerChannel = 7;

/// Parses a received payload.
SSHMessagePtr parse(const std::optional<Bytes>& payload) {
  // An empty payload means the connection has ended. Throwing here lets a server script chain
  // parse(co_await s.receive()) without testing each read, and an early end stops the script.
  if (!payload) throw std::runtime_error("connection ended");
  return parseSSHMessage(*payload);
}

/// Server side: accepts the service request and the first authentication request.
asio::awaitable<void> acceptLogin(FakeServerSession& s) {
  // The result is dropped: parsing only makes a lost connection or an unreadable payload throw.
  // The type of the message is not checked here.
  parse(co_await s.receive());  // service request
  co_await s.send(ServiceAcceptMessage("ssh-userauth").toBytes());
  parse(co_await s.receive());  // authentication request
  // Success is sent whatever the credentials were, which is why withClient can log in with "u" and
  // "p".
  co_await s.send(UserauthSuccessMessage().toBytes());
}

/// Server side: confirms the next channel open with the given window and packet size.
asio::awaitable<std::uint32_t> acceptChannel(FakeServerSession& s, std::uint32_t window = 0x200000,
                                             std::uint32_t maxPacket = 32768) {
  // Messages that arrive before the open are read and dropped. A script that wants to look at one
  // of them must read it before calling this.
  SSHMessagePtr open = parse(co_await s.receive());
  while (!open->as<ChannelOpenMessage>()) open = parse(co_await s.receive());  // skip data of other channels
  ChannelOpenConfirmationMessage confirm;
  // The two ends number a channel separately. The sender number in the client's open becomes the
  // recipient number of whatever the server sends on that channel, so it is also what the caller
  // gets back.
  confirm.recipientChannel = open->as<ChannelOpenMessage>()->senderChannel;
  confirm.senderChannel = kServerChannel;
  confirm.initialWindowSize = window;
  confirm.maximumPacketSize = maxPacket;
  co_await s.send(confirm.toBytes());
  co_return confirm.recipientChannel;
}

/// Runs `server` on a fake server and `client` with a connected, authenticated client.
void withClient(std::function<asio::awaitable<void>(FakeServerSession&)> server,
                std::function<asio::awaitable<void>(std::shared_ptr<SSHClient>)> client, bool login = true) {
  // Both callbacks are captured by reference, and the tests read their results right after
  // withClient returns. That relies on runAsync returning only when this coroutine has ended.
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeServer fake(ex, [&](FakeServerSession& s) -> asio::awaitable<void> {
      const testing::FakeServerScript script;
      co_await s.handshake(script);
      // The flag has to act on both sides. With false, nobody answers the client's service request
      // here, so a test that logs in must script that exchange in its own server callback.
      if (login) co_await acceptLogin(s);
      co_await server(s);
    });
    auto c = co_await SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(fake.port()),
                                         std::chrono::seconds(10), testing::acceptAnyHostKey());
    if (login) co_await c->authenticatePassword("u", "p");
    co_await client(c);
    // Closing comes before the wait because many server scripts read until the connection ends. In
    // the other order both sides would wait for each other.
    c->close();
    // The scripts write to locals of the test, such as counters and lists of messages. Waiting for
    // the script to finish makes those values final before the test checks them.
    co_await fake.finished().wait();
  });
}

// The default window is 0x200000 = 2,097,152 bytes, so half is 1,048,576. Consuming exactly 1 MiB
// leaves exactly half, which must not cause an adjustment; one more byte leaves 1,048,575 and must
// cause one that restores the full window.
TEST(SSHChannelTest, LocalWindowIsToppedUpBelowHalfAsDataIsConsumed) {
  std::vector<std::uint32_t> adjustsBeforeAck1, adjustsBeforeAck2;
  withClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        std::uint32_t channel = co_await acceptChannel(s);
        Bytes chunk(32768, 'a');
        // 32 chunks of 32,768 bytes are 1,048,576 bytes, which lands exactly on the boundary. One
        // chunk more or less would no longer tell "below half" from "at half".
        for (int i = 0; i < 32; ++i) co_await s.send(ChannelDataMessage(channel, chunk).toBytes());  // 1 MiB
        // The client's next write serves as a marker in the stream: adjustments read before it
        // were sent before it. The marker itself ends the loop and its content is not looked at.
        auto collectUntilData = [&](std::vector<std::uint32_t>& adjusts) -> asio::awaitable<void> {
          while (true) {
            auto m = parse(co_await s.receive());
            if (auto a = m->as<ChannelWindowAdjustMessage>()) adjusts.push_back(a->bytesToAdd);
            if (m->as<ChannelDataMessage>()) break;
          }
        };
        co_await collectUntilData(adjustsBeforeAck1);
        // This single byte takes the window across the boundary. It is sent only after "ack1" has
        // arrived, so its adjustment cannot land in the first list.
        const Bytes one = {'b'};
        co_await s.send(ChannelDataMessage(channel, one).toBytes());
        co_await collectUntilData(adjustsBeforeAck2);
      },
      [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<void> {
        auto channel = co_await c->connection()->openSession();
        // Output is added up by size because the test does not depend on how the bytes are divided
        // among the items that next() yields.
        std::size_t received = 0;
        while (received < 1048576) received += (co_await channel->output().next())->size();
        EXPECT_EQ(channel->localWindow(), 1048576u);
        // Written only once the whole MiB has been consumed, so an adjustment sent too early would
        // reach the server ahead of it and show up in adjustsBeforeAck1.
        co_await channel->write(toBytes("ack1"));
        received += (co_await channel->output().next())->size();
        co_await channel->write(toBytes("ack2"));
        // Back at the full 2 MiB: 1,048,575 bytes were left and 1,048,577 were added.
        EXPECT_EQ(channel->localWindow(), 0x200000u);
      });
  EXPECT_TRUE(adjustsBeforeAck1.empty());
  // The adjustment covers everything consumed since the start, 1,048,576 + 1 bytes, in a single
  // message.
  EXPECT_EQ(adjustsBeforeAck2, std::vector<std::uint32_t>{1048577});
}

// A write of 100,000 bytes meets two limits. The first 40,000 bytes of window split into 32,768 +
// 7,232; after the grant the other 60,000 split into 32,768 + 27,232. Packet size limits the first
// chunk of each pair, and the window or the end of the data limits the second.
TEST(SSHChannelTest, WritesRespectTheWindowAndThePacketSize) {
  std::vector<std::size_t> chunks;
  withClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        std::uint32_t channel = co_await acceptChannel(s, 40000, 32768);
        // Counts data bytes only and skips other messages. The count starts at 0 on each call, so
        // the second call expects the remaining 60,000 bytes and not the total.
        auto readData = [&](std::size_t total) -> asio::awaitable<void> {
          std::size_t got = 0;
          while (got < total) {
            auto m = parse(co_await s.receive());
            if (auto d = m->as<ChannelDataMessage>()) {
              chunks.push_back(d->data.size());
              got += d->data.size();
            }
          }
        };
        co_await readData(40000);
        // The zero records where the grant happened. Without it the list would not show that the
        // client stopped at 40,000 bytes until the window was raised.
        chunks.push_back(0);  // the window is used up: the client waits for more
        co_await s.send(ChannelWindowAdjustMessage(channel, 1000000).toBytes());
        co_await readData(60000);
      },
      [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<void> {
        auto channel = co_await c->connection()->openSession();
        co_await channel->write(Bytes(100000, 'x'));
        // The first window was used up completely, so what is left comes from the grant alone:
        // 1,000,000 - 60,000 = 940,000.
        EXPECT_EQ(channel->remoteWindow(), 1000000u - 60000u);
      });
  EXPECT_EQ(chunks, (std::vector<std::size_t>{32768, 7232, 0, 32768, 27232}));
}

// Three ways for a channel to end: with a status, with a signal, and with a bare close. In each
// the server closes first and the client must answer with exactly one close of its own.
TEST(SSHChannelTest, ExitStatusAndClose) {
  struct Case {
    const char* name;
    std::vector<ChannelRequestMessage> requests;
    int exitStatus;
  };
  SSHWriter status;
  // The body of an exit-status request is one 32-bit number, and it must come out of exitStatus()
  // unchanged.
  status.writeUint32(3);
  SSHWriter signal;
  // The fields of an exit-signal request in wire order: signal name, core dump flag, error text
  // and language tag. They must be written in this order because nothing in the encoding names
  // them.
  signal.writeUtf8String("KILL").writeBool(false).writeUtf8String("").writeUtf8String("");
  // A signal gives 128 without a signal number added, and a close with no request before it gives
  // 0. The requests are built for channel 0 because the real number is known only after the open.
  std::vector<Case> cases = {
      {"exit-status", {ChannelRequestMessage(0, "exit-status", false, status.toBytes())}, 3},
      {"exit-signal", {ChannelRequestMessage(0, "exit-signal", false, signal.toBytes())}, 128},
      {"nothing", {}, 0},
  };
  for (const auto& c : cases) {
    int closesFromClient = 0;
    withClient(
        [&](FakeServerSession& s) -> asio::awaitable<void> {
          std::uint32_t channel = co_await acceptChannel(s);
          // The loop takes a copy of each request, so the channel number can be filled in without
          // touching the table of cases.
          for (auto request : c.requests) {
            request.recipientChannel = channel;
            co_await s.send(request.toBytes());
          }
          co_await s.send(ChannelCloseMessage(channel).toBytes());
          // Reading goes on until the client closes the connection, so a surplus close sent late
          // is counted too.
          while (auto payload = co_await s.receive()) {
            if (parseSSHMessage(*payload)->as<ChannelCloseMessage>()) ++closesFromClient;
          }
        },
        [&](std::shared_ptr<SSHClient> c2) -> asio::awaitable<void> {
          auto channel = co_await c2->connection()->openSession();
          // Waits until the server's close has been handled. The calls below are meant to run on a
          // channel that is already closed.
          co_await channel->done().wait();
          EXPECT_EQ(co_await channel->exitStatus().wait(), c.exitStatus) << c.name;
          channel->close();  // already answered: sends nothing more
          // A request that wants a reply could wait forever on a closed channel. It must give
          // false instead.
          EXPECT_FALSE(co_await channel->sendRequest("shell", true));
          // The server counts what arrives until the client has closed the connection.
        });
    // The one close is the answer to the server's. The explicit close() in the client callback
    // must not add a second.
    EXPECT_EQ(closesFromClient, 1) << c.name;
  }
}

// Each server request that wants a reply has to get one, in the order of arrival: the server may
// be holding others back for it. The replies are recorded by message number and compared as a
// sequence.
TEST(SSHChannelTest, ServerRequestsAreRefused) {
  std::vector<std::uint8_t> replies;
  withClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        std::uint32_t channel = co_await acceptChannel(s);
        co_await s.send(GlobalRequestMessage("keepalive@openssh.com", true).toBytes());
        // 99 is the server's own number for the channel it tries to open. The refusal must carry
        // it back as the recipient, which is checked below.
        co_await s.send(ChannelOpenMessage::session(99).toBytes());
        co_await s.send(ChannelRequestMessage(channel, "keepalive@openssh.com", true).toBytes());
        // Four zero bytes are the 32-bit status 0. Unlike the keep-alive, this is a request the
        // client understands, so the expected reply is a success.
        const Bytes zeroStatus(4, 0);
        co_await s.send(ChannelRequestMessage(channel, "exit-status", true, zeroStatus).toBytes());
        ChannelExtendedDataMessage other;
        other.recipientChannel = channel;
        // Type 1 is the standard's number for error output. Type 2 has no stream to go to, yet its
        // bytes still use up the window.
        other.dataTypeCode = 2;
        other.data = Bytes(30000, 'z');
        // 34 messages take 1,020,000 bytes and leave 1,077,152, still above half of the window.
        // The 35th leaves 1,047,152, which causes the top-up; the other 15 take the 450,000 bytes
        // seen in the check below.
        for (int i = 0; i < 50; ++i) co_await s.send(other.toBytes());  // 1.5 MB in all
        co_await s.send(ChannelDataMessage(channel, toBytes("done")).toBytes());
        // Four replies and one window adjustment are expected. With fewer, the script would still
        // be waiting here.
        for (int i = 0; i < 5; ++i) {
          auto m = parse(co_await s.receive());
          replies.push_back(m->id());
          if (auto f = m->as<ChannelOpenFailureMessage>()) {
            EXPECT_EQ(f->recipientChannel, 99u);
          }
        }
      },
      [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<void> {
        auto channel = co_await c->connection()->openSession();
        // The marker comes after everything else, so all of it has been handled.
        EXPECT_EQ(toText(*co_await channel->output().next()), "done");
        // Extended data of type 2 reached no stream but was credited at once:
        // topped up once below 1 MiB, then 450,000 more bytes (and the marker) taken off.
        EXPECT_EQ(channel->output().size() + channel->errorOutput().size(), 0u);
        // 2,097,152 - 450,000 - 4 = 1,647,148. The last 4 bytes are the "done" marker, which was
        // consumed after the top-up and is too small to cause another.
        EXPECT_EQ(channel->localWindow(), 0x200000u - 450000u - 4u);
      });
  EXPECT_EQ(replies, (std::vector<std::uint8_t>{RequestFailureMessage::kId, ChannelOpenFailureMessage::kId,
                                                ChannelFailureMessage::kId, ChannelSuccessMessage::kId,
                                                ChannelWindowAdjustMessage::kId}));
}

// With a maximum packet size of 0 no data message could carry a single byte, so a write would make
// no progress. The open has to fail although the server confirmed it.
TEST(SSHConnectionTest, ZeroMaximumPacketSizeIsRefused) {
  withClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        co_await acceptChannel(s, 0x200000, 0);
        // Keeps the script waiting for the client's next message or the end of the connection, so
        // that the client meets the bad confirmation and not a script that has already finished.
        co_await s.receive();
      },
      [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<void> {
        co_await testing::expectThrowsWithMessage<SSHChannelException>(
            c->connection()->openSession(),
            "SSHChannelException: Channel open failed: the server's maximum packet size is 0");
      });
}

// Three operations are brought to different waiting points, a write short of window, a running
// command and an unanswered open, before the server drops the line. Each must end with the
// connection error and none may hang.
TEST(SSHClientTest, LostConnectionFailsEverythingPending) {
  std::vector<std::string> errors;
  withClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        // The first open gets a tiny window (a write will wait for more), the
        // second is execute's, the third stays unanswered; then the line drops.
        int opens = 0;
        // The third open and the exec request may arrive in either order, so the loop waits for
        // both. Dropping the line earlier could catch execute before it had sent its request.
        bool execSeen = false;
        // The client addresses its requests to the server's number, while the reply must carry the
        // client's number. The map leads from one to the other.
        std::map<std::uint32_t, std::uint32_t> clientChannelOf;  // server id -> client id
        while (opens < 3 || !execSeen) {
          SSHMessagePtr m = parse(co_await s.receive());
          if (auto open = m->as<ChannelOpenMessage>()) {
            // The third open is counted but gets no reply, which leaves that openSession waiting.
            if (++opens == 3) continue;
            ChannelOpenConfirmationMessage confirm;
            confirm.recipientChannel = open->senderChannel;
            // opens has already been raised, so the two confirmed channels become 8 and 9.
            confirm.senderChannel = kServerChannel + opens;
            clientChannelOf[confirm.senderChannel] = open->senderChannel;
            // With a window of 10, the write of 100 bytes has 90 left to send and waits for a
            // grant that does not come.
            confirm.initialWindowSize = opens == 1 ? 10 : 0x200000;
            confirm.maximumPacketSize = 32768;
            co_await s.send(confirm.toBytes());
          } else if (auto request = m->as<ChannelRequestMessage>()) {
            execSeen = true;
            // The success lets execute get past its request. Nothing follows on that channel, so
            // it is still waiting when the line drops.
            co_await s.send(ChannelSuccessMessage(clientChannelOf.at(request->recipientChannel)).toBytes());
          }
        }
        s.close();
      },
      [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Opened and awaited before anything else is started, so that the tiny window goes to this
        // channel and not to the one execute opens.
        auto waiting = co_await c->connection()->openSession();
        int settled = 0;
        OneShot<void> allSettled(ex);
        // Completion handler shared by the three operations. A null exception means the operation
        // ended normally; that is recorded as "no error" so that the prefix check at the end fails
        // for it.
        auto record = [&](std::exception_ptr e) {
          if (++settled == 3) allSettled.complete();
          try {
            if (e) std::rethrow_exception(e);
            errors.push_back("no error");
          } catch (const std::exception& x) {
            errors.push_back(x.what());
          }
        };
        asio::co_spawn(ex, waiting->write(Bytes(100, 'w')), record);
        // The executor starts them in this order, so execute's open goes out before the third.
        asio::co_spawn(
            ex, [c]() -> asio::awaitable<void> { co_await c->execute("true"); }, record);
        asio::co_spawn(
            ex, [c]() -> asio::awaitable<void> { co_await c->connection()->openSession(); }, record);
        // The client callback must not return before the three have settled, because withClient
        // would then close the client itself and the handlers refer to locals of this coroutine.
        co_await allSettled.wait();
      });
  ASSERT_EQ(errors.size(), 3u);
  // Only the start is compared, since a cause may follow it.
  for (const auto& e : errors) EXPECT_TRUE(e.starts_with("SSHTransportException: Connection lost")) << e;
}

// Each case answers one password request with a fixed list of messages. The outcome is turned into
// text, either the returned value or what() of the exception, so that one comparison covers both.
TEST(SSHAuthClientTest, PasswordOutcomes) {
  struct Case {
    const char* name;
    std::vector<Bytes> replies;
    std::string result;
  };
  UserauthBannerMessage banner;
  banner.message = "Authorized use only\n";
  UserauthFailureMessage failure;
  failure.methods = {"publickey", "password"};
  SSHWriter changeRequest;
  // Written by hand, with the number first, then the prompt and the language tag. The meaning of
  // 60 depends on the method in use: after a password request it asks for a new password, after a
  // public key query it accepts the key.
  changeRequest.writeByte(60).writeUtf8String("Password expired").writeUtf8String("");
  std::vector<Case> cases = {
      {"banner then success", {banner.toBytes(), UserauthSuccessMessage().toBytes()}, "true"},
      {"failure",
       {failure.toBytes()},
       "SSHAuthException: Authentication failed for user alice (available: [publickey, password])"},
      {"password change",
       {changeRequest.toBytes()},
       "SSHAuthException: The server requires a password change for user alice, which is not supported; "
       "change "
       "the password with another client (available: [])"},
      {"disconnect",
       {DisconnectMessage(14, "no more").toBytes()},
       "SSHAuthException: Disconnected during auth: no more (available: [])"},
  };
  for (const auto& c : cases) {
    std::string result;
    std::vector<std::string> banners;
    withClient(
        [&](FakeServerSession& s) -> asio::awaitable<void> {
          // The login flag is off, so this script answers the service request itself before it
          // gets to the authentication request.
          parse(co_await s.receive());
          co_await s.send(ServiceAcceptMessage("ssh-userauth").toBytes());
          auto request = parse(co_await s.receive());
          // Shows that the password arrives as given, independent of the reply that follows.
          EXPECT_EQ(request->as<UserauthRequestMessage>()->password, "secret");
          for (const auto& reply : c.replies) co_await s.send(reply);
          co_await s.receive();
        },
        [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
          // A banner may reach the listener after the login call has returned, so the test needs a
          // signal of its own to wait for.
          OneShot<void> bannerShown(co_await asio::this_coro::executor);
          auto sub = client->authClient().banners().listen([&](const std::string& b) {
            banners.push_back(b);
            bannerShown.complete();
          });
          try {
            // A returned false and an exception are different outcomes and are kept apart; the
            // refused password is expected to throw.
            result = co_await client->authenticatePassword("alice", "secret") ? "true" : "false";
          } catch (const std::exception& e) {
            result = e.what();
          }
          // The first byte of a payload is its message number. The wait is made only in the case
          // that sends a banner; in the others nothing would complete it.
          if (c.replies.front()[0] == UserauthBannerMessage::kId) co_await bannerShown.wait();
        },
        /*login=*/false);
    EXPECT_EQ(result, c.result) << c.name;
    if (std::string(c.name) == "banner then success") {
      // The banner was sent with a line break at its end. The listener gets U+FFFD in its place,
      // so server text cannot start a new line.
      EXPECT_EQ(banners, std::vector<std::string>{"Authorized use only\uFFFD"});
    }
  }
}

// The client first asks whether the key is acceptable, without a signature, and signs only after
// the server's go-ahead. The test keeps both requests and then checks the signature against data
// it rebuilds itself.
TEST(SSHAuthClientTest, PublicKeyQueryThenSignedRequest) {
  // RSA keys are offered and signed as rsa-sha2-256 while their blob says ssh-rsa.
  auto rsa = SSHKeyPair::fromPrivateKey(
      testing::runProcess(
          {"sh", "-c",
           "d=$(mktemp -d) && ssh-keygen -q -t rsa -b 2048 -N '' -f $d/k && cat $d/k && rm -rf $d"})
          .output);
  std::vector<UserauthRequestMessage> requests;
  Bytes sessionId;
  withClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        parse(co_await s.receive());
        co_await s.send(ServiceAcceptMessage("ssh-userauth").toBytes());
        // The message is copied into the vector because the parsed object is a temporary that is
        // gone at the end of the statement.
        requests.push_back(*parse(co_await s.receive())->as<UserauthRequestMessage>());
        // No field is set here: the client goes on to the signed request without the server naming
        // the algorithm or the key.
        UserauthPkOkMessage ok;
        co_await s.send(ok.toBytes());
        requests.push_back(*parse(co_await s.receive())->as<UserauthRequestMessage>());
        co_await s.send(UserauthSuccessMessage().toBytes());
        co_await s.receive();
      },
      [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
        // Called explicitly because the test uses the authentication client directly. The script
        // expects the service request as the first message.
        co_await client->authClient().requestService();
        EXPECT_TRUE(co_await client->authClient().authenticatePublicKey(*rsa, "alice"));
        // The session id is part of the signed data and belongs to this one connection, so it is
        // saved while the client is at hand.
        sessionId = client->transport()->sessionId();
      },
      false);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "publickey");
    // The signature algorithm and the key type are separate names: the request says rsa-sha2-256,
    // while the first string inside the key blob stays ssh-rsa.
    EXPECT_EQ(r.algorithm, "rsa-sha2-256");
    SSHReader blob(r.publicKey);
    EXPECT_EQ(blob.readUtf8String(), "ssh-rsa");
  }
  EXPECT_FALSE(requests[0].hasSignature);
  // Must hold before going on, because the optional signature is dereferenced below.
  ASSERT_TRUE(requests[1].hasSignature && requests[1].signature);
  // Rebuilt from the key blob the server received, so the check covers what was really sent.
  Bytes signed_ = SSHAuthClient::signatureData(sessionId, "alice", "rsa-sha2-256", requests[1].publicKey);
  // The signed data begins with the session id as a length-prefixed string. 0x20 is 32 bytes, so
  // the id takes bytes 4 to 35, which the next check compares.
  EXPECT_EQ(toHex(ByteView(signed_).first(4)), "00000020");
  EXPECT_EQ(Bytes(signed_.begin() + 4, signed_.begin() + 36), sessionId);
  // The key's own public half must accept the signature under the algorithm named in the request.
  EXPECT_TRUE(rsa->publicKey()->verifySignature(signed_, *requests[1].signature, "rsa-sha2-256"));
}

// Failures at different stages of connecting: the TCP connect, the name lookup, the key exchange,
// the packet layer and the time-out. Each must come out with its own text, and only the last may
// take as long as the time-out.
TEST(SSHClientConnectTest, EachFailureReportsItsOwnErrorAtOnce) {
  // Says what stands behind the port: nothing at all, a scripted server, or a listener that takes
  // part in TCP but does not speak SSH.
  enum class Peer { none, fakeServer, silentListener };
  struct Case {
    const char* name;
    Peer peer;
    testing::FakeServerScript script;
    std::string host;
    std::chrono::milliseconds timeout;
    std::string error;  // "PORT" stands for the port connected to
  };
  testing::FakeServerScript badSignature;
  badSignature.corruptSignature = true;
  testing::FakeServerScript garbage;
  // After the identification line the client reads binary packets, whose first four bytes are the
  // length. ff ff ff ff gives 4,294,967,295, the number in the expected error.
  garbage.preamble = {"SSH-2.0-Broken\r\n", "\xff\xff\xff\xff garbage after the identification line"};
  // A label longer than 63 characters cannot be looked up: it fails without a query leaving the machine.
  const std::string unresolvable = std::string(64, 'x') + ".invalid";
  // Far beyond what any of these needs, so that only a wait for the time-out comes near it.
  const std::chrono::milliseconds aMinute(60000);
  const std::vector<Case> cases = {
      {"refused port", Peer::none, {}, "127.0.0.1", aMinute, "Connection refused"},
      {"unresolvable name", Peer::none, {}, unresolvable, aMinute, "Host not found (authoritative)"},
      {"bad host key signature", Peer::fakeServer, badSignature, "127.0.0.1", aMinute,
       "SSHTransportException: Server host key signature verification failed"},
      {"garbage from the server", Peer::fakeServer, garbage, "127.0.0.1", aMinute,
       "SSHPacketException: Corrupt SSH packet length: 4294967295"},
      {"silent server",
       Peer::silentListener,
       {},
       "127.0.0.1",
       std::chrono::milliseconds(300),
       "TimeoutException: Connection to 127.0.0.1:PORT timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    std::string error;
    // A copy, because the port is known only during the run and is put in place of "PORT" below.
    std::string expected = c.error;
    std::chrono::steady_clock::duration elapsed{};
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      // Nothing listens on a port whose listener is gone; the silent one never accepts.
      asio::ip::tcp::acceptor listener(ex, {asio::ip::address_v4::loopback(), 0});
      // Binding to port 0 lets the system choose a free port; the real number has to be read back
      // before the listener may be closed.
      std::uint16_t port = listener.local_endpoint().port();
      // The silent listener stays open. The system completes the TCP connection for it without an
      // accept, so the client gets connected and then waits for an identification line; the
      // time-out has to cover that part too.
      if (c.peer != Peer::silentListener) listener.close();
      // Declared out here so that the server outlives the connect call and can still be waited for
      // afterwards.
      std::optional<FakeServer> fake;
      if (c.peer == Peer::fakeServer) {
        fake.emplace(ex,
                     [&](FakeServerSession& s) -> asio::awaitable<void> { co_await s.handshake(c.script); });
        port = static_cast<std::uint16_t>(fake->port());
      }
      if (auto at = expected.find("PORT"); at != std::string::npos)
        expected.replace(at, 4, std::to_string(port));
      const auto start = std::chrono::steady_clock::now();
      // The lambda is called on the spot and captures by reference. As a temporary it lives to the
      // end of the full statement, which includes the co_await, so its captures stay valid while
      // the coroutine is suspended.
      error = co_await outcomeOf([&]() -> asio::awaitable<void> {
        co_await SSHClient::connect(ex, c.host, port, c.timeout, testing::acceptAnyHostKey());
      }());
      elapsed = std::chrono::steady_clock::now() - start;
      if (fake) co_await fake->finished().wait();  // it ends once the client has left
    });
    EXPECT_EQ(error, expected) << c.name;
    // A failure of its own comes out at once, not when the time-out is near.
    if (!expected.starts_with("TimeoutException")) {
      // Half of the one-minute time-out is 30 seconds: generous for a slow machine, but out of
      // reach for an error that had waited for the time-out.
      EXPECT_LT(elapsed, c.timeout / 2) << c.name;
    }
  }
}

// A disconnect message must end every operation that waits for a reply, and each error must carry
// the server's reason and text.
TEST(SSHClientTest, ServerDisconnectReachesPendingOperations) {
  std::vector<std::string> errors;
  withClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        // Both operations are pending once the keep-alive and the channel open have arrived.
        bool keepAlive = false, open = false;
        // The two messages may come in either order. Each flag stays set once its message has been
        // seen, so unrelated messages between them do no harm.
        while (!keepAlive || !open) {
          SSHMessagePtr m = parse(co_await s.receive());
          keepAlive = keepAlive || m->as<GlobalRequestMessage>();
          open = open || m->as<ChannelOpenMessage>();
        }
        co_await s.send(DisconnectMessage(11, "Idle timeout").toBytes());
        // The server goes on reading and does not close. The client must therefore act on the
        // message itself, not on a dropped line.
        while (co_await s.receive()) {
        }
      },
      [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // Both lambdas have names because their coroutines use the captures after suspending; the
        // lambda objects must live until the combined wait below is over.
        auto keepAlive = [&]() -> asio::awaitable<void> { co_await c->connection()->sendGlobalRequest(); };
        auto open = [&]() -> asio::awaitable<void> { co_await c->connection()->openSession(); };
        // The && operator runs both at once and waits for both. It would cancel the second if the
        // first threw, so outcomeOf turns each exception into text first.
        auto [k, o] = co_await (outcomeOf(keepAlive()) && outcomeOf(open()));
        errors = {k, o};
      });
  EXPECT_EQ(errors,
            std::vector<std::string>(
                2, "SSHTransportException: Connection lost: Server disconnected (reason 11): Idle timeout"));
}

// Three endings and what closeReason() gives for each: a text when the keep-alive or the server
// ended the connection, and no value while it is up or after the owner closed it.
TEST(SSHClientTest, CloseReasonSaysWhyTheConnectionEnded) {
  // Takes every message and answers none, so keep-alives and channel opens go without a reply. It
  // returns when the client has left.
  auto readForever = [](FakeServerSession& s) -> asio::awaitable<void> {
    while (co_await s.receive()) {
    }
  };
  // The keep-alive giving up; a channel open still waiting ends with the connection.
  std::optional<std::string> whileUp, afterKeepAlive;
  std::string pending;
  withClient(readForever, [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<void> {
    whileUp = c->closeReason();
    // With 20 ms between keep-alives and a limit of 2, the connection is given up soon.
    c->startKeepAlive(std::chrono::milliseconds(20), 2);
    // This open gets no answer, so waiting for it is also how the test waits for the keep-alive to
    // give up.
    pending =
        co_await outcomeOf([&]() -> asio::awaitable<void> { co_await c->connection()->openSession(); }());
    afterKeepAlive = c->closeReason();
  });
  EXPECT_EQ(whileUp, std::nullopt);
  EXPECT_EQ(afterKeepAlive, "No reply to 2 keep-alives");
  // The pending operation reports only the loss; the cause is available from closeReason().
  EXPECT_EQ(pending, "SSHTransportException: Connection lost");

  // The owner closing it: no reason.
  std::optional<std::string> afterClose = "unset";
  withClient(readForever, [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<void> {
    c->close();
    // The variable starts as "unset", so finding no value afterwards proves that this assignment
    // made it so.
    afterClose = c->closeReason();
    co_return;
  });
  EXPECT_EQ(afterClose, std::nullopt);

  // The server ending it.
  std::optional<std::string> afterDisconnect;
  withClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        co_await s.send(DisconnectMessage(11, "Idle timeout").toBytes());
        co_await readForever(s);
      },
      [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<void> {
        // Waits for the transport to end. The outcome is dropped because only the reason matters
        // here, and an exception must not leave the callback before it is read.
        co_await outcomeOf(c->transport()->closed().wait());
        afterDisconnect = c->closeReason();
      });
  EXPECT_EQ(afterDisconnect, "Server disconnected (reason 11): Idle timeout");
}

/// The first character of `text` that is not safe to show, with its position,
/// or "" when there is none and `text` has at most `maxCharacters` characters.
std::string unsafePartOf(const std::string& text, std::size_t maxCharacters) {
  // Comes first because the decoding below reads the continuation bytes without checking for the
  // end of the text, which only well-formed UTF-8 permits.
  if (auto bad = findInvalidUtf8(asBytes(text))) return "malformed UTF-8 at byte " + std::to_string(*bad);
  std::size_t characters = 0;
  // Two counters run side by side: i moves by the bytes of a character, while characters goes up
  // by one for each.
  for (std::size_t i = 0; i < text.size(); ++characters) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    // The lead byte alone gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four. Stray continuation bytes have been ruled out above.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E2 80 AE, the lead gives 2, the next byte makes it 0x80 and the last one 0x202E.
    char32_t cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    // Covers the C0 range with tab and line breaks, DEL, and the C1 range, whose U+009B begins a
    // terminal sequence without an escape character.
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    // Characters that change the direction of text: the marks, the embeddings and overrides, and
    // the isolates. They can make a message read differently from its real order.
    const bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
                      (cp >= 0x2066 && cp <= 0x2069);
    // The highest value tested for is U+2069, so two bytes are enough to print whichever was
    // found.
    if (control || bidi)
      return "U+" + toHex(Bytes{static_cast<std::uint8_t>(cp >> 8), static_cast<std::uint8_t>(cp)}) +
             " at byte " + std::to_string(i);
    i += length;
  }
  // The limit counts characters, not bytes, so a replacement character of three bytes counts as
  // one.
  if (characters > maxCharacters) return std::to_string(characters) + " characters";
  return "";
}

// Combines every place where server text can enter a message with every kind of troublesome text.
// What the client ends up with must be valid UTF-8, free of control and direction characters, and
// limited in length.
TEST(SSHClientTest, ServerTextsInMessagesAreMadeSafe) {
  // The first four would disturb or forge what a terminal or log shows; the last is harmless in
  // content and tests the length limit.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"escape sequences", "\x1b[2J\x1b[1;1Hforged\x1b]0;title\x07"},
      {"line breaks", "ok\r\nSSHAuthException: a forged line"},
      {"bidi override", "abc\u202Efdp.exe"},
      {"C1 control", "a\u009b31mb"},
      {"10 kB", std::string(10000, 'x')},
  };
  using Server = std::function<asio::awaitable<void>(FakeServerSession&, const std::string&)>;
  using Client = std::function<asio::awaitable<std::vector<std::string>>(std::shared_ptr<SSHClient>)>;
  // A path with a script fails inside the handshake and needs no callbacks. One without leaves
  // script empty, which selects the route through withClient and makes server and client required.
  struct Path {
    const char* name;
    std::function<testing::FakeServerScript(const std::string&)> script;  // a failing handshake, or
    Server server;                                                        // what follows a good one
    Client client;
    std::size_t messages = 1;  // how many texts the client ends up with
  };
  auto scriptWith = [](std::vector<std::string> preamble) {
    testing::FakeServerScript script;
    script.preamble = std::move(preamble);
    return script;
  };
  // The server stays connected after its last message, so that the client's error comes from the
  // text it was sent and not from a lost line.
  auto untilTheClientLeaves = [](FakeServerSession& s) -> asio::awaitable<void> {
    while (co_await s.receive()) {
    }
  };
  auto passwordLogin = [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    // Banners and the outcome go into one list, because both are server text that gets shown.
    auto sub = c->authClient().banners().listen([&](const std::string& b) { seen.push_back(b); });
    // The outcome is added after the login has ended. When a banner has been delivered by then,
    // the list holds the banner first and the error last.
    seen.push_back(co_await outcomeOf(
        [&]() -> asio::awaitable<void> { co_await c->authenticatePassword("alice", "secret"); }()));
    co_return seen;
  };
  const std::vector<Path> paths = {
      {"identification line",
       [&](const std::string& text) { return scriptWith({"SSH-" + text + "-x\r\n"}); },
       {},
       {}},
      {"DISCONNECT during the handshake",
       [&](const std::string& text) {
         // Packets are not yet encrypted before the key exchange, so a fresh codec produces one
         // that the client can read. It follows a valid identification line as raw bytes in the
         // preamble.
         SSHPacketCodec plain;
         return scriptWith(
             {"SSH-2.0-Fake\r\n", toText(plain.encodePacket(DisconnectMessage(2, text).toBytes()))});
       },
       {},
       {}},
      {"algorithm names",
       [&](const std::string& text) {
         testing::FakeServerScript script;
         // The text is the only cipher on offer, so no common one is found and the server's list
         // gets into the error.
         script.ciphers = {text};
         return script;
       },
       {},
       {}},
      {"DISCONNECT after the handshake",
       {},
       [&](FakeServerSession& s, const std::string& text) -> asio::awaitable<void> {
         parse(co_await s.receive());  // the channel open
         co_await s.send(DisconnectMessage(11, text).toBytes());
         co_await untilTheClientLeaves(s);
       },
       [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<std::vector<std::string>> {
         std::string outcome = co_await outcomeOf(
             [&]() -> asio::awaitable<void> { co_await c->connection()->openSession(); }());
         co_return std::vector<std::string>{outcome};
       }},
      {"DISCONNECT during the service request",
       {},
       [&](FakeServerSession& s, const std::string& text) -> asio::awaitable<void> {
         // The first message is the client's service request. It is answered with a disconnect in
         // place of an accept.
         parse(co_await s.receive());
         co_await s.send(DisconnectMessage(7, text).toBytes());
         co_await untilTheClientLeaves(s);
       },
       passwordLogin},
      {"banner and failure",
       {},
       [&](FakeServerSession& s, const std::string& text) -> asio::awaitable<void> {
         parse(co_await s.receive());
         co_await s.send(ServiceAcceptMessage("ssh-userauth").toBytes());
         parse(co_await s.receive());
         UserauthBannerMessage banner;
         banner.message = text;
         co_await s.send(banner.toBytes());
         UserauthFailureMessage failure;
         // The list of methods is server text as well: it appears after "available:" in the error.
         failure.methods = {text, "password"};
         co_await s.send(failure.toBytes());
         co_await untilTheClientLeaves(s);
       },
       passwordLogin,
       2},
      {"DISCONNECT during authentication",
       {},
       [&](FakeServerSession& s, const std::string& text) -> asio::awaitable<void> {
         parse(co_await s.receive());
         co_await s.send(ServiceAcceptMessage("ssh-userauth").toBytes());
         parse(co_await s.receive());
         co_await s.send(DisconnectMessage(14, text).toBytes());
         co_await untilTheClientLeaves(s);
       },
       passwordLogin},
  };
  // At most 200 characters of server text, plus the message's own words.
  constexpr std::size_t kMaxMessageCharacters = kMaxPeerTextCharacters + 200;
  // Seven paths and five texts make 35 runs, each on a connection of its own.
  for (const auto& path : paths) {
    for (const auto& [textName, text] : texts) {
      std::vector<std::string> messages;
      if (path.script) {
        runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
          FakeServer fake(ex, [&](FakeServerSession& s) -> asio::awaitable<void> {
            co_await s.handshake(path.script(text));
          });
          messages.push_back(co_await outcomeOf([&]() -> asio::awaitable<void> {
            co_await SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(fake.port()),
                                        std::chrono::seconds(10), testing::acceptAnyHostKey());
          }()));
          co_await fake.finished().wait();
        });
      } else {
        // No login, so the first message a script sees is what its client callback causes: a
        // channel open on one path, a service request on the others.
        withClient([&](FakeServerSession& s) { return path.server(s, text); },
                   [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<void> {
                     messages = co_await path.client(c);
                   },
                   /*login=*/false);
      }
      // Has to stop the test on a mismatch, because back() below needs a list that is not empty.
      ASSERT_EQ(messages.size(), path.messages) << path.name << ", " << textName;
      // Makes sure the path really failed. Otherwise the harmless text "no error" would pass the
      // checks below and prove nothing.
      EXPECT_NE(messages.back(), "no error") << path.name << ", " << textName;
      for (const auto& message : messages) {
        // Comparing with an empty string makes a failure show which character was found and where.
        // The message itself is cut to 300 bytes and escaped, so that the test's own output is not
        // disturbed by it.
        EXPECT_EQ(unsafePartOf(message, kMaxMessageCharacters), "")
            << path.name << ", " << textName << ": " << ::testing::PrintToString(message.substr(0, 300));
      }
    }
  }
}

// Several attempts on one connection must share a single service request, whether they follow each
// other or start together. The scripted server ends the connection on a second one, so a repeat
// shows in both the outcome and the count.
TEST(SSHAuthClientTest, ServiceIsRequestedOncePerConnection) {
  testing::TempDir dir("trel-keys");
  const auto keyFile = dir / "id_refused";
  // A valid private key that the server below does not accept, readable by its owner only, as is
  // usual for such files.
  testing::writeFile(keyFile, Ed25519KeyPair::generate().toOpenSSHPrivateKey(), 0600);
  using Attempts = std::function<asio::awaitable<std::string>(SSHClient&)>;
  // The secret is taken by value so that it lives in the coroutine itself, where the inner lambda
  // refers to it across suspensions.
  auto password = [](SSHClient& c, std::string secret) -> asio::awaitable<std::string> {
    std::string outcome = co_await outcomeOf([&]() -> asio::awaitable<void> {
      // A plain false becomes an exception, so that "no error" can only mean a successful login.
      if (!co_await c.authenticatePassword("alice", secret)) throw std::runtime_error("false");
    }());
    co_return outcome;
  };
  struct Case {
    const char* name;
    Attempts attempts;
    std::string outcomes;
  };
  const std::vector<Case> cases = {
      {"wrong password, then the right one",
       [&](SSHClient& c) -> asio::awaitable<std::string> {
         std::string first = co_await password(c, "wrong");
         // The same connection is used again after the refusal; that is where a second service
         // request would slip in.
         co_return first + "; " + co_await password(c, "right");
       },
       "SSHAuthException: Authentication failed for user alice (available: [publickey, password]); no error"},
      {"refused key, then the password",
       [&](SSHClient& c) -> asio::awaitable<std::string> {
         std::string refused;
         std::vector<std::filesystem::path> files(1, keyFile);
         // A refused key is reported to the callback and the call itself returns false, so the
         // password can still be tried afterwards.
         bool ok = co_await c.authenticateWithIdentities(
             files, "alice", [&](const std::filesystem::path&, std::exception_ptr e) {
               try {
                 // Rethrowing is the way to get at the text behind an exception_ptr.
                 std::rethrow_exception(e);
               } catch (const std::exception& x) {
                 refused = x.what();
               }
             });
         co_return refused + "; " + (ok ? "true" : "false") + "; " + co_await password(c, "right");
       },
       "SSHAuthException: Public key authentication failed for user alice "
       "(available: [publickey, password]); false; no error"},
      {"two at once, then the password",
       [&](SSHClient& c) -> asio::awaitable<std::string> {
         using namespace asio::experimental::awaitable_operators;
         // Both calls are under way before the server has accepted, so the second must join the
         // request already sent and not send its own.
         co_await (c.authClient().requestService() && c.authClient().requestService());
         co_return co_await password(c, "right");
       },
       "no error"},
  };
  for (const auto& c : cases) {
    int serviceRequests = 0;
    std::string outcomes;
    withClient(
        [&](FakeServerSession& s) -> asio::awaitable<void> {
          // Like a strict server: a second service request ends the connection.
          while (auto payload = co_await s.receive()) {
            SSHMessagePtr m = parseSSHMessage(*payload);
            // The counter is raised only for service requests, because the right side of && is not
            // evaluated for other messages. The first makes it 1 and falls through to the accept
            // below.
            if (m->as<ServiceRequestMessage>() && ++serviceRequests > 1) {
              co_await s.send(DisconnectMessage(2, "Unexpected service in service request").toBytes());
              s.close();
              co_return;
            }
            if (m->as<ServiceRequestMessage>()) {
              co_await s.send(ServiceAcceptMessage("ssh-userauth").toBytes());
            } else if (auto request = m->as<UserauthRequestMessage>()) {
              // Anything but the right password is refused, public key requests included, so each
              // case has to end with that password.
              if (request->method == "password" && request->password == "right") {
                co_await s.send(UserauthSuccessMessage().toBytes());
              } else {
                UserauthFailureMessage failure;
                failure.methods = {"publickey", "password"};
                co_await s.send(failure.toBytes());
              }
            }
          }
        },
        [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
          outcomes = co_await c.attempts(*client);
        },
        /*login=*/false);
    EXPECT_EQ(outcomes, c.outcomes) << c.name;
    // Checked apart from the outcomes: exactly one request, so neither a repeated one nor a
    // skipped one passes.
    EXPECT_EQ(serviceRequests, 1) << c.name;
  }
}

}  // namespace
}  // namespace trel
