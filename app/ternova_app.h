// The app as the host program sees it: the runtime that every page shares (the
// network thread, the UI executor, the channels to the host, the dialog
// service, the action runner) and the root view that the host places in its
// window.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "bridge/dialog_service.h"
#include "bridge/network_thread.h"
#include "bridge/platform_channels.h"
#include "page/terminal_page.h"

class QWidget;

namespace ternova {

/// One instance per process, created on the UI thread after the QApplication.
class TernovaApp : public QObject, public AppRuntime {
  Q_OBJECT

 public:
  explicit TernovaApp(QObject* parent = nullptr);
  /// Stops the network thread first, so nothing is posted to a dead target.
  ~TernovaApp() override;

  /// Coroutines, library objects and their I/O objects run here: Qt's event
  /// loop, with the network thread's io_context waiting for the I/O.
  asio::any_io_executor uiExecutor() const override;
  /// The network thread, for checks.
  const NetworkThread& networkThread() const noexcept { return network_; }

  /// Channels to the host's native services.
  PlatformChannels& channels() noexcept override { return channels_; }
  /// How coroutines ask dialogs.
  DialogService& dialogs() noexcept override { return *dialogs_; }
  /// Replaces the dialog service (tests script it).
  void setDialogService(std::unique_ptr<DialogService> service) { dialogs_ = std::move(service); }
  /// Runs user actions and reports their failures into the root view.
  ActionRunner& actions() noexcept override { return actions_; }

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
  void log(const QString& line) override;

  /// Runs `work` on the UI executor as a task that outlives whoever started it
  /// (releasing connections, loading files): the app lets it finish before it
  /// shuts down. Failures are dropped.
  void runInBackground(std::function<asio::awaitable<void>()> work) override;
  /// Background tasks not finished yet.
  int backgroundTasks() const noexcept { return *backgroundTasks_; }
  /// Processes events until every background task has finished, at most `limit`.
  void finishBackgroundTasks(std::chrono::milliseconds limit = std::chrono::seconds(5));

  /// Whether the window may close now. When an editor tab holds unsaved
  /// changes, gives false and asks first; `closeAgain` is called once the user
  /// has agreed (after saving what they chose to save).
  bool approveWindowClose(std::function<void()> closeAgain);

 protected:
  asio::thread_pool& blockingWorkers() noexcept override { return workers_; }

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

}  // namespace ternova
