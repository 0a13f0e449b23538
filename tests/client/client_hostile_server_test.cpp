// A logged-in client against a server that tries to make it use memory
// without bound: requests that each call for an answer while it never reads
// the answers, and a re-key that it starts and never finishes while the client
// uploads.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "client/ssh_client.h"
#include "support/accept_any_host_key.h"
#include "support/async_test.h"
#include "support/fake_ssh_server.h"

namespace trel {
namespace {

using testing::FakePipeServer;
using testing::FakeServerSession;
using testing::runAsync;

constexpr std::uint32_t kHostileServerChannel = 3;

/// Connects over the pipe to `server` and logs in (the fake server accepts any password).
asio::awaitable<std::shared_ptr<SSHClient>> loginOverPipe(FakePipeServer& server) {
  auto client = co_await SSHClient::connectOver(server.takeClientStream(), "pipe", 22,
                                                std::chrono::minutes(1), testing::acceptAnyHostKey());
  co_await client->authenticatePassword("user", "password");
  co_return client;
}

/// The server's side up to the point where the client says it is ready (an
/// IGNORE): handshake, login, and the channel confirmed when asked for.
asio::awaitable<std::uint32_t> serveUntilClientIsReady(FakeServerSession& session, bool withChannel,
                                                       std::uint32_t window = 0x200000) {
  const testing::FakeServerScript script;
  co_await session.handshake(script);
  co_await session.acceptLogin();
  std::uint32_t clientChannel = 0;
  if (withChannel) clientChannel = co_await session.confirmChannel(kHostileServerChannel, window);
  while (!(co_await session.receiveMessage())->as<IgnoreMessage>()) {
  }
  co_return clientChannel;
}

TEST(SSHClientHostileServerTest, RequestFloodFromAServerThatNeverReadsEndsTheConnection) {
  struct Case {
    const char* name;
    bool withChannel;
    std::function<Bytes(std::uint32_t clientChannel)> request;
  } cases[] = {
      {"global requests", false,
       [](std::uint32_t) { return GlobalRequestMessage("tcpip-forward", true).toBytes(); }},
      {"channel opens", false, [](std::uint32_t) { return ChannelOpenMessage::session(100).toBytes(); }},
      {"channel requests", true,
       [](std::uint32_t channel) {
         return ChannelRequestMessage(channel, "x11-req", true, std::nullopt).toBytes();
       }},
  };
  // Far more than the pipes, the read buffer and the output limit together take.
  constexpr std::size_t kFlood = 6 * 1024 * 1024;
  for (const auto& c : cases) {
    bool floodWritten = false;
    std::string closeError;
    std::size_t unsent = 0;
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      FakePipeServer server(ex, [&](FakeServerSession& session) -> asio::awaitable<void> {
        const std::uint32_t channel = co_await serveUntilClientIsReady(session, c.withChannel);
        co_await session.flood(c.request(channel), kFlood);
        floodWritten = true;
        session.close();
      });
      auto client = co_await loginOverPipe(server);
      std::shared_ptr<SSHChannel> channel;
      if (c.withChannel) channel = co_await client->connection()->openSession();
      const auto& transport = client->transport();
      transport->setLimits(
          {.keyExchange = std::chrono::minutes(5), .stalledOutput = std::chrono::milliseconds(200)});
      transport->sendMessage(IgnoreMessage());
      try {
        co_await transport->closed().wait();
      } catch (const std::exception& e) {
        closeError = e.what();
      }
      unsent = transport->unsentBytes();
      client->close();
    });
    EXPECT_FALSE(floodWritten) << c.name << ": the client read the whole flood";
    EXPECT_TRUE(closeError.starts_with("SSHTransportException: Server stopped reading: "))
        << c.name << ": " << closeError;
    // The mark, plus the answers to one read (no request here is answered
    // with more than twice its own size).
    EXPECT_LE(unsent, SSHTransport::kReadPauseHighWater + 2 * SSHTransport::kReadBufferSize) << c.name;
  }
}

TEST(SSHClientHostileServerTest, WriteDuringAStalledRekeyWaitsAndThenFails) {
  constexpr std::size_t kUpload = 16 * 1024 * 1024;
  std::size_t dataReceived = 0;
  std::string outcome;
  std::size_t unsentWhileWaiting = 0;
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakePipeServer server(ex, [&](FakeServerSession& session) -> asio::awaitable<void> {
      co_await serveUntilClientIsReady(session, true, 0xffffffffu);
      co_await session.sendKexInit();
      // Reads on, so that only the unfinished exchange holds the client back.
      while (auto payload = co_await session.receive()) {
        if ((*payload)[0] == ChannelDataMessage::kId) dataReceived += payload->size();
      }
    });
    auto client = co_await loginOverPipe(server);
    auto channel = co_await client->connection()->openSession();
    const auto& transport = client->transport();
    transport->setLimits(
        {.keyExchange = std::chrono::milliseconds(200), .stalledOutput = std::chrono::minutes(5)});
    transport->sendMessage(IgnoreMessage());
    co_await testing::waitUntil([&] { return transport->state() != SSHTransportState::active; },
                                "the server's re-key");
    bool writeDone = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          outcome = co_await testing::outcomeOf(channel->write(Bytes(kUpload, 'u')));
          writeDone = true;
        },
        asio::detached);
    // The write waits for the exchange instead of holding the upload back in memory.
    co_await testing::waitUntil([&] { return writeDone || transport->unsentBytes() > 0; },
                                "the write to start");
    unsentWhileWaiting = transport->unsentBytes();
    co_await testing::waitUntil([&] { return writeDone; }, "the write's outcome");
    client->close();
  });
  EXPECT_EQ(outcome, "SSHTransportException: Connection lost: Key exchange did not finish within 200 ms");
  EXPECT_EQ(dataReceived, 0u);
  EXPECT_LE(unsentWhileWaiting, 2 * SSHChannel::kMaxChunk);
}

}  // namespace
}  // namespace trel
