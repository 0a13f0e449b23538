// The authentication client, the connection layer, channels and the client
// facade against the library's own fake server, for the cases a real server
// cannot be made to produce on demand.
#include <gtest/gtest.h>

#include <map>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "client/ssh_client.h"
#include "protocol/buffer.h"
#include "support/async_test.h"
#include "support/fake_ssh_server.h"
#include "support/process.h"

namespace trel {
namespace {

using testing::FakeServer;
using testing::FakeServerSession;
using testing::runAsync;

constexpr std::uint32_t kServerChannel = 7;

HostKeyVerifier acceptAnyKey() {
  return [](std::string, std::uint16_t, SSHPublicKeyPtr) -> asio::awaitable<void> { co_return; };
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

/// Parses a received payload.
SSHMessagePtr parse(const std::optional<Bytes>& payload) {
  if (!payload) throw std::runtime_error("connection ended");
  return parseSSHMessage(*payload);
}

/// Server side: accepts the service request and the first authentication request.
asio::awaitable<void> acceptLogin(FakeServerSession& s) {
  parse(co_await s.receive());  // service request
  co_await s.send(ServiceAcceptMessage("ssh-userauth").toBytes());
  parse(co_await s.receive());  // authentication request
  co_await s.send(UserauthSuccessMessage().toBytes());
}

/// Server side: confirms the next channel open with the given window and packet size.
asio::awaitable<std::uint32_t> acceptChannel(FakeServerSession& s, std::uint32_t window = 0x200000,
                                             std::uint32_t maxPacket = 32768) {
  SSHMessagePtr open = parse(co_await s.receive());
  while (!open->as<ChannelOpenMessage>()) open = parse(co_await s.receive());  // skip data of other channels
  ChannelOpenConfirmationMessage confirm;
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
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeServer fake(ex, [&](FakeServerSession& s) -> asio::awaitable<void> {
      const testing::FakeServerScript script;
      co_await s.handshake(script);
      if (login) co_await acceptLogin(s);
      co_await server(s);
    });
    auto c = co_await SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(fake.port()),
                                         std::chrono::seconds(10), acceptAnyKey());
    if (login) co_await c->authenticatePassword("u", "p");
    co_await client(c);
    c->close();
    co_await fake.finished().wait();
  });
}

TEST(SSHChannelTest, LocalWindowIsToppedUpBelowHalfAsDataIsConsumed) {
  std::vector<std::uint32_t> adjustsBeforeAck1, adjustsBeforeAck2;
  withClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        std::uint32_t channel = co_await acceptChannel(s);
        Bytes chunk(32768, 'a');
        for (int i = 0; i < 32; ++i) co_await s.send(ChannelDataMessage(channel, chunk).toBytes());  // 1 MiB
        auto collectUntilData = [&](std::vector<std::uint32_t>& adjusts) -> asio::awaitable<void> {
          while (true) {
            auto m = parse(co_await s.receive());
            if (auto a = m->as<ChannelWindowAdjustMessage>()) adjusts.push_back(a->bytesToAdd);
            if (m->as<ChannelDataMessage>()) break;
          }
        };
        co_await collectUntilData(adjustsBeforeAck1);
        const Bytes one = {'b'};
        co_await s.send(ChannelDataMessage(channel, one).toBytes());
        co_await collectUntilData(adjustsBeforeAck2);
      },
      [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<void> {
        auto channel = co_await c->connection()->openSession();
        std::size_t received = 0;
        while (received < 1048576) received += (co_await channel->output().next())->size();
        EXPECT_EQ(channel->localWindow(), 1048576u);
        co_await channel->write(toBytes("ack1"));
        received += (co_await channel->output().next())->size();
        co_await channel->write(toBytes("ack2"));
        EXPECT_EQ(channel->localWindow(), 0x200000u);
      });
  EXPECT_TRUE(adjustsBeforeAck1.empty());
  EXPECT_EQ(adjustsBeforeAck2, std::vector<std::uint32_t>{1048577});
}

TEST(SSHChannelTest, WritesRespectTheWindowAndThePacketSize) {
  std::vector<std::size_t> chunks;
  withClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        std::uint32_t channel = co_await acceptChannel(s, 40000, 32768);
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
        co_await sleepFor(std::chrono::milliseconds(50));
        chunks.push_back(0);  // marks where the client had to wait
        co_await s.send(ChannelWindowAdjustMessage(channel, 1000000).toBytes());
        co_await readData(60000);
      },
      [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<void> {
        auto channel = co_await c->connection()->openSession();
        co_await channel->write(Bytes(100000, 'x'));
        EXPECT_EQ(channel->remoteWindow(), 1000000u - 60000u);
      });
  EXPECT_EQ(chunks, (std::vector<std::size_t>{32768, 7232, 0, 32768, 27232}));
}

