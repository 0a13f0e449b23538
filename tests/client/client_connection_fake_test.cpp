// The connection layer against a fake server that breaks the protocol or
// answers in ways a real server cannot be made to on demand: data beyond the
// window, messages for channels never opened, late replies to replaced
// requests, CLOSEs never answered, hostile channel-open failure texts.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "client/ssh_client.h"
#include "support/accept_any_host_key.h"
#include "support/async_test.h"
#include "support/fake_ssh_server.h"

namespace trel {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::FakeServer;
using testing::FakeServerSession;
using testing::outcomeOf;
using testing::runAsync;

// Each test plays a server script and a client routine against each other on one executor, and
// checks what they recorded once both have ended. They share the test's locals by reference and
// use them to signal how far each has come, so the order of messages is fixed by waiting and not
// by timing. Most scripts finish by reading until the connection ends, which keeps it open while
// the client works. The server numbers its channel 7 where the client's is 0, so a mix-up of the
// two would show.
constexpr std::uint32_t kConnectionServerChannel = 7;

/// Runs `server` on a fake server and `client` with a connected, logged-in client.
void withLoggedInClient(std::function<asio::awaitable<void>(FakeServerSession&)> server,
                        std::function<asio::awaitable<void>(std::shared_ptr<SSHClient>)> client) {
  // Neither callback runs before login is complete on its side, so a test starts directly with
  // connection-layer messages. The first thing a script has to do is answer the client's channel
  // open, usually through confirmChannel, because openSession waits for it.
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeServer fake(ex, [&](FakeServerSession& s) -> asio::awaitable<void> {
      const testing::FakeServerScript script;
      co_await s.handshake(script);
      co_await s.acceptLogin();
      co_await server(s);
    });
    auto c = co_await SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(fake.port()),
                                         std::chrono::seconds(10), testing::acceptAnyHostKey());
    co_await c->authenticatePassword("u", "p");
    co_await client(c);
    c->close();
    // The server coroutine uses `server` and the test's locals by reference, so it must end before
    // this scope does. A script therefore has to return once the client has closed the connection,
    // or the wait here goes on.
    co_await fake.finished().wait();
  });
}

// Type 1 is standard error in SSH. The table below also uses 2, which the protocol gives no
// meaning, to show that the size limit doesn't depend on the type.
ChannelExtendedDataMessage extendedData(std::uint32_t channel, std::uint32_t type, Bytes data) {
  ChannelExtendedDataMessage m;
  m.recipientChannel = channel;
  m.dataTypeCode = type;
  m.data = std::move(data);
  return m;
}

