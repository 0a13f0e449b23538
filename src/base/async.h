// Small asynchronous building blocks for code that runs on one Asio executor:
// a one-shot completion that any number of coroutines can await, and a
// broadcast stream with listener subscriptions.
//
// Both assume a single-threaded executor (an io_context run by one thread, or
// a strand): nothing here is locked, and handlers posted to the executor run
// in the order they were posted.
#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace trel {

/// Completion token for awaiting an operation's error code with its results,
/// as a tuple, instead of an exception.
inline constexpr auto kAwaitTuple = asio::experimental::as_tuple(asio::use_awaitable);

/// A result that is settled once, with a value or a failure, and can be awaited
/// by any number of coroutines before or after it is settled. Copies share the
/// same state, so a copy handed out is a view of the same completion.
template <typename T>
class OneShot {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  /// An unsettled completion whose waiters run on `executor`.
  explicit OneShot(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

  /// Whether a value or a failure has been set.
  bool isCompleted() const { return state_->settled; }

  /// Whether it was settled with a failure.
  bool hasFailed() const { return state_->settled && state_->error != nullptr; }

  /// Settles with a value (no argument for OneShot<void>). Returns false, and
  /// changes nothing, when already settled.
  template <typename... Args>
  bool complete(Args&&... args) {
    if (state_->settled) return false;
    if constexpr (!std::is_void_v<T>) state_->value.emplace(std::forward<Args>(args)...);
    settle();
    return true;
  }

  /// Settles with a failure. Returns false, and changes nothing, when already settled.
  bool fail(std::exception_ptr error) {
    if (state_->settled) return false;
    state_->error = std::move(error);
    settle();
    return true;
  }

  /// The value once settled with one; nothing before that or after a failure.
  std::optional<Stored> peek() const requires(!std::is_void_v<T>) {
    if (state_->settled && !state_->error) return state_->value;
    return std::nullopt;
  }

  /// Waits until settled; gives the value or rethrows the failure. When the
  /// awaiting coroutine itself is cancelled first, throws
  /// asio::system_error(operation_aborted).
  asio::awaitable<T> wait() const {
    std::shared_ptr<State> state = state_;  // keeps the state alive while waiting
    if (!state->settled) {
      asio::error_code ignored;
      co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (!state->settled) throw asio::system_error(asio::error::operation_aborted);
    }
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) co_return *state->value;
  }

  /// Whether both are views of the same completion.
  bool sameAs(const OneShot& other) const { return state_ == other.state_; }

  /// Runs `callback` on the executor once settled (at once, posted, when it already is).
  void onComplete(std::function<void()> callback) const {
    if (state_->settled) {
      asio::post(state_->timer.get_executor(), std::move(callback));
    } else {
      state_->callbacks.push_back(std::move(callback));
    }
  }

 private:
  struct State {
    explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {
      timer.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer timer;  // never expires; cancelling it wakes the waiters
    bool settled = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::vector<std::function<void()>> callbacks;
  };

  void settle() {
    state_->settled = true;
    state_->timer.cancel();
    for (auto& callback : state_->callbacks) asio::post(state_->timer.get_executor(), std::move(callback));
    state_->callbacks.clear();
  }

  std::shared_ptr<State> state_;
};

/// A listener registration. Destroying or cancelling it stops delivery to that
/// listener; no handler of it runs afterwards.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  /// Stops delivery; harmless when repeated.
  void cancel() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

  /// Keeps the listener registered for as long as the stream lives and gives up
  /// the means to cancel it.
  void release() { cancel_ = nullptr; }

 private:
  std::function<void()> cancel_;
};

/// A broadcast stream: every listener present when an item is added receives
/// it, asynchronously (posted to the executor) and in the order items were
/// added; an item added while nobody listens is lost. Closing delivers "done"
/// to every listener after the items added before it; listening to a closed
/// stream gives just "done".
///
/// Items added one after another before their delivery runs go out together
/// in one posted job; an item added by a listener while that job runs goes out
/// in the next one, never inside the listener's call.
template <typename T>
class Broadcast {
 public:
  /// Called with each item.
  using DataHandler = std::function<void(const T&)>;
  /// Called once when the stream is closed.
  using DoneHandler = std::function<void()>;

