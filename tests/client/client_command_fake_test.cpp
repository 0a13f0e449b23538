// Starting commands, the keep-alive and the client's lifetime against a fake
// server over the in-memory pipe: servers that never answer a channel open or
// an "exec" request, keep-alive replies slower than the interval, a client
// dropped without close().
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "client/ssh_client.h"
#include "support/async_test.h"
#include "support/fake_ssh_server.h"
#include "support/pipe_client.h"

namespace trel {
namespace {

using testing::FakeServerSession;
using testing::outcomeOf;
using testing::waitUntil;
using testing::withPipeClient;

ChannelOpenConfirmationMessage confirmationFor(std::uint32_t clientChannel, std::uint32_t serverChannel) {
  ChannelOpenConfirmationMessage confirm;
  confirm.recipientChannel = clientChannel;
  confirm.senderChannel = serverChannel;
  confirm.initialWindowSize = 0x200000;
  confirm.maximumPacketSize = 32768;
  return confirm;
}

TEST(SSHClientCommandStartTest, StartThatGetsNoAnswerTimesOutAndFreesItsSlot) {
  constexpr std::uint32_t kFirstStuckChannel = 100;
  constexpr std::uint32_t kWorkingChannel = 200;
  const std::size_t stuck = SSHClient::kMaxCommandChannels;
  for (bool confirmOpens : {false, true}) {
    SCOPED_TRACE(confirmOpens ? "exec request never answered" : "channel open never answered");
    std::vector<std::string> outcomes;
    std::string lastOutcome;
    std::vector<std::uint32_t> closedByClient;  // server channels the client sent CLOSE for
    bool serverDone = false;
    withPipeClient(
        [&](FakeServerSession& s) -> asio::awaitable<void> {
          auto next = [&]() -> asio::awaitable<SSHMessagePtr> {
            SSHMessagePtr m = co_await s.receiveMessage();
            if (auto close = m->as<ChannelCloseMessage>()) closedByClient.push_back(close->recipientChannel);
            co_return m;
          };
          // The first opens fill every command slot; each gets stuck.
          std::vector<std::uint32_t> stuckChannels;
          while (stuckChannels.size() < stuck) {
            SSHMessagePtr m = co_await next();
            if (auto open = m->as<ChannelOpenMessage>()) {
              stuckChannels.push_back(open->senderChannel);
              auto serverChannel = static_cast<std::uint32_t>(kFirstStuckChannel + stuckChannels.size() - 1);
              if (confirmOpens)
                co_await s.send(confirmationFor(open->senderChannel, serverChannel).toBytes());
            }
          }
          // Another open comes only once the client has given up on them; it is served.
          SSHMessagePtr m = co_await next();
          while (!m->as<ChannelOpenMessage>()) m = co_await next();
          const std::uint32_t working = m->as<ChannelOpenMessage>()->senderChannel;
          co_await s.send(confirmationFor(working, kWorkingChannel).toBytes());
          m = co_await next();
          while (!m->as<ChannelRequestMessage>()) m = co_await next();
          co_await s.send(ChannelSuccessMessage(working).toBytes());
          // Opens given up on and confirmed late are closed at once.
          if (!confirmOpens) {
            for (std::size_t i = 0; i < stuck; ++i) {
              auto serverChannel = static_cast<std::uint32_t>(kFirstStuckChannel + i);
              co_await s.send(confirmationFor(stuckChannels[i], serverChannel).toBytes());
            }
          }
          while (closedByClient.size() < stuck) co_await next();
          serverDone = true;
          while (co_await s.receive()) {
          }
        },
        [&](std::shared_ptr<SSHClient>& c) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          OneShot<void> allSettled(ex);
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
          for (std::size_t i = 0; i < stuck; ++i) {
            asio::co_spawn(
                ex, [c, deadline]() -> asio::awaitable<void> { co_await c->exec("sleep 1", deadline); },
                [&](std::exception_ptr error) {
                  outcomes.push_back(error ? exceptionText(error) : "no error");
                  if (outcomes.size() == stuck) allSettled.complete();
                });
          }
          co_await allSettled.wait();
          EXPECT_EQ(c->commandChannelsWaiting(), 0u);
          // Every slot is free again: a command without a deadline starts.
          lastOutcome = co_await outcomeOf([&]() -> asio::awaitable<void> { co_await c->exec("true"); }());
          co_await waitUntil([&] { return serverDone; }, "the server's checks");
        });
    EXPECT_EQ(outcomes, std::vector<std::string>(stuck, "TimeoutException: Timed out starting the command"));
    EXPECT_EQ(lastOutcome, "no error");
    std::sort(closedByClient.begin(), closedByClient.end());
    std::vector<std::uint32_t> expected(stuck);
    for (std::size_t i = 0; i < stuck; ++i) expected[i] = static_cast<std::uint32_t>(kFirstStuckChannel + i);
    EXPECT_EQ(closedByClient, expected);
  }
}

TEST(SSHClientKeepAliveTest, RepliesSlowerThanTheIntervalKeepTheConnection) {
  // Each reply leaves the server only when the next keep-alive has arrived:
  // the round trip is longer than the interval, and every request is answered.
  constexpr int kEnough = 8;
  int seen = 0;
  bool closed = true;
  std::optional<std::string> reason = "unset";
  bool enough = false;
  withPipeClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        while (auto payload = co_await s.receive()) {
          if (!parseSSHMessage(*payload)->as<GlobalRequestMessage>()) continue;
          if (++seen > 1) co_await s.send(RequestSuccessMessage().toBytes());
          if (seen == kEnough) enough = true;
        }
        enough = true;  // the client gave up
      },
      [&](std::shared_ptr<SSHClient>& c) -> asio::awaitable<void> {
        c->startKeepAlive(std::chrono::milliseconds(200), 3);
        co_await waitUntil([&] { return enough; }, "enough keep-alives");
        closed = c->transport()->closed().isCompleted();
        reason = c->closeReason();
        c->stopKeepAlive();
      });
  EXPECT_GE(seen, kEnough);
  EXPECT_FALSE(closed);
  EXPECT_EQ(reason, std::nullopt);
}

TEST(SSHClientLifetimeTest, ClientDroppedWithoutCloseEndsItsConnection) {
  bool serverSawTheEnd = false;
  withPipeClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        co_await s.confirmChannel(7);
        while (co_await s.receive()) {
        }
        serverSawTheEnd = true;
      },
      [&](std::shared_ptr<SSHClient>& c) -> asio::awaitable<void> {
        auto channel = co_await c->connection()->openSession();
        std::weak_ptr<SSHTransport> transport = c->transport();
        c->startKeepAlive(std::chrono::seconds(30), 3);
        c.reset();
        // The channel ends with its client, and nothing keeps the transport.
        co_await channel->done().wait();
        channel.reset();
        co_await waitUntil([&] { return transport.expired(); }, "the transport to be freed");
      });
  EXPECT_TRUE(serverSawTheEnd);
}

}  // namespace
}  // namespace trel