TEST(SSHConnectionProtocolErrorTest, ServerIsDisconnectedAndEverythingPendingFails) {
  // The read has to be still waiting when the connection fails. A window full of ordinary data
  // lands in output, so that row reads errorOutput, and the extended data row does the reverse.
  enum class Read { output, errorOutput };
  struct Case {
    std::string name;
    std::vector<Bytes> offence;  // what the server sends once the client waits on everything
    Read pendingRead;            // the stream the offence leaves empty
    std::string message;
  };
  // The client's channel is 0; its second open (left pending) takes 1; 5 was never opened.
  const Bytes chunk(SSHChannel::kLocalMaxPacket, 'a');
  std::vector<Bytes> fullWindowOfData, fullWindowOfErrors;
  // The chunks fill the window exactly, which the expected "0 bytes of window left" depends on.
  // The client reads the other stream meanwhile, so none of these bytes is consumed and credited
  // back.
  for (std::uint32_t sent = 0; sent < SSHChannel::kLocalWindow; sent += chunk.size()) {
    fullWindowOfData.push_back(ChannelDataMessage(0, chunk).toBytes());
    fullWindowOfErrors.push_back(extendedData(0, 1, chunk).toBytes());
  }
  // Puts the one offending message behind a full window of data that is still allowed.
  auto plus = [](std::vector<Bytes> all, Bytes last) {
    all.push_back(std::move(last));
    return all;
  };
  // Only the recipient, channel 5, is out of order here. The other fields hold ordinary values, so
  // they can't be the cause of the failure.
  ChannelOpenConfirmationMessage confirmation;
  confirmation.recipientChannel = 5;
  confirmation.senderChannel = 9;
  confirmation.initialWindowSize = 1000;
  confirmation.maximumPacketSize = 1000;
  ChannelOpenFailureMessage refusal;
  refusal.recipientChannel = 5;
  refusal.reasonCode = 2;
  refusal.description = "no";
  const Bytes oneByte = {'b'};
  // The smallest size over the limit: 32768 + 1 = 32769, the number in the expected texts.
  const Bytes tooBig(SSHChannel::kLocalMaxPacket + 1, 'c');
  std::vector<Case> cases = {
      {"data beyond the window", plus(fullWindowOfData, ChannelDataMessage(0, oneByte).toBytes()),
       Read::errorOutput, "Channel 0: received 1 bytes of data, more than the 0 bytes of window left"},
      {"extended data beyond the window", plus(fullWindowOfErrors, extendedData(0, 1, oneByte).toBytes()),
       Read::output, "Channel 0: received 1 bytes of extended data, more than the 0 bytes of window left"},
      {"data larger than the packet size",
       {ChannelDataMessage(0, tooBig).toBytes()},
       Read::errorOutput,
       "Channel 0: received 32769 bytes of data in one packet, more than the maximum packet size of 32768"},
      {"extended data larger than the packet size",
       {extendedData(0, 2, tooBig).toBytes()},
       Read::output,
       "Channel 0: received 32769 bytes of extended data in one packet, more than the maximum packet size of "
       "32768"},
  };
  // The name is both the case's label and part of the expected text, so it must match the client's
  // wording exactly. The exit-status request carries a four-byte zero, which makes its body well
  // formed.
  const std::vector<std::pair<std::string, Bytes>> forUnknownChannel = {
      {"CHANNEL_OPEN_CONFIRMATION", confirmation.toBytes()},
      {"CHANNEL_OPEN_FAILURE", refusal.toBytes()},
      {"CHANNEL_WINDOW_ADJUST", ChannelWindowAdjustMessage(5, 100).toBytes()},
      {"CHANNEL_DATA", ChannelDataMessage(5, oneByte).toBytes()},
      {"CHANNEL_EXTENDED_DATA", extendedData(5, 1, oneByte).toBytes()},
      {"CHANNEL_EOF", ChannelEofMessage(5).toBytes()},
      {"CHANNEL_CLOSE", ChannelCloseMessage(5).toBytes()},
      {"CHANNEL_REQUEST", ChannelRequestMessage(5, "exit-status", false, Bytes(4, 0)).toBytes()},
      {"CHANNEL_SUCCESS", ChannelSuccessMessage(5).toBytes()},
      {"CHANNEL_FAILURE", ChannelFailureMessage(5).toBytes()},
  };
  for (const auto& [name, payload] : forUnknownChannel) {
    cases.push_back({name + " for a channel never opened",
                     {payload},
                     Read::output,
                     "Received " + name + " for channel 5, which was never opened"});
  }

  // Every case gets a connection of its own, since each offence ends the one it is sent on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DisconnectMessage> disconnect;
    std::vector<std::string> outcomes;
    withLoggedInClient(
        [&](FakeServerSession& s) -> asio::awaitable<void> {
          // The payloads were built beforehand with channel 0, so the client must really have
          // chosen that number.
          EXPECT_EQ(co_await s.confirmChannel(kConnectionServerChannel), 0u);
          // The client's pending operations are in place once the keep-alive and the second open arrive.
          bool keepAlive = false, secondOpen = false;
          // Sending the offence earlier could catch an operation before it had started, and it
          // would then fail as a later call, not as a pending one. The read sends the server
          // nothing, so only the other two can be watched for.
          while (!keepAlive || !secondOpen) {
            SSHMessagePtr m = co_await s.receiveMessage();
            // The flags are only ever raised, so the two messages may come in either order with
            // others in between.
            keepAlive = keepAlive || m->as<GlobalRequestMessage>();
            secondOpen = secondOpen || m->as<ChannelOpenMessage>();
          }
          for (const auto& payload : c.offence) co_await s.send(payload);
          while (!disconnect) {
            SSHMessagePtr m = co_await s.receiveMessage();
            // The message is copied because m is gone after this round, while the checks run after
            // the connection has ended.
            if (auto d = m->as<DisconnectMessage>()) disconnect = *d;
          }
        },
        [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
          auto channel = co_await client->connection()->openSession();
          auto& stream = c.pendingRead == Read::output ? channel->output() : channel->errorOutput();
          // Data arriving here means the wrong stream was chosen or the offence was delivered.
          // Throwing turns that into an outcome that can't match the expected error.
          auto read = [&]() -> asio::awaitable<void> {
            auto chunk = co_await stream.next();
            if (chunk) throw std::runtime_error("read " + std::to_string(chunk->size()) + " bytes");
          };
          auto keepAlive = [&]() -> asio::awaitable<void> {
            co_await client->connection()->sendGlobalRequest();
          };
          auto open = [&]() -> asio::awaitable<void> { co_await client->connection()->openSession(); };
          // The && operator cancels the remaining operations when one throws. outcomeOf turns each
          // failure into text first, so all three run to their own end and report their own error.
          auto [r, k, o] = co_await (outcomeOf(read()) && outcomeOf(keepAlive()) && outcomeOf(open()));
          outcomes = {r, k, o};
          // Later operations fail with the same reason.
          outcomes.push_back(co_await outcomeOf(open()));
        });
    // The description is read through this optional next, so a missing DISCONNECT has to stop the
    // test.
    ASSERT_TRUE(disconnect);
    // Reason code 2 is "protocol error" in SSH.
    EXPECT_EQ(disconnect->reasonCode, 2u);
    EXPECT_EQ(disconnect->description, c.message);
    // The four outcomes are the pending read, keep-alive and open, then the open tried afterwards.
    EXPECT_EQ(outcomes, std::vector<std::string>(4, "SSHConnectionException: " + c.message));
  }
}

