// Reads that take bytes already there at once, and still let other work run.
#include "base/socket_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <functional>
#include <string>
#include <vector>

namespace trel {
namespace {

using Socket = asio::local::stream_protocol::socket;

// A peer that has sent far more than one read takes: every byte arrives, in
// order, then the end; and between two turns of other work on the same
// executor there are never more than kInlineReads reads, or one that waited.
TEST(InlineSocketReaderTest, AFloodArrivesWholeAndOtherWorkRunsBetweenBursts) {
  asio::io_context context;
  Socket reading(context);
  Socket writing(context);
  asio::local::connect_pair(reading, writing);
  std::string sent;
  for (int i = 0; sent.size() < 96 * 1024; ++i) sent += std::to_string(i) + ',';
  asio::write(writing, asio::buffer(sent));  // fits the socket's buffer: all there before the first read
  writing.shutdown(Socket::shutdown_send);

  std::string received;
  asio::error_code end;
  int reads = 0;
  bool done = false;
  auto reader = [&]() -> asio::awaitable<void> {
    InlineSocketReader inlineReader;
    char buffer[512];
    while (true) {
      asio::error_code ec;
      asio::awaitable<std::size_t> read = inlineReader.readSome(reading, asio::buffer(buffer), ec);
      const std::size_t n = co_await std::move(read);
      if (ec) {
        end = ec;
        break;
      }
      ++reads;
      received.append(buffer, n);
    }
    done = true;
  };
  std::vector<int> readsAtTurns;
  std::function<void()> otherWork = [&] {
    readsAtTurns.push_back(reads);
    if (!done) asio::post(context, otherWork);
  };
  asio::co_spawn(context, reader(), asio::detached);
  asio::post(context, otherWork);
  context.run();

  EXPECT_EQ(received, sent);
  EXPECT_EQ(end, asio::error::eof);
  ASSERT_GE(readsAtTurns.size(), 2u);
  int longestRun = 0;
  for (std::size_t i = 1; i < readsAtTurns.size(); ++i)
    longestRun = std::max(longestRun, readsAtTurns[i] - readsAtTurns[i - 1]);
  EXPECT_LE(longestRun, InlineSocketReader::kInlineReads + 1);
  EXPECT_GT(reads, 2 * InlineSocketReader::kInlineReads);
}

// A read that finds nothing waits until the peer writes, then gives the bytes;
// a closed socket gives its error.
TEST(InlineSocketReaderTest, WaitsForBytesThatComeLaterAndReportsAClosedSocket) {
  asio::io_context context;
  Socket reading(context);
  Socket writing(context);
  asio::local::connect_pair(reading, writing);
  std::string first;
  asio::error_code closedError;
  auto reader = [&]() -> asio::awaitable<void> {
    InlineSocketReader inlineReader;
    char buffer[64];
    asio::error_code ec;
    asio::awaitable<std::size_t> read = inlineReader.readSome(reading, asio::buffer(buffer), ec);
    const std::size_t n = co_await std::move(read);
    first.assign(buffer, n);
    reading.close();
    asio::awaitable<std::size_t> again = inlineReader.readSome(reading, asio::buffer(buffer), closedError);
    co_await std::move(again);
  };
  asio::co_spawn(context, reader(), asio::detached);
  context.poll();
  EXPECT_TRUE(first.empty());
  asio::write(writing, asio::buffer(std::string("late")));
  context.run();
  EXPECT_EQ(first, "late");
  EXPECT_TRUE(closedError);
}

}  // namespace
}  // namespace trel