TEST(SSHChannelTest, ExitStatusAndClose) {
  struct Case {
    const char* name;
    std::vector<ChannelRequestMessage> requests;
    int exitStatus;
  };
  SSHWriter status;
  status.writeUint32(3);
  SSHWriter signal;
  signal.writeUtf8String("KILL").writeBool(false).writeUtf8String("").writeUtf8String("");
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
          for (auto request : c.requests) {
            request.recipientChannel = channel;
            co_await s.send(request.toBytes());
          }
          co_await s.send(ChannelCloseMessage(channel).toBytes());
          while (auto payload = co_await s.receive()) {
            if (parseSSHMessage(*payload)->as<ChannelCloseMessage>()) ++closesFromClient;
          }
        },
        [&](std::shared_ptr<SSHClient> c2) -> asio::awaitable<void> {
          auto channel = co_await c2->connection()->openSession();
          co_await channel->done().wait();
          EXPECT_EQ(co_await channel->exitStatus().wait(), c.exitStatus) << c.name;
          channel->close();  // already answered: sends nothing more
          EXPECT_FALSE(co_await channel->sendRequest("shell", true));
          co_await sleepFor(std::chrono::milliseconds(50));
        });
    EXPECT_EQ(closesFromClient, 1) << c.name;
  }
}

TEST(SSHChannelTest, ServerRequestsAreRefused) {
  std::vector<std::uint8_t> replies;
  withClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        std::uint32_t channel = co_await acceptChannel(s);
        co_await s.send(GlobalRequestMessage("keepalive@openssh.com", true).toBytes());
        co_await s.send(ChannelOpenMessage::session(99).toBytes());
        co_await s.send(ChannelRequestMessage(channel, "keepalive@openssh.com", true).toBytes());
        const Bytes zeroStatus(4, 0);
        co_await s.send(ChannelRequestMessage(channel, "exit-status", true, zeroStatus).toBytes());
        ChannelExtendedDataMessage other;
        other.recipientChannel = channel;
        other.dataTypeCode = 2;
        other.data = Bytes(30000, 'z');
        for (int i = 0; i < 50; ++i) co_await s.send(other.toBytes());  // 1.5 MB in all
        co_await s.send(ChannelDataMessage(channel, toBytes("done")).toBytes());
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
        EXPECT_EQ(channel->localWindow(), 0x200000u - 450000u - 4u);
      });
  EXPECT_EQ(replies, (std::vector<std::uint8_t>{RequestFailureMessage::kId, ChannelOpenFailureMessage::kId,
                                                ChannelFailureMessage::kId, ChannelSuccessMessage::kId,
                                                ChannelWindowAdjustMessage::kId}));
}

TEST(SSHConnectionTest, ZeroMaximumPacketSizeIsRefused) {
  std::string error;
  withClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        co_await acceptChannel(s, 0x200000, 0);
        co_await s.receive();
      },
      [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<void> {
        try {
          co_await c->connection()->openSession();
        } catch (const std::exception& e) {
          error = e.what();
        }
      });
  EXPECT_EQ(error, "SSHChannelException: Channel open failed: the server's maximum packet size is 0");
}

TEST(SSHConnectionTest, NewerKeepAliveReplacesTheOlder) {
  withClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        parse(co_await s.receive());
        parse(co_await s.receive());
        co_await s.send(RequestSuccessMessage().toBytes());
        co_await s.receive();
      },
      [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        OneShot<bool> first(ex);
        asio::co_spawn(ex, c->connection()->sendGlobalRequest(),
                       [first](std::exception_ptr, bool v) mutable { first.complete(v); });
        co_await sleepFor(std::chrono::milliseconds(10));
        bool second = co_await c->connection()->sendGlobalRequest();
        EXPECT_FALSE(co_await first.wait());
        EXPECT_TRUE(second);
      });
}

