#include "ternova_app.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <asio/co_spawn.hpp>

#include "bridge/qt_executor.h"
#include "page/terminal_page.h"
#include "widgets/floating_message.h"
#include "widgets/theme.h"

namespace ternova {

TernovaApp::TernovaApp(QObject* parent)
    : QObject(parent),
      dialogs_(std::make_unique<QtDialogService>()),
      actions_(
          QtExecutor(this, network_.context()), [this](const QString& line) { log(line); },
          [this](const QString& text) {
            if (page_) FloatingMessage::showFailure(page_, text);
          }) {
  // The app speaks English (United States) only.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // One dark theme for every window the app opens, dialogs and menus included.
  theme::installApplicationTheme();
}

TernovaApp::~TernovaApp() {
  // The page releases its tabs when it goes; their last steps finish first.
  if (page_) page_->dispose();
  finishBackgroundTasks();
  workers_.join();
  // Completions the network thread posted last still run, on a live app.
  network_.shutdown();
  // Jobs still queued for the UI thread hold coroutine frames whose timers and
  // sockets belong to the network thread's io_context: they go now, while it
  // still exists, and not with the app's children after it.
  while (QObject* receiver =
             findChild<QObject*>(QStringLiteral("ternova_job_receiver"), Qt::FindDirectChildrenOnly))
    delete receiver;
}

asio::any_io_executor TernovaApp::uiExecutor() const {
  auto* self = const_cast<TernovaApp*>(this);
  return QtExecutor(self, self->network_.context());
}

QWidget* TernovaApp::createRootView(QWidget* parent) {
  auto* page = new TernovaTerminalPage(
      *this, pageSettings_ ? *pageSettings_ : PageSettings::fromEnvironment(), parent);
  page->setObjectName(QStringLiteral("ternovaRootView"));
  page_ = page;
  return page;
}

void TernovaApp::log(const QString& line) {
  if (page_) page_->appendTerminal(line);
}

void TernovaApp::runInBackground(std::function<asio::awaitable<void>()> work) {
  ++*backgroundTasks_;
  asio::co_spawn(uiExecutor(), std::move(work), [count = backgroundTasks_](std::exception_ptr) { --*count; });
}

void TernovaApp::finishBackgroundTasks(std::chrono::milliseconds limit) {
  QElapsedTimer clock;
  clock.start();
  while (*backgroundTasks_ > 0 && clock.elapsed() < limit.count()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeUserInputEvents, 50);
  }
}

bool TernovaApp::approveWindowClose(std::function<void()> closeAgain) {
  if (closeApproved_ || !page_ || !page_->hasUnsavedEditors()) return true;
  if (closeQuestionOpen_) return false;
  closeQuestionOpen_ = true;
  actions_.run([this, closeAgain = std::move(closeAgain)]() -> asio::awaitable<void> {
    bool approved = true;
    try {
      if (page_) approved = co_await page_->confirmCloseWindow();
    } catch (...) {
      approved = false;
    }
    closeQuestionOpen_ = false;
    if (!approved) co_return;
    closeApproved_ = true;
    closeAgain();
  });
  return false;
}

}  // namespace ternova
