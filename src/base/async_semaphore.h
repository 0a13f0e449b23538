// A counting semaphore for coroutines on one single-threaded executor: at most
// `count` permits are out at once; further acquirers wait in arrival order.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include "base/async.h"

namespace trel {

class AsyncSemaphore {
  struct State;

 public:
  /// Held while the caller may proceed; destroying it gives the permit back.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::exchange(other.state_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    /// Gives the permit back now; harmless when repeated.
    void release();

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncSemaphore(asio::any_io_executor executor, std::size_t count)
      : state_(std::make_shared<State>(std::move(executor), count)) {}

  /// Waits for a free permit (in arrival order) and gives it.
  asio::awaitable<Permit> acquire() {
    std::shared_ptr<State> state = state_;
    if (state->available > 0 && state->waiters.empty()) {
      --state->available;
      co_return Permit(state);
    }
    OneShot<void> turn(state->executor);
    state->waiters.push_back(turn);
    try {
      co_await turn.wait();  // the permit was handed over with the completion
    } catch (...) {
      // The acquirer was cancelled: pass on a permit handed over meanwhile, or leave the line.
      if (turn.isCompleted()) {
        state->giveBack();
      } else {
        std::erase_if(state->waiters, [&](const OneShot<void>& waiter) { return waiter.sameAs(turn); });
      }
      throw;
    }
    co_return Permit(state);
  }

  /// Permits free right now.
  std::size_t available() const { return state_->available; }
  /// Acquirers waiting for a permit.
  std::size_t waiting() const { return state_->waiters.size(); }

 private:
  struct State {
    State(asio::any_io_executor executor, std::size_t count)
        : executor(std::move(executor)), available(count) {}
    void giveBack() {
      if (waiters.empty()) {
        ++available;
        return;
      }
      OneShot<void> next = waiters.front();
      waiters.pop_front();
      next.complete();
    }
    asio::any_io_executor executor;
    std::size_t available;
    std::deque<OneShot<void>> waiters;
  };
  std::shared_ptr<State> state_;
};

inline void AsyncSemaphore::Permit::release() {
  if (auto state = std::exchange(state_, nullptr)) state->giveBack();
}

}  // namespace trel
