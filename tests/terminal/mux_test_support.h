// Helpers for the session client tests: an in-memory transport, and a
// scripted fake daemon on the other end of a connected Unix-domain socket pair.
// Test bodies run with runAsync (support/async_test.h).
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "base/async.h"
#include "keys/keys.h"
#include "support/async_test.h"
#include "terminal/mux_connection.h"
#include "terminal/mux_protocol.h"

/// ASSERT_* for coroutine test bodies (the gtest macros use `return`).
#define CO_ASSERT_TRUE(condition)                        \
  if (!(condition)) {                                    \
    ADD_FAILURE() << "Assertion failed: " << #condition; \
    co_return;                                           \
  }
#define CO_ASSERT_EQ(a, b) \
  EXPECT_EQ(a, b);         \
  if (!((a) == (b))) co_return

namespace trel::testing {

using Socket = asio::local::stream_protocol::socket;

/// Lets every handler that is ready run: yields to the executor a number of times.
inline asio::awaitable<void> settle(int rounds = 20) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await asio::post(executor, asio::use_awaitable);
}

/// An in-memory transport: the test pushes chunks, an error or the end, and
/// sees what the connection sent and whether it closed the transport.
class FakeTransport : public std::enable_shared_from_this<FakeTransport> {
 public:
  struct End {};
  using Item = std::variant<Bytes, std::exception_ptr, End>;

  explicit FakeTransport(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void push(Bytes chunk) { add(std::move(chunk)); }
  void fail(std::exception_ptr error) { add(std::move(error)); }
  void end() { add(End{}); }

  MuxConnection::ChunkSource source() {
    auto self = shared_from_this();
    return [self]() -> asio::awaitable<std::optional<Bytes>> {
      while (self->items_.empty()) {
        OneShot<void> arrived(self->executor_);
        self->waiter_ = arrived;
        co_await arrived.wait();
      }
      Item item = std::move(self->items_.front());
      self->items_.pop_front();
      if (auto* chunk = std::get_if<Bytes>(&item)) co_return std::move(*chunk);
      if (auto* error = std::get_if<std::exception_ptr>(&item)) std::rethrow_exception(*error);
      co_return std::nullopt;
    };
  }

  MuxConnection::SendFunction send() {
    auto self = shared_from_this();
    return [self](Bytes frame) {
      if (self->failSends) throw std::runtime_error("send failed");
      self->sent.push_back(std::move(frame));
    };
  }

  MuxConnection::CloseFunction close() {
    auto self = shared_from_this();
    return [self]() -> asio::awaitable<void> {
      ++self->closeCalls;
      if (self->failClose) throw std::runtime_error("close failed");
      co_return;
    };
  }

  bool failSends = false;
  bool failClose = false;
  int closeCalls = 0;
  std::vector<Bytes> sent;

 private:
  void add(Item item) {
    items_.push_back(std::move(item));
    if (waiter_) {
      waiter_->complete();
      waiter_.reset();
    }
  }

  asio::any_io_executor executor_;
  std::deque<Item> items_;
  std::optional<OneShot<void>> waiter_;
};

/// Reads frames from the daemon's end of a socket pair.
class FrameReader {
 public:
  explicit FrameReader(Socket& socket) : socket_(socket) {}

  /// The next frame, or nothing at the end of the stream or on an error.
  asio::awaitable<std::optional<MuxFrame>> next() {
    for (;;) {
      if (auto frame = decoder_.next()) co_return frame;
      Bytes buffer(4096);
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer),
                                                      asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      decoder_.append(ByteView(buffer.data(), n));
    }
  }

 private:
  Socket& socket_;
  MuxFrameDecoder decoder_;
};

/// Writes bytes to a socket.
inline asio::awaitable<void> writeAll(Socket& socket, ByteView bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
}

/// Concatenates byte arrays. (Variadic rather than an initializer list: GCC 12
/// cannot build initializer lists of non-trivial types inside coroutines.)
template <typename... Parts>
Bytes concat(const Parts&... parts) {
  Bytes out;
  (append(out, ByteView(parts)), ...);
  return out;
}

/// A list of texts (see `concat` for why not an initializer list).
template <typename... Texts>
std::vector<std::string> texts(const Texts&... items) {
  std::vector<std::string> out;
  (out.emplace_back(items), ...);
  return out;
}

/// A deterministic Ed25519 pair from a seed byte repeated 32 times.
inline Ed25519KeyPair keyPairFromByte(std::uint8_t byte) {
  return Ed25519KeyPair::fromSeed(Bytes(32, byte));
}

}  // namespace trel::testing
