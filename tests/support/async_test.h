// Runs a coroutine test body on a fresh io_context in the calling thread, with
// a watchdog so that a hang fails the test instead of the whole run.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace trel::testing {

/// Runs `body(executor)` (returning asio::awaitable<void>) to completion and
/// rethrows what it threw; throws when it has not finished after `timeout`.
template <typename Body>
void runAsync(Body&& body, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  asio::io_context io;
  std::exception_ptr error;
  bool finished = false;
  asio::steady_timer watchdog(io, timeout);
  watchdog.async_wait([&](const asio::error_code& ec) {
    if (!ec && !finished) io.stop();
  });
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    finished = true;
    error = e;
    watchdog.cancel();
    io.stop();  // leftover work (servers, timers) is abandoned with the context
  });
  io.run();
  if (!finished) throw std::runtime_error("test coroutine timed out");
  if (error) std::rethrow_exception(error);
}

}  // namespace trel::testing
