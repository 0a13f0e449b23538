// A single-consumer asynchronous queue: producers push items (never waiting),
// one consumer awaits them in order. Closing ends the queue after the items
// already in it; closing with an error makes the consumer see that error once
// the items are drained. Runs on one single-threaded executor, like async.h.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace trel {

/// Items for one consumer, in order.
template <typename T>
class AsyncQueue {
 public:
  explicit AsyncQueue(asio::any_io_executor executor)
      : state_(std::make_shared<State>(std::move(executor))) {}

  /// Appends an item; ignored once closed.
  void push(T item) {
    if (state_->closed) return;
    state_->items.push_back(std::move(item));
    state_->wake.cancel();
  }

  /// Ends the queue: the consumer gets the remaining items, then nothing (or
  /// the error when one is given). Later closes are ignored.
  void close(std::exception_ptr error = nullptr) {
    if (state_->closed) return;
    state_->closed = true;
    state_->error = std::move(error);
    state_->wake.cancel();
  }

  /// The next item; nothing once the queue is closed and drained; rethrows
  /// the close error instead when there is one. One consumer at a time.
  asio::awaitable<std::optional<T>> next() {
    std::shared_ptr<State> state = state_;
    while (state->items.empty() && !state->closed) {
      state->wake.expires_at(asio::steady_timer::time_point::max());
      asio::error_code ignored;
      co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (!state->items.empty()) {
      T item = std::move(state->items.front());
      state->items.pop_front();
      if (state->onTaken) state->onTaken(item);
      co_return item;
    }
    if (state->error) std::rethrow_exception(state->error);
    co_return std::nullopt;
  }

  /// Takes the items queued now, in order, without waiting, while `fits(front)`
  /// holds: `take(T&&)` for each. Gives how many it took. The consumer's
  /// counterpart of next().
  template <typename Fits, typename Take>
  std::size_t takeReady(Fits&& fits, Take&& take) {
    std::shared_ptr<State> state = state_;
    std::size_t count = 0;
    while (!state->items.empty() && fits(std::as_const(state->items.front()))) {
      T item = std::move(state->items.front());
      state->items.pop_front();
      if (state->onTaken) state->onTaken(item);
      take(std::move(item));
      ++count;
    }
    return count;
  }

  /// Called with each item as the consumer takes it (used to credit flow control).
  void setOnTaken(std::function<void(const T&)> onTaken) { state_->onTaken = std::move(onTaken); }

  /// Items waiting for the consumer.
  std::size_t size() const { return state_->items.size(); }
  bool isClosed() const { return state_->closed; }

 private:
  struct State {
    explicit State(asio::any_io_executor executor) : wake(std::move(executor)) {}
    asio::steady_timer wake;
    std::deque<T> items;
    bool closed = false;
    std::exception_ptr error;
    std::function<void(const T&)> onTaken;
  };
  std::shared_ptr<State> state_;
};

}  // namespace trel