  /// An open stream without listeners whose deliveries run on `executor`.
  explicit Broadcast(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

  /// Sets the hook run synchronously inside `listen` whenever the stream gains
  /// its first listener while open.
  void setOnFirstListener(std::function<void()> hook) { state_->onFirstListener = std::move(hook); }

  /// Registers a listener.
  Subscription listen(DataHandler onData, DoneHandler onDone = {}) {
    auto listener = std::make_shared<Listener>(Listener{std::move(onData), std::move(onDone), true});
    if (state_->closed) {
      asio::post(state_->executor, [listener] {
        if (listener->active && listener->onDone) listener->onDone();
        listener->active = false;
      });
      return Subscription([listener] { listener->active = false; });
    }
    // The list is never changed in place: items waiting for delivery keep the
    // list of their time.
    auto listeners = std::make_shared<ListenerList>(*state_->listeners);
    listeners->push_back(listener);
    state_->listeners = std::move(listeners);
    std::weak_ptr<State> weak = state_;
    Subscription subscription([weak, listener] {
      listener->active = false;
      if (auto state = weak.lock()) state->remove(listener);
    });
    if (state_->listeners->size() == 1 && state_->onFirstListener) {
      auto hook = state_->onFirstListener;  // the hook may replace itself
      hook();
    }
    return subscription;
  }

  /// Delivers `item` to the current listeners; ignored when closed.
  void add(T item) {
    if (state_->closed || state_->listeners->empty()) return;
    state_->pending.push_back(Pending{state_->listeners, std::move(item)});
    if (state_->deliveryPosted) return;
    state_->deliveryPosted = true;
    asio::post(state_->executor, [state = state_] { state->deliver(); });
  }

  /// Ends the stream; later `add` calls are ignored. Harmless when repeated.
  void close() {
    if (state_->closed) return;
    state_->closed = true;
    asio::post(state_->executor, [listeners = std::exchange(state_->listeners, emptyList())] {
      for (const auto& listener : *listeners) {
        if (!listener->active) continue;
        listener->active = false;
        if (listener->onDone) listener->onDone();
      }
    });
  }

  /// Whether at least one listener is registered (never after closing).
  bool hasListener() const { return !state_->listeners->empty(); }

  /// How many listeners are registered (none after closing).
  std::size_t listenerCount() const { return state_->listeners->size(); }

  /// Whether `close` was called.
  bool isClosed() const { return state_->closed; }

 private:
  struct Listener {
    DataHandler onData;
    DoneHandler onDone;
    bool active;
  };
  using ListenerList = std::vector<std::shared_ptr<Listener>>;
  struct Pending {
    std::shared_ptr<const ListenerList> listeners;
    T item;
  };
  static std::shared_ptr<const ListenerList> emptyList() { return std::make_shared<const ListenerList>(); }

  struct State {
    explicit State(asio::any_io_executor executor) : executor(std::move(executor)) {}

    void remove(const std::shared_ptr<Listener>& listener) {
      if (std::find(listeners->begin(), listeners->end(), listener) == listeners->end()) return;
      auto rest = std::make_shared<ListenerList>(*listeners);
      std::erase(*rest, listener);
      listeners = std::move(rest);
    }

    // Delivers what was added up to now; what listeners add meanwhile waits
    // for the next job. The two vectors take turns so that their memory is kept.
    void deliver() {
      deliveryPosted = false;
      std::vector<Pending> batch = std::move(pending);
      pending = std::move(spare);
      pending.clear();
      for (const Pending& entry : batch) {
        for (const auto& listener : *entry.listeners) {
          if (listener->active) listener->onData(entry.item);
        }
      }
      batch.clear();
      spare = std::move(batch);
    }

    asio::any_io_executor executor;
    std::shared_ptr<const ListenerList> listeners = emptyList();
    std::function<void()> onFirstListener;
    std::vector<Pending> pending;
    std::vector<Pending> spare;
    bool deliveryPosted = false;
    bool closed = false;
  };

  std::shared_ptr<State> state_;
};

}  // namespace trel
