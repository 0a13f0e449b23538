// The app's one network thread: it runs the Asio io_context whose reactor waits
// for every socket, timer and child-process pipe. It only waits: I/O objects are
// built on the UI executor (whose context is this io_context), and every
// completion, coroutine and library loop runs on the UI thread.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace ternova {

/// Owns an io_context and the thread that runs it until destruction.
class NetworkThread {
 public:
  /// Starts the thread at once; run() does not return while idle.
  NetworkThread();
  /// Shuts down (see shutdown()) unless that was done already.
  ~NetworkThread();

  /// Ends the thread in the one clean order: the owners have closed their
  /// sockets and cancelled their timers first, so releasing the work guard lets
  /// run() return by itself once what is left has completed; the thread is
  /// joined. Only operations still pending after `grace` are stopped by force
  /// (their handlers are then destroyed with the io_context). Then, when called
  /// on the UI thread, the completions already posted there are delivered, so
  /// that none outlives the io_context. The object that the UI executor posts
  /// to must therefore outlive this one.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));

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
  std::mutex mutex_;
  std::condition_variable finished_;
  bool running_ = true;
  std::thread thread_;
};

}  // namespace ternova
