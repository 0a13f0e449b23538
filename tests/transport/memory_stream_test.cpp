/*
 * Checks a pair of connected in-memory streams, where bytes written to one end are read at the
 * other. The tests run as coroutines on one executor, so a write that finds the pipe full suspends
 * until a reader makes room. The end of a stream and a closed side arrive as error codes, which
 * the two helpers hand back for checking.
 */
#include "transport/memory_stream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/async.h"
#include "base/bytes.h"
#include "support/async_test.h"

namespace trel {
namespace {

using testing::runAsync;

asio::awaitable<asio::error_code> writeText(SSHByteStream& stream, std::string_view text) {
  // The buffer only points at the text, which must stay alive while the write is suspended; the
  // callers pass string literals.
  asio::const_buffer buffer(text.data(), text.size());
  asio::error_code ec;
  co_await stream.write(std::span(&buffer, 1), ec);
  co_return ec;
}

/// Reads until the end of the stream or an error; gives the bytes and the error.
asio::awaitable<std::pair<std::string, asio::error_code>> readAll(SSHByteStream& stream) {
  std::string all;
  // Smaller than the texts on purpose: the 12 bytes of "hello, world" need at least two reads.
  std::uint8_t buffer[7];
  asio::error_code ec;
  while (!ec) {
    std::size_t n = co_await stream.readSome(buffer, ec);
    // Appending comes before the loop tests the error, so bytes delivered together with an error
    // are kept.
    all.append(reinterpret_cast<const char*>(buffer), n);
  }
  co_return std::pair{all, ec};
}

TEST(MemoryPipeTest, BytesArriveInOrderThenTheEnd) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = makeMemoryPipe(ex);
    EXPECT_FALSE(co_await writeText(*a, "hello, "));
    EXPECT_FALSE(co_await writeText(*a, "world"));
    a->shutdownSend();
    auto [text, ec] = co_await readAll(*b);
    EXPECT_EQ(text, "hello, world");
    EXPECT_EQ(ec, asio::error::eof);
    // The other direction still works after a half close.
    EXPECT_FALSE(co_await writeText(*b, "back"));
    b->close();
    auto [reply, end] = co_await readAll(*a);
    EXPECT_EQ(reply, "back");
    EXPECT_EQ(end, asio::error::eof);
  });
}

TEST(MemoryPipeTest, AWriterWaitsForItsReaderAtCapacity) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Ten bytes through a capacity of 4 cannot go in one piece. The writer therefore runs in its
    // own coroutine; awaited here, it would wait for a reader that never starts.
    auto [a, b] = makeMemoryPipe(ex, 4);
    OneShot<void> written(ex);
    asio::co_spawn(
        ex,
        [&, writer = a.get()]() -> asio::awaitable<void> {
          EXPECT_FALSE(co_await writeText(*writer, "0123456789"));
          written.complete();
          writer->shutdownSend();
        },
        asio::detached);
    auto [text, ec] = co_await readAll(*b);
    EXPECT_EQ(text, "0123456789");
    // The writer completes this before it shuts down its side, and readAll() returns only after
    // that shutdown, so it must be set by now.
    EXPECT_TRUE(written.isCompleted());
  });
}

TEST(MemoryPipeTest, ClosingEndsPendingOperationsOnBothSides) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = makeMemoryPipe(ex, 4);
    // A read pending on `a` and a write on `b` stuck at capacity.
    OneShot<asio::error_code> readEnded(ex);
    OneShot<asio::error_code> writeEnded(ex);
    asio::co_spawn(
        ex,
        [&, reader = a.get()]() -> asio::awaitable<void> {
          std::uint8_t buffer[4];
          asio::error_code ec;
          co_await reader->readSome(buffer, ec);
          readEnded.complete(ec);
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&, writer = b.get()]() -> asio::awaitable<void> {
          writeEnded.complete(co_await writeText(*writer, "more than four"));
        },
        asio::detached);
    a->close();
    // The error tells which side closed: the closer's own read is aborted, while the peer's write
    // finds its pipe broken.
    EXPECT_EQ(co_await readEnded.wait(), asio::error::operation_aborted);
    EXPECT_EQ(co_await writeEnded.wait(), asio::error::broken_pipe);
    // The survivor reads the end of the stream.
    auto [text, ec] = co_await readAll(*b);
    EXPECT_EQ(text, "");
    EXPECT_EQ(ec, asio::error::eof);
  });
}

}  // namespace
}  // namespace trel
