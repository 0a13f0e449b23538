// Blocking file work (reading, writing, listing the local disk) runs on a small
// pool of threads of its own, so that the executor the caller runs on never
// waits for the disk; the caller resumes on its own executor with the result
// or the exception.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace trel {

/// The threads that do blocking file work for every local backend.
asio::thread_pool& fileWorkPool();

/// Runs `work()` on the file work pool and gives its result (or rethrows what
/// it threw) to the awaiting coroutine, on that coroutine's executor. Callers
/// keep `work` in a named variable: GCC 12 mishandles closures that are
/// temporaries inside a co_await expression.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> runFileWork(Work work) {
  using Result = std::invoke_result_t<Work&>;
  using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  auto initiate = [](auto handler, Work work) {
    // The pool thread keeps no hold on the caller's executor once it has handed
    // the result over: the caller's event loop may end right after it resumes.
    auto executor =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.untracked);
    asio::post(fileWorkPool(), [handler = std::move(handler), work = std::move(work),
                                executor = std::move(executor)]() mutable {
      std::exception_ptr error;
      Stored value{};
      try {
        if constexpr (std::is_void_v<Result>) {
          work();
        } else {
          value = work();
        }
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
    });
  };
  Stored value =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Stored)>(
          initiate, asio::use_awaitable, std::move(work));
  if constexpr (!std::is_void_v<Result>) co_return value;
}

}  // namespace trel
