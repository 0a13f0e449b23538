// The app's one network thread: it runs the Asio io_context that the reactor
// uses for every socket, timer and child-process pipe. I/O objects are built on
// its executor; coroutines run on the UI executor and resume there.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <thread>

namespace ternova {

/// Owns an io_context and the thread that runs it until destruction.
class NetworkThread {
 public:
  /// Starts the thread at once; run() does not return while idle.
  NetworkThread();
  /// Releases the work guard, stops the context and joins the thread; pending
  /// operations are then destroyed on the calling thread.
  ~NetworkThread();

  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  /// The executor for I/O objects (sockets, timers).
  asio::io_context::executor_type executor() noexcept { return context_.get_executor(); }
  /// The context itself.
  asio::io_context& context() noexcept { return context_; }
  /// The thread's id, for checks that code runs where it should.
  std::thread::id threadId() const noexcept { return thread_.get_id(); }

 private:
  asio::io_context context_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

}  // namespace ternova
