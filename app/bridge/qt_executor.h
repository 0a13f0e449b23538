// An Asio executor that runs work on Qt's event loop (the UI thread).
//
// The thread rule of the app: a library object runs every handler and every
// loop it spawns on the executor it was given. In the app that executor is
// this one, so all state of the app and of the library objects it drives is
// touched on the UI thread only. Asks for the executor's context answer with
// the network thread's running io_context, so sockets, resolvers and timers
// built directly on this executor wait in the network thread's reactor, while
// their completions, and every coroutine resumed by them, run on the UI thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <type_traits>
#include <utility>

namespace ternova {

/// One piece of work queued for the UI thread.
class QtJob {
 public:
  virtual ~QtJob() = default;
  virtual void run() = 0;
};

/// Posts every function object to the event loop of the thread that `target` lives in.
class QtExecutor {
  template <typename F>
  class Job final : public QtJob {
   public:
    template <typename G>
    explicit Job(G&& g) : work_(std::forward<G>(g)) {}
    void run() override { work_(); }

   private:
    F work_;
  };

 public:
  /// `target` must live on the UI thread and outlive every thread that posts to it
  /// (the network thread stops first); work queued when it goes away is dropped.
  /// Construct on the target's thread: the jobs are delivered to a small child
  /// object of `target`, made on first use. `reactor` is the io_context that the
  /// network thread runs: the I/O objects built on this executor wait there.
  QtExecutor(QObject* target, asio::io_context& reactor);

  asio::io_context& query(asio::execution::context_t) const noexcept { return *reactor_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  QtExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  QtExecutor prefer(asio::execution::outstanding_work_t::tracked_t) const noexcept { return *this; }
  QtExecutor prefer(asio::execution::outstanding_work_t::untracked_t) const noexcept { return *this; }
  QtExecutor prefer(asio::execution::relationship_t::fork_t) const noexcept { return *this; }
  QtExecutor prefer(asio::execution::relationship_t::continuation_t) const noexcept { return *this; }
  template <typename Allocator>
  QtExecutor prefer(const asio::execution::allocator_t<Allocator>&) const noexcept {
    return *this;
  }

  /// Queues `f` on the event loop; never runs it inline. Safe from any thread.
  template <typename F>
  void execute(F&& f) const {
    QObject* receiver = receiver_.data();
    if (receiver == nullptr) return;
    postJob(receiver, std::make_unique<Job<std::decay_t<F>>>(std::forward<F>(f)));
  }

  /// The object whose thread runs the work.
  QObject* target() const noexcept { return receiver_ ? receiver_->parent() : nullptr; }

  friend bool operator==(const QtExecutor& a, const QtExecutor& b) noexcept {
    return a.receiver_ == b.receiver_ && a.reactor_ == b.reactor_;
  }
  friend bool operator!=(const QtExecutor& a, const QtExecutor& b) noexcept { return !(a == b); }

 private:
  static void postJob(QObject* receiver, std::unique_ptr<QtJob> job);

  QPointer<QObject> receiver_;
  asio::io_context* reactor_;
};

static_assert(asio::execution::is_executor<QtExecutor>::value);

/// The UI executor wrapped for co_spawn and I/O objects.
inline asio::any_io_executor uiExecutor(QObject* target, asio::io_context& reactor) {
  return asio::any_io_executor(QtExecutor(target, reactor));
}

}  // namespace ternova
