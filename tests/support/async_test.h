// Runs a coroutine test body on a fresh io_context in the calling thread, with
// a watchdog so that a hang fails the test instead of the whole run, and
// waits for conditions inside such a body.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace trel::testing {

/// How long a test body may run before it counts as hung. Generous on purpose:
/// a body that works finishes long before, even on a busy machine, so the limit
/// only turns a hang into a failure.
inline constexpr std::chrono::milliseconds kAsyncTestTimeout = std::chrono::minutes(2);

/// Runs `body(executor)` (returning asio::awaitable<void>) to completion and
/// rethrows what it threw; throws when it has not finished after `timeout`.
template <typename Body>
void runAsync(Body&& body, std::chrono::milliseconds timeout = kAsyncTestTimeout) {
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

/// Waits until `condition` holds, looking every few milliseconds, for state that
/// announces no event of its own. Throws, naming `what`, when it still does not
/// hold after `deadline` (a safety net far beyond what a working run needs).
inline asio::awaitable<void> waitUntil(std::function<bool()> condition, std::string what,
                                       std::chrono::milliseconds deadline = std::chrono::minutes(1)) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto giveUp = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) throw std::runtime_error("gave up waiting for " + what);
    poll.expires_after(std::chrono::milliseconds(2));
    co_await poll.async_wait(asio::use_awaitable);
  }
}

/// How an operation ended: its error text, or "no error".
inline asio::awaitable<std::string> outcomeOf(asio::awaitable<void> operation) {
  try {
    co_await std::move(operation);
    co_return "no error";
  } catch (const std::exception& e) {
    co_return e.what();
  }
}

}  // namespace trel::testing