TEST(SSHClientTest, LostConnectionFailsEverythingPending) {
  std::vector<std::string> errors;
  withClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        // The first open gets a tiny window (a write will wait for more), the
        // second is execute's, the third stays unanswered; then the line drops.
        int opens = 0;
        bool execSeen = false;
        std::map<std::uint32_t, std::uint32_t> clientChannelOf;  // server id -> client id
        while (opens < 3 || !execSeen) {
          SSHMessagePtr m = parse(co_await s.receive());
          if (auto open = m->as<ChannelOpenMessage>()) {
            if (++opens == 3) continue;
            ChannelOpenConfirmationMessage confirm;
            confirm.recipientChannel = open->senderChannel;
            confirm.senderChannel = kServerChannel + opens;
            clientChannelOf[confirm.senderChannel] = open->senderChannel;
            confirm.initialWindowSize = opens == 1 ? 10 : 0x200000;
            confirm.maximumPacketSize = 32768;
            co_await s.send(confirm.toBytes());
          } else if (auto request = m->as<ChannelRequestMessage>()) {
            execSeen = true;
            co_await s.send(ChannelSuccessMessage(clientChannelOf.at(request->recipientChannel)).toBytes());
          }
        }
        co_await sleepFor(std::chrono::milliseconds(50));
        s.close();
      },
      [&](std::shared_ptr<SSHClient> c) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto waiting = co_await c->connection()->openSession();
        int settled = 0;
        auto record = [&](std::exception_ptr e) {
          ++settled;
          try {
            if (e) std::rethrow_exception(e);
            errors.push_back("no error");
          } catch (const std::exception& x) {
            errors.push_back(x.what());
          }
        };
        asio::co_spawn(ex, waiting->write(Bytes(100, 'w')), record);
        asio::co_spawn(
            ex, [c]() -> asio::awaitable<void> { co_await c->execute("true"); }, record);
        co_await sleepFor(std::chrono::milliseconds(20));
        asio::co_spawn(
            ex, [c]() -> asio::awaitable<void> { co_await c->connection()->openSession(); }, record);
        while (settled < 3) co_await sleepFor(std::chrono::milliseconds(10));
      });
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) EXPECT_TRUE(e.starts_with("SSHTransportException: Connection lost")) << e;
}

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
          parse(co_await s.receive());
          co_await s.send(ServiceAcceptMessage("ssh-userauth").toBytes());
          auto request = parse(co_await s.receive());
          EXPECT_EQ(request->as<UserauthRequestMessage>()->password, "secret");
          for (const auto& reply : c.replies) co_await s.send(reply);
          co_await s.receive();
        },
        [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
          auto sub =
              client->authClient().banners().listen([&](const std::string& b) { banners.push_back(b); });
          try {
            result = co_await client->authenticatePassword("alice", "secret") ? "true" : "false";
          } catch (const std::exception& e) {
            result = e.what();
          }
          co_await sleepFor(std::chrono::milliseconds(10));
        },
        /*login=*/false);
    EXPECT_EQ(result, c.result) << c.name;
    if (std::string(c.name) == "banner then success") {
      EXPECT_EQ(banners, std::vector<std::string>{"Authorized use only\n"});
    }
  }
}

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
        requests.push_back(*parse(co_await s.receive())->as<UserauthRequestMessage>());
        UserauthPkOkMessage ok;
        co_await s.send(ok.toBytes());
        requests.push_back(*parse(co_await s.receive())->as<UserauthRequestMessage>());
        co_await s.send(UserauthSuccessMessage().toBytes());
        co_await s.receive();
      },
      [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
        co_await client->authClient().requestService();
        EXPECT_TRUE(co_await client->authClient().authenticatePublicKey(*rsa, "alice"));
        sessionId = client->transport()->sessionId();
      },
      false);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "publickey");
    EXPECT_EQ(r.algorithm, "rsa-sha2-256");
    SSHReader blob(r.publicKey);
    EXPECT_EQ(blob.readUtf8String(), "ssh-rsa");
  }
  EXPECT_FALSE(requests[0].hasSignature);
  ASSERT_TRUE(requests[1].hasSignature && requests[1].signature);
  Bytes signed_ = SSHAuthClient::signatureData(sessionId, "alice", "rsa-sha2-256", requests[1].publicKey);
  EXPECT_EQ(toHex(ByteView(signed_).first(4)), "00000020");
  EXPECT_EQ(Bytes(signed_.begin() + 4, signed_.begin() + 36), sessionId);
  EXPECT_TRUE(rsa->publicKey()->verifySignature(signed_, *requests[1].signature, "rsa-sha2-256"));
}

}  // namespace
}  // namespace trel
