// The client over a byte stream that breaks at each point of a conversation:
// the handshake, the login and a first command on a channel. Reads are cut
// into small pieces, so that some failures fall inside a packet. Whichever read or
// write fails, every pending operation ends with the library's own error at
// once, every coroutine of the client and of the server finishes (the
// io_context runs out of work), and nothing leaks (AddressSanitizer).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/exception.h"
#include "client/ssh_client.h"
#include "support/accept_any_host_key.h"
#include "support/async_test.h"
#include "support/failing_stream.h"
#include "support/fake_ssh_server.h"

namespace trel {
namespace {

using testing::FailingStream;
using testing::FailingStreamLog;
using testing::FakePipeServer;
using testing::FakeServerSession;

constexpr std::uint32_t kFailingServerChannel = 3;

/// Server side: handshake, login, one channel that runs a command printing "hello".
asio::awaitable<void> serveOneCommand(FakeServerSession& s) {
  const testing::FakeServerScript script;
  co_await s.handshake(script);
  co_await s.acceptLogin();
  std::uint32_t channel = co_await s.confirmChannel(kFailingServerChannel);
  SSHMessagePtr message = co_await s.receiveMessage();
  while (!message->as<ChannelRequestMessage>()) message = co_await s.receiveMessage();
  co_await s.send(ChannelSuccessMessage(channel).toBytes());
  co_await s.send(ChannelDataMessage(channel, toBytes("hello")).toBytes());
  co_await s.send(ChannelRequestMessage(channel, "exit-status", false, Bytes(4, 0)).toBytes());
  co_await s.send(ChannelEofMessage(channel).toBytes());
  co_await s.send(ChannelCloseMessage(channel).toBytes());
  co_await s.closeAfterClient();
}

struct Conversation {
  std::string error;          // what the client's pending operation threw, or ""
  bool ranOutOfWork = false;  // every coroutine finished
  FailingStreamLog log;
};

/// Runs the whole conversation once over a stream with `limits`.
Conversation converse(FailingStream::Limits limits) {
  limits.maxRead = 48;
  Conversation result;
  auto log = std::make_shared<FailingStreamLog>();
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        FakePipeServer server(io.get_executor(), serveOneCommand);
        auto stream = std::make_unique<FailingStream>(server.takeClientStream(), limits, log);
        std::shared_ptr<SSHClient> client;
        try {
          client = co_await SSHClient::connectOver(std::move(stream), "pipe", 22, std::chrono::minutes(1),
                                                   testing::acceptAnyHostKey());
          co_await client->authenticatePassword("user", "password");
          SSHCommandResult command = co_await client->execute("echo hello");
          EXPECT_EQ(command.stdoutString(), "hello");
          EXPECT_EQ(command.exitCode, 0);
        } catch (const std::exception& e) {
          result.error = e.what();
          // Whatever broke, the transport has closed on its own.
          if (client) {
            EXPECT_EQ(client->transport()->state(), SSHTransportState::closed) << result.error;
          }
        }
        if (client) client->close();
        co_await server.finished().wait();
      },
      [&](std::exception_ptr error) {
        if (error) ADD_FAILURE() << "the test body threw";
      });
  // A generous limit that only turns a hang into a failure.
  io.run_for(testing::kAsyncTestTimeout);
  result.ranOutOfWork = io.stopped();
  result.log = *log;
  return result;
}

TEST(SSHClientStreamFailureTest, EveryReadAndWriteCanFailCleanly) {
  // The complete conversation first: how many reads and writes it takes.
  Conversation whole = converse({});
  ASSERT_FALSE(whole.log.failed);
  ASSERT_EQ(whole.error, "");
  ASSERT_TRUE(whole.ranOutOfWork);
  ASSERT_GT(whole.log.reads, 3);
  ASSERT_GT(whole.log.writes, 3);

  for (bool reads : {true, false}) {
    const int total = reads ? whole.log.reads : whole.log.writes;
    for (int n = 0; n <= total; ++n) {
      FailingStream::Limits limits;
      (reads ? limits.reads : limits.writes) = n;
      Conversation c = converse(limits);
      const std::string where = std::string(reads ? "read " : "write ") + std::to_string(n);
      EXPECT_TRUE(c.ranOutOfWork) << where << " left a coroutine waiting";
      // Past the last read that mattered, the command completes (and its
      // output was checked above).
      if (c.error.empty()) continue;
      // The library's own exception, naming the broken connection, and at once
      // rather than when the connect time-out expires.
      EXPECT_TRUE(c.error.starts_with("SSH")) << where << ": " << c.error;
      EXPECT_NE(c.error.find("onnection"), std::string::npos) << where << ": " << c.error;
      EXPECT_EQ(c.error.find("timed out"), std::string::npos) << where << ": " << c.error;
    }
  }
}

}  // namespace
}  // namespace trel