TEST(SSHConnectionProtocolErrorTest, ServerKeepingToTheCreditedWindowMaySendMoreThanOneWindow) {
  // Three windows can't be sent on the initial credit alone, so the transfer finishes only if the
  // client keeps granting more.
  constexpr std::size_t kTotal = 3 * SSHChannel::kLocalWindow;
  std::size_t received = 0;
  withLoggedInClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        std::uint32_t channel = co_await s.confirmChannel(kConnectionServerChannel);
        const Bytes chunk(SSHChannel::kLocalMaxPacket, 'a');
        std::uint64_t window = SSHChannel::kLocalWindow;
        for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
          // Waits until a whole chunk is covered, because one adjustment may be smaller than that.
          // This also keeps the subtraction below from going under zero.
          while (window < chunk.size()) {
            SSHMessagePtr m = co_await s.receiveMessage();
            if (auto adjust = m->as<ChannelWindowAdjustMessage>()) window += adjust->bytesToAdd;
          }
          co_await s.send(ChannelDataMessage(channel, chunk).toBytes());
          window -= chunk.size();
        }
        // Keeps the connection open while the client reads what is still on its way.
        while (co_await s.receive()) {
        }
      },
      [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
        auto channel = co_await client->connection()->openSession();
        while (received < kTotal) received += (co_await channel->output().next())->size();
      });
  EXPECT_EQ(received, kTotal);
}

TEST(SSHConnectionRepliesTest, ReplacedChannelRequestKeepsItsPlaceForItsLateReply) {
  // Each OneShot needs an executor, which is only at hand inside the client coroutine, so they
  // start out empty.
  std::optional<OneShot<void>> firstReceived, firstAnswered;
  // Both start as the opposite of what is expected, so a result that never arrives fails the test.
  bool first = true, second = false;
  withLoggedInClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        std::uint32_t channel = co_await s.confirmChannel(kConnectionServerChannel);
        auto nextRequest = [&]() -> asio::awaitable<void> {
          while (!(co_await s.receiveMessage())->as<ChannelRequestMessage>()) {
          }
        };
        co_await nextRequest();
        firstReceived->complete();
        co_await nextRequest();
        // The reply to the first request comes only after its caller has had its answer.
        co_await firstAnswered->wait();
        // SSH channel replies carry no request number and are matched by order alone. The failure
        // belongs to "first", whose caller already has its answer, and the success to "second". If
        // the replaced request had lost its place, "second" would take the failure and return
        // false.
        co_await s.send(ChannelFailureMessage(channel).toBytes());
        co_await s.send(ChannelSuccessMessage(channel).toBytes());
        while (co_await s.receive()) {
        }
      },
      [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Both are set before the channel is opened. The server touches them only after a channel
        // request has arrived, so it never finds them empty.
        firstReceived.emplace(ex);
        firstAnswered.emplace(ex);
        auto channel = co_await client->connection()->openSession();
        asio::co_spawn(ex, channel->executeCommand("first"), [&](std::exception_ptr, bool result) {
          first = result;
          firstAnswered->complete();
        });
        // Makes sure "first" is on the server before "second" replaces it, so the order of the two
        // requests is certain.
        co_await firstReceived->wait();
        // This call is what ends "first" with false. That releases firstAnswered, and only then
        // does the server send any reply.
        second = co_await channel->executeCommand("second");
        firstReceived.reset();  // their timers go before the event loop does
        firstAnswered.reset();
      });
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
}

