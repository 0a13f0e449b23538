/*
 * Builds a pipe from two bounded byte queues that both ends share, crossed so that one end's
 * output is the other's input. A write appends and wakes the reader, a read removes and wakes the
 * writer, and a side that cannot go on parks, then tests the queue and flags again once woken.
 * There are no locks, so both ends must run on one single-threaded executor.
 */
#include "transport/memory_stream.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>

namespace trel {

namespace {

/// A timer that never expires, used as a condition: waiting parks the
/// coroutine, `notify` wakes it. One waiter at a time.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor) : timer_(executor) {}
  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    asio::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // Wakes only a wait already in progress and leaves no mark for a later one, so callers change
  // the state first and waiters test it before parking.
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

/// One direction of the pipe.
struct Direction {
  Direction(const asio::any_io_executor& executor, std::size_t capacity)
      : capacity(capacity), readable(executor), writable(executor) {}
  std::size_t capacity;
  std::deque<std::uint8_t> bytes;
  bool writerDone = false;  // the reader sees the end once the bytes are read
  bool readerDone = false;  // the writer's bytes go nowhere: it fails
  Wakeup readable;
  Wakeup writable;
};

// Shared by a stream and its running coroutines, so a read or write still parked when the stream
// is destroyed finds `closed` set and its queue alive.
struct EndState {
  std::shared_ptr<Direction> in;
  std::shared_ptr<Direction> out;
  bool closed = false;
};

class MemoryStream final : public SSHByteStream {
 public:
  MemoryStream(asio::any_io_executor executor, std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
      : executor_(std::move(executor)), state_(std::make_shared<EndState>(EndState{in, out})) {}
  ~MemoryStream() override { close(); }

  asio::any_io_executor executor() const override { return executor_; }

  asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> buffer, asio::error_code& ec) override {
    ec.clear();
    std::shared_ptr<EndState> state = state_;  // the stream may be closed while this waits
    Direction& in = *state->in;
    for (;;) {
      if (state->closed || in.readerDone) {
        ec = asio::error::operation_aborted;
        co_return 0;
      }
      // Tested before `writerDone`, so bytes left in the queue are delivered before the end of the
      // stream.
      if (!in.bytes.empty()) {
        if (buffer.empty()) co_return 0;
        std::size_t n = std::min(buffer.size(), in.bytes.size());
        std::copy_n(in.bytes.begin(), n, buffer.begin());
        in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        in.writable.notify();
        co_return n;
      }
      if (in.writerDone) {
        ec = asio::error::eof;
        co_return 0;
      }
      co_await in.readable.wait();
    }
  }

  asio::awaitable<void> write(std::span<const asio::const_buffer> buffers, asio::error_code& ec) override {
    ec.clear();
    std::shared_ptr<EndState> state = state_;
    Direction& out = *state->out;
    for (const asio::const_buffer& buffer : buffers) {
      const auto* data = static_cast<const std::uint8_t*>(buffer.data());
      std::size_t left = buffer.size();
      while (left > 0) {
        // Tested again for every piece, so a write that fails may already have passed on part of
        // its data.
        if (state->closed || out.writerDone) {
          ec = asio::error::operation_aborted;
          co_return;
        }
        if (out.readerDone) {
          ec = asio::error::broken_pipe;
          co_return;
        }
        // With capacity 4, a write of 10 bytes to an empty queue goes in as 4, 4 and 2 if the
        // reader empties it each time. A capacity of 0 never gives room.
        std::size_t room = out.capacity > out.bytes.size() ? out.capacity - out.bytes.size() : 0;
        if (room == 0) {
          co_await out.writable.wait();
          continue;
        }
        std::size_t n = std::min(room, left);
        out.bytes.insert(out.bytes.end(), data, data + n);
        data += n;
        left -= n;
        out.readable.notify();
      }
    }
  }

  void shutdownReceive() override {
    Direction& in = *state_->in;
    if (in.readerDone) return;
    in.readerDone = true;
    in.bytes.clear();
    // Ends this end's own parked read with `operation_aborted`; the next line lets the peer's
    // parked write fail with `broken_pipe`.
    in.readable.notify();
    in.writable.notify();
  }

  void shutdownSend() override {
    // Writes are complete when they return, so the peer reads everything first.
    Direction& out = *state_->out;
    out.writerDone = true;
    out.readable.notify();
    out.writable.notify();
  }

  void close() override {
    if (state_->closed) return;
    shutdownReceive();
    shutdownSend();
    // Woken coroutines still see this, because cancelling a timer only queues their completion.
    state_->closed = true;
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<EndState> state_;
};

}  // namespace

std::pair<std::unique_ptr<SSHByteStream>, std::unique_ptr<SSHByteStream>> makeMemoryPipe(
    asio::any_io_executor executor, std::size_t capacity) {
  auto aToB = std::make_shared<Direction>(executor, capacity);
  auto bToA = std::make_shared<Direction>(executor, capacity);
  return {std::make_unique<MemoryStream>(executor, bToA, aToB),
          std::make_unique<MemoryStream>(executor, aToB, bToA)};
}

}  // namespace trel
