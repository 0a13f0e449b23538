// The app as the host program sees it: the runtime that every page shares (the
// network thread, the UI executor, the channels to the host, the dialog
// service, the action runner) and the root view that the host places in its
// window.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/action_runner.h"
#include "bridge/dialog_service.h"
#include "bridge/network_thread.h"
#include "bridge/platform_channels.h"
#include "page/terminal_page.h"

class QWidget;

namespace ternova {

/// One instance per process, created on the UI thread after the QApplication.
class TernovaApp : public QObject {
  Q_OBJECT

 public:
  /// The app's own title (the host titles its window "Ternova").
  static constexpr char kTitle[] = "Ternova SSH Client";

  explicit TernovaApp(QObject* parent = nullptr);
  /// Stops the network thread first, so nothing is posted to a dead target.
  ~TernovaApp() override;

  /// Coroutines, library objects and their I/O objects run here: Qt's event
  /// loop, with the network thread's io_context waiting for the I/O.
  asio::any_io_executor uiExecutor() const;
  /// The network thread, for checks.
  const NetworkThread& networkThread() const noexcept { return network_; }

  /// Channels to the host's native services.
  PlatformChannels& channels() noexcept { return channels_; }
  /// How coroutines ask dialogs.
  DialogService& dialogs() noexcept { return *dialogs_; }
  /// Replaces the dialog service (tests script it).
  void setDialogService(std::unique_ptr<DialogService> service) { dialogs_ = std::move(service); }
  /// Runs user actions and reports their failures into the root view.
  ActionRunner& actions() noexcept { return actions_; }

  /// Where the next root view's page finds its files (default: from the environment).
  void setPageSettings(PageSettings settings) { pageSettings_ = std::move(settings); }

  /// Builds the root view: the app's one page with its dark theme. The caller
  /// (the host window) takes ownership.
  QWidget* createRootView(QWidget* parent = nullptr);
  /// The root view built last, while it exists.
  QWidget* rootView() const { return page_.data(); }
  /// The same, as the page it is.
  TernovaTerminalPage* page() const { return page_.data(); }

  /// Writes one line to the root view's console (the debug log).
  void log(const QString& line);

  /// Runs `work` on the UI executor as a task that outlives whoever started it
  /// (releasing connections, loading files): the app lets it finish before it
  /// shuts down. Failures are dropped.
  void runInBackground(std::function<asio::awaitable<void>()> work);
  /// Background tasks not finished yet.
  int backgroundTasks() const noexcept { return *backgroundTasks_; }
  /// Processes events until every background task has finished, at most `limit`.
  void finishBackgroundTasks(std::chrono::milliseconds limit = std::chrono::seconds(5));

  /// Runs `work`, which may block (a keyring that asks to be unlocked), on a
  /// worker thread and gives its result back on the UI thread; rethrows its failure.
  /// Pass a named function (GCC 12 may destroy temporaries of a co_await
  /// expression twice, so none with a destructor may appear in it).
  template <typename T>
  asio::awaitable<T> runBlocking(std::function<T()>&& work);

  /// Whether the window may close now. When an editor tab holds unsaved
  /// changes, gives false and asks first; `closeAgain` is called once the user
  /// has agreed (after saving what they chose to save).
  bool approveWindowClose(std::function<void()> closeAgain);

 private:
  NetworkThread network_;
  asio::thread_pool workers_{1};
  PlatformChannels channels_;
  std::unique_ptr<DialogService> dialogs_;
  ActionRunner actions_;
  std::optional<PageSettings> pageSettings_;
  QPointer<TernovaTerminalPage> page_;
  std::shared_ptr<int> backgroundTasks_ = std::make_shared<int>(0);
  bool closeApproved_ = false;
  bool closeQuestionOpen_ = false;
};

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

template <typename T>
asio::awaitable<T> TernovaApp::runBlocking(std::function<T()>&& work) {
  auto job = std::make_shared<detail::BlockingJob<T>>();
  job->work = std::move(work);
  return detail::awaitBlockingJob(workers_, uiExecutor(), std::move(job));
}

}  // namespace ternova
