// An Asio executor that runs work on Qt's event loop (the UI thread). Coroutines
// spawned on it resume on the UI thread after every co_await, also when the
// awaited operation belongs to an I/O object of the network thread's
// io_context, so all state of the app and of the library objects it drives is
// touched on the UI thread only.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <memory>
#include <type_traits>
#include <utility>

namespace ternova {

/// Stands for Qt's event loop where Asio asks for an executor's context.
class QtExecutionContext : public asio::execution_context {
 public:
  /// The one instance.
  static QtExecutionContext& instance();
};

/// Posts every function object to the event loop of the thread that `target` lives in.
class QtExecutor {
 public:
  /// `target` must live on the UI thread and outlive every thread that posts to it
  /// (the network thread stops first); work queued when it goes away is dropped.
  explicit QtExecutor(QObject* target) noexcept : target_(target) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return QtExecutionContext::instance();
  }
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
    QObject* target = target_.data();
    if (target == nullptr) return;
    // Qt copies slot objects in some paths; keep the (possibly move-only) work behind a pointer.
    auto work = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    QMetaObject::invokeMethod(
        target, [work]() { (*work)(); }, Qt::QueuedConnection);
  }

  /// The object whose thread runs the work.
  QObject* target() const noexcept { return target_.data(); }

  friend bool operator==(const QtExecutor& a, const QtExecutor& b) noexcept { return a.target_ == b.target_; }
  friend bool operator!=(const QtExecutor& a, const QtExecutor& b) noexcept { return !(a == b); }

 private:
  QPointer<QObject> target_;
};

static_assert(asio::execution::is_executor<QtExecutor>::value);

/// The UI executor wrapped for co_spawn and I/O objects.
inline asio::any_io_executor uiExecutor(QObject* target) {
  return asio::any_io_executor(QtExecutor(target));
}

}  // namespace ternova