TEST(SSHConnectionRepliesTest, ReplacedKeepAliveGivesItsPlaceToTheNewOne) {
  // On a link slower than the keep-alive interval the reply to the first
  // request comes after the second was sent: it answers the second.
  bool firstReceived = false;
  // Empty means that the first request has not ended yet, which is what the server waits on before
  // it replies.
  std::optional<std::string> first;
  std::optional<bool> second;
  withLoggedInClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        auto nextRequest = [&]() -> asio::awaitable<void> {
          while (!(co_await s.receiveMessage())->as<GlobalRequestMessage>()) {
          }
        };
        co_await nextRequest();
        firstReceived = true;
        co_await nextRequest();
        // The first has its answer at once, without a reply of its own.
        co_await testing::waitUntil([&] { return first.has_value(); }, "the first request to end");
        // One reply serves two requests. Had the first kept its place, as a replaced channel
        // request does, it would use up this reply and the second would go on waiting.
        co_await s.send(RequestSuccessMessage().toBytes());
        while (co_await s.receive()) {
        }
      },
      [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto connection = client->connection();
        // The lambda is handed over uncalled, so co_spawn keeps it, and the connection pointer it
        // holds, alive for as long as the coroutine runs.
        asio::co_spawn(
            ex, [connection]() -> asio::awaitable<void> { co_await connection->sendGlobalRequest(); },
            [&](std::exception_ptr error) { first = error ? exceptionText(error) : "no error"; });
        // Without this wait the second request could be made before the first had been sent.
        co_await testing::waitUntil([&] { return firstReceived; }, "the first request to arrive");
        second = co_await connection->sendGlobalRequest();
      });
  // A replaced keep-alive ends with an error, whereas a replaced channel request returns false.
  EXPECT_EQ(first, "Operation aborted.");
  EXPECT_EQ(second, true);
}

TEST(SSHConnectionTest, ChannelClosedByTheClientIsForgottenWhenTheServerNeverAnswers) {
  bool forgotten = false;
  bool stillWorks = false;
  withLoggedInClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        std::uint32_t channel = co_await s.confirmChannel(kConnectionServerChannel);
        // The client's CLOSE is never answered, and data for the channel still comes later.
        while (!(co_await s.receiveMessage())->as<ChannelCloseMessage>()) {
        }
        // The client sends this request only after it has seen its channel list empty, so its
        // arrival tells the server that the channel is forgotten.
        while (!(co_await s.receiveMessage())->as<GlobalRequestMessage>()) {
        }
        // The data goes out ahead of the reply on the same connection, so the client has to get
        // past it before its request can succeed. Data for a channel once open is tolerated,
        // unlike data for one never opened, which ends the connection.
        co_await s.send(ChannelDataMessage(channel, toBytes("late")).toBytes());
        co_await s.send(RequestSuccessMessage().toBytes());
        while (co_await s.receive()) {
        }
      },
      [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
        // With no time allowed for the server's CLOSE, the channel can be dropped at once. It is
        // set before close() so that it applies to this channel.
        client->connection()->setCloseWait(std::chrono::milliseconds(0));
        auto channel = co_await client->connection()->openSession();
        channel->close();
        // Forgetting happens after close() has returned, so the list is polled.
        co_await testing::waitUntil([&] { return client->connection()->channels().empty(); },
                                    "the closed channel to be forgotten");
        forgotten = true;
        stillWorks = co_await client->connection()->sendGlobalRequest();
      });
  EXPECT_TRUE(forgotten);
  EXPECT_TRUE(stillWorks);
}

TEST(SSHConnectionTest, ChannelOpenFailureTextIsMadeSafe) {
  std::string error;
  withLoggedInClient(
      [&](FakeServerSession& s) -> asio::awaitable<void> {
        SSHMessagePtr open = co_await s.receiveMessage();
        while (!open->as<ChannelOpenMessage>()) open = co_await s.receiveMessage();
        ChannelOpenFailureMessage refusal;
        // The refusal must carry the client's own number for the channel, or it would count as a
        // message for a channel never opened.
        refusal.recipientChannel = open->as<ChannelOpenMessage>()->senderChannel;
        refusal.reasonCode = 2;
        // Each replaced character still counts as one, so the text before the x's comes to 17
        // characters. That leaves room for 182 of the 300: 17 + 182 = 199, then the ellipsis. The
        // client's own "Channel open failed (code 2): " is not part of that count.
        refusal.description =
            "\x1b[31mred\r\nok\u202E"
            "evil" +
            std::string(300, 'x');
        co_await s.send(refusal.toBytes());
        while (co_await s.receive()) {
        }
      },
      [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
        // The lambda is called on the spot, and its temporary lives until the whole co_await
        // expression is done, so the captured reference to client stays valid throughout.
        error = co_await outcomeOf(
            [&]() -> asio::awaitable<void> { co_await client->connection()->openSession(); }());
      });
  // Control and bidirectional characters are replaced; the text is cut to 199 characters and "…".
  EXPECT_EQ(error,
            "SSHChannelException: Channel open failed (code 2): \uFFFD[31mred\uFFFD\uFFFDok\uFFFDevil" +
                std::string(182, 'x') + "\u2026");
}

}  // namespace
}  // namespace trel
