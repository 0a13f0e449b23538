// What a page needs from the app that hosts it: the UI executor, the channels
// to the host, the dialog service, the action runner, and the two ways to run
// work away from the caller (blocking jobs on a worker thread, background tasks
// that outlive whoever started them). Pages and flows depend on this, never on
// the app class, so the app can own pages without a cycle.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QString;

namespace ternova {

class ActionRunner;
class DialogService;
class PlatformChannels;

namespace detail {

/// A blocking job and what it gave.
template <typename T>
struct BlockingJob {
  std::function<T()> work;
  std::optional<T> result;
  std::exception_ptr failure;
};

template <typename T>
asio::awaitable<T> awaitBlockingJob(asio::thread_pool& workers, asio::any_io_executor ui,
                                    std::shared_ptr<BlockingJob<T>> job) {
  // GCC 12 may destroy the temporaries of a co_await expression twice: the
  // initiation captures only pointers, the job is copied inside it.
  std::shared_ptr<BlockingJob<T>>* held = &job;
  asio::any_io_executor* uiExecutor = &ui;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&workers, held, uiExecutor](auto handler) {
        asio::post(workers, [ui = *uiExecutor, job = *held, handler = std::move(handler)]() mutable {
          try {
            job->result.emplace(job->work());
          } catch (...) {
            job->failure = std::current_exception();
          }
          // Whatever the work holds is let go here, before the UI thread goes on.
          job->work = nullptr;
          asio::post(ui, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (job->failure) std::rethrow_exception(job->failure);
  co_return std::move(*job->result);
}

}  // namespace detail

class AppRuntime {
 public:
  virtual ~AppRuntime() = default;

  /// Coroutines, library objects and their I/O objects run here.
  virtual asio::any_io_executor uiExecutor() const = 0;
  /// Channels to the host's native services.
  virtual PlatformChannels& channels() noexcept = 0;
  /// How coroutines ask dialogs.
  virtual DialogService& dialogs() noexcept = 0;
  /// Runs user actions and reports their failures into the root view.
  virtual ActionRunner& actions() noexcept = 0;
  /// Writes one line to the root view's console (the debug log).
  virtual void log(const QString& line) = 0;
  /// Runs `work` on the UI executor as a task that outlives whoever started it
  /// (releasing connections, loading files): the app lets it finish before it
  /// shuts down. Failures are dropped.
  virtual void runInBackground(std::function<asio::awaitable<void>()> work) = 0;

  /// Runs `work`, which may block (a keyring that asks to be unlocked), on a
  /// worker thread and gives its result back on the UI thread; rethrows its failure.
  /// Pass a named function (GCC 12 may destroy temporaries of a co_await
  /// expression twice, so none with a destructor may appear in it).
  template <typename T>
  asio::awaitable<T> runBlocking(std::function<T()>&& work) {
    auto job = std::make_shared<detail::BlockingJob<T>>();
    job->work = std::move(work);
    return detail::awaitBlockingJob(blockingWorkers(), uiExecutor(), std::move(job));
  }

 protected:
  /// The worker threads that blocking jobs run on.
  virtual asio::thread_pool& blockingWorkers() noexcept = 0;
};

}  // namespace ternova
