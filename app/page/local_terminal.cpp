// Local persistent terminals: a shell on this machine kept by a session daemon
// of the local session manager, so it outlives its tab and the app. Opening a
// profile whose group already has running sessions offers them in the session
// picker; stopping ends the daemon; restarting stops the session and opens a
// fresh one for the same profile.
//
// The attached connection feeds the tab's terminal through a text filter and
// is read only while the terminal keeps up. Its end is reported once: the
// shell's exit code, or, when the connection closes without one (the daemon
// died), a lost connection after a short grace period in which a late exit
// code still wins. Either report applies only while the connection is still
// the one the tab holds.
#include "page/local_terminal.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/exception.h"
#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "bridge/dialog_service.h"
#include "bridge/platform_channels.h"
#include "page/mux_terminal.h"
#include "page/terminal_page.h"
#include "terminal/mux_auth.h"
#include "terminal/mux_connection.h"
#include "terminal/mux_manager.h"
#include "terminal/terminal_view.h"
#include "widgets/floating_message.h"

namespace ternova {
namespace {

using namespace std::chrono_literals;

/// How long a closed connection waits for a late exit code before it counts as lost.

std::string trimmed(const std::string& text) {
  return QString::fromStdString(text).trimmed().toStdString();
}

void write(const std::shared_ptr<ConsoleTab>& tab, const QString& text) {
  if (tab->terminal) tab->terminal->write(text.toUtf8());
}

/// The local tab that shows `name` over a live connection, if any.
std::shared_ptr<ConsoleTab> liveLocalTab(const std::vector<std::shared_ptr<ConsoleTab>>& tabs,
                                         const std::string& name) {
  for (const auto& tab : tabs) {
    if (tab->type == ConsoleTabType::local && tab->localSessionName == name && tab->muxConnection &&
        tab->muxConnection->isOpen()) {
      return tab;
    }
  }
  return nullptr;
}

/// Names no new session may take: every live local session's and every local tab's.
std::set<std::string, std::less<>> takenSessionNames(trel::MuxManager& manager,
                                                     const std::vector<std::shared_ptr<ConsoleTab>>& tabs) {
  std::set<std::string, std::less<>> taken;
  for (const trel::MuxSessionInfo& session : manager.listSessionsSync()) taken.insert(session.name);
  for (const auto& tab : tabs) {
    if (tab->type == ConsoleTabType::local && tab->localSessionName) taken.insert(*tab->localSessionName);
  }
  return taken;
}

/// Lets a connection go without ending its session, after the caller returned.
void detachLater(AppRuntime& app, std::shared_ptr<trel::MuxConnection> connection) {
  app.runInBackground([connection]() -> asio::awaitable<void> {
    asio::awaitable<void> detaching = connection->detach();
    co_await std::move(detaching);
  });
}

}  // namespace

std::string shellName(const std::string& shellPath) {
  const std::size_t slash = shellPath.rfind('/');
  return slash == std::string::npos ? shellPath : shellPath.substr(slash + 1);
}

LocalTerminalPlan planLocalTerminal(const std::optional<LocalTerminalProfile>& profile,
                                    const std::string& defaultShell) {
  LocalTerminalPlan plan;
  const std::string shell = profile ? trimmed(profile->shell) : std::string();
  plan.shell = shell.empty() ? defaultShell : shell;
  const std::string directory = profile ? trimmed(profile->workingDirectory) : std::string();
  if (!directory.empty()) plan.workingDirectory = directory;
  const std::string name = profile ? trimmed(profile->name) : std::string();
  const std::string shellBase = shellName(plan.shell);
  plan.label = name.empty() ? QString::fromStdString("local: " + shellBase) : QString::fromStdString(name);
  plan.group = name.empty() ? "local:" + shellBase : name;
  plan.hostTarget = plan.workingDirectory
                        ? QString::fromStdString(plan.shell + " (" + *plan.workingDirectory + ")")
                        : QString::fromStdString(plan.shell);
  return plan;
}

QString localTabTitle(const QString& label, const std::string& sessionName) {
  return label + QStringLiteral(" [") + QString::fromStdString(sessionName) + QStringLiteral("]");
}

std::string TernovaTerminalPage::defaultShell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && *shell != '\0') return shell;
  return "/bin/bash";
}

void TernovaTerminalPage::startOpenLocalTerminal(std::optional<LocalTerminalProfile> profile) {
  app_.actions().run([self = QPointer<TernovaTerminalPage>(this), profile]() -> asio::awaitable<void> {
    if (!self) co_return;
    asio::awaitable<void> opening = self->openLocalTerminal(profile);
    co_await std::move(opening);
  });
}

void TernovaTerminalPage::startStopLocalSession(std::string name) {
  app_.actions().run([self = QPointer<TernovaTerminalPage>(this), name]() -> asio::awaitable<void> {
    if (!self) co_return;
    asio::awaitable<void> stopping = self->stopLocalSession(name);
    co_await std::move(stopping);
  });
}

asio::awaitable<void> TernovaTerminalPage::openLocalTerminal(std::optional<LocalTerminalProfile> profile,
                                                             std::optional<std::string> explicitSessionName) {
  QPointer<TernovaTerminalPage> self(this);
  AppRuntime& app = app_;
  auto mounted = [&self] { return self && !self->disposed_; };

  // 1.
  if (!muxManager_) {
    appendTerminal(QStringLiteral(
        "[Error] Persistent local terminals are unavailable (POSIX desktop + trel-vare backend required)."));
    if (mounted())
      FloatingMessage::showFailure(this, QStringLiteral("Persistent local terminals are unavailable here."),
                                   380);
    co_return;
  }
  const std::shared_ptr<trel::MuxManager> keptManager = muxManager_;
  trel::MuxManager& manager = *keptManager;

  // 2.
  const LocalTerminalPlan plan = planLocalTerminal(profile, defaultShell());

  // 3.
  std::string sessionName;
  if (explicitSessionName) {
    sessionName = *explicitSessionName;
  } else {
    std::vector<trel::MuxSessionInfo> groupSessions = manager.listSessionsSync(plan.group);
    if (groupSessions.empty()) {
      sessionName = trel::MuxInitiator::generateSessionId(takenSessionNames(manager, tabs_));
    } else {
      SessionPickerDialog::OpenInTabTest isOpenInTab = [self](const std::string& name) {
        return self && liveLocalTab(self->tabs(), name) != nullptr;
      };
      const QString label = plan.label;
      const std::string target(trel::MuxSessionStore::kLocalScope);
      asio::awaitable<std::optional<RemoteSessionChoice>> picking =
          pickSessionDialog(label, isOpenInTab, std::move(groupSessions), target);
      std::optional<RemoteSessionChoice> choice = co_await std::move(picking);
      if (!mounted() || !choice) co_return;
      if (choice->isNew || !choice->name) {
        sessionName = trel::MuxInitiator::generateSessionId(takenSessionNames(manager, tabs_));
      } else if (std::shared_ptr<ConsoleTab> open = liveLocalTab(tabs_, *choice->name)) {
        selectTab(open);
        co_return;
      } else {
        sessionName = *choice->name;
      }
    }
  }

  // 4.
  auto* terminal = new TerminalView;
  terminal->setScrollbackLimit(10000);
  ConsoleTabOptions options;
  options.isConnecting = true;
  options.hostTarget = plan.hostTarget;
  options.localSessionName = sessionName;
  options.localProfile = profile;
  const QString title = localTabTitle(plan.label, sessionName);
  auto tab = std::make_shared<ConsoleTab>(numberedTabId(QStringLiteral("local"), tabs_.size()),
                                          QStringLiteral("Attaching..."), terminal, title,
                                          ConsoleTabType::local, std::move(options));
  addTab(tab);

  // 5.
  const bool aliveBefore = manager.isAliveSync(sessionName);

  // 6.
  int columns = terminal->columns();
  int rows = terminal->rows();
  trel::MuxSessionRequest request;
  request.cols = columns < 1 ? 80 : columns;
  request.rows = rows < 1 ? 24 : rows;
  request.shell = plan.shell;
  request.workingDirectory = plan.workingDirectory;
  // The shell starts with the app's own environment (HOME, PATH, locale...), TERM set.
  request.environment = trel::sessionShellEnvironment();
  request.group = plan.group;
  std::shared_ptr<trel::MuxConnection> connection;
  std::optional<std::string> authFailure;
  std::optional<QString> failure;
  try {
    asio::awaitable<std::shared_ptr<trel::MuxConnection>> attaching =
        manager.attachOrCreate(sessionName, std::move(request));
    connection = co_await std::move(attaching);
  } catch (const trel::MuxAuthException& e) {
    authFailure = e.message();
  } catch (const std::exception& e) {
    failure = QString::fromStdString(trel::describeError(e));
  } catch (...) {
    failure = QStringLiteral("Unknown error");
  }

  // A tab closed (or a page gone) meanwhile keeps nothing attached; the session goes on.
  if (!mounted() || std::find(tabs_.begin(), tabs_.end(), tab) == tabs_.end()) {
    if (connection) detachLater(app, connection);
    co_return;
  }
  const QString scope = QStringLiteral("[Local: ") + title + QStringLiteral("] ");
  if (authFailure) {
    const QString warning = QStringLiteral("[Security Warning] Local background session \"") +
                            QString::fromStdString(sessionName) +
                            QStringLiteral("\" failed authentication: ") +
                            QString::fromStdString(*authFailure);
    write(tab, QStringLiteral("\r\n\x1b[1;31m") + warning + QStringLiteral("\x1b[0m\r\n"));
    appendTerminal(warning);
    tab->isConnecting = false;
    tab->status = QStringLiteral("Auth Failed");
    tab->notice = QStringLiteral("Session authentication failed: ") + QString::fromStdString(*authFailure);
    tab->noticeIsError = true;
    rebuild();
    co_return;
  }
  if (failure) {
    appendTerminal(QStringLiteral("[Error] Failed to start local session \"") +
                   QString::fromStdString(plan.shell) + QStringLiteral("\": ") + *failure);
    tab->status = QStringLiteral("Failed");
    tab->isConnecting = false;
    rebuild();
    FloatingMessage::showFailure(this, QStringLiteral("Failed to start local session: ") + *failure, 380);
    co_return;
  }

  // 7 to 9.
  wireLocalConnection(tab, connection, sessionName);

  // 10.
  const bool outdated = aliveBefore && manager.isOutdatedSync(sessionName);
  if (outdated)
    appendTerminal(scope +
                   QStringLiteral("Session is running an older backend from a previous Ternova version."));

  // 11.
  tab->muxConnection = connection;
  tab->isConnecting = false;
  tab->status = aliveBefore ? QStringLiteral("Re-attached") : QStringLiteral("Running");
  if (outdated) {
    tab->notice = QStringLiteral(
        "This session was started by an older version of Ternova and still runs its backend. Restart the "
        "session "
        "to pick up fixes from this version.");
    tab->noticeIsError = false;
  }
  rebuild();

  // 12.
  refreshLiveSessions();
  if (aliveBefore) {
    appendTerminal(scope + QStringLiteral("Re-attached to authenticated background session."));
  } else {
    appendTerminal(scope + QStringLiteral("Started authenticated background session \"") +
                   QString::fromStdString(plan.shell) + QStringLiteral("\"."));
  }
}

void TernovaTerminalPage::wireLocalConnection(const std::shared_ptr<ConsoleTab>& tab,
                                              const std::shared_ptr<trel::MuxConnection>& connection,
                                              const std::string& sessionName) {
  QPointer<TernovaTerminalPage> self(this);
  QPointer<TerminalView> terminal = tab->terminal;
  std::weak_ptr<ConsoleTab> weakTab = tab;
  std::weak_ptr<trel::MuxConnection> weakConnection = connection;

  // Whether the report about this connection still concerns the tab: the page
  // is there and the tab still holds this very connection.
  auto stillTheTabs = [self, weakTab, weakConnection]() -> std::shared_ptr<ConsoleTab> {
    std::shared_ptr<ConsoleTab> tab = weakTab.lock();
    std::shared_ptr<trel::MuxConnection> connection = weakConnection.lock();
    if (!self || self->disposed_ || !tab || !connection || tab->muxConnection != connection) return nullptr;
    return tab;
  };

  // 7 and 8. Keystrokes and sizes go to the session; its output, read only
  // while the terminal keeps up, comes back decoded and sanitized.
  wireMuxTerminal(terminal, connection);

  // 9. The shell ended.
  connection->exitCode().onComplete([self, stillTheTabs, weakConnection] {
    std::shared_ptr<ConsoleTab> tab = stillTheTabs();
    std::shared_ptr<trel::MuxConnection> connection = weakConnection.lock();
    if (!tab || !connection) return;
    std::optional<std::uint32_t> code = connection->exitCode().peek();
    if (!code) return;
    clearTerminalCallbacks(tab->terminal);
    write(tab, QStringLiteral("\r\n\x1b[90m[Local session ended, exit status %1]\x1b[0m\r\n").arg(*code));
    self->appendTerminal(QStringLiteral("[Local: %1] Session ended (exit %2).").arg(tab->title).arg(*code));
    tab->muxConnection.reset();
    tab->status = QStringLiteral("Exited");
    self->rebuild();
    self->refreshLiveSessions();
  });

  // The connection closed without an exit code (the daemon died, say): after a
  // grace period for a late exit code, the tab says so instead of taking
  // keystrokes that go nowhere. A deliberate stop or detach lets go of the
  // connection first, so it says nothing.
  trel::OneShot<std::uint32_t> exited = connection->exitCode();
  connection->closed().onComplete([self, stillTheTabs, exited, sessionName] {
    if (!self || self->disposed_) return;
    self->runInBackground([self, stillTheTabs, exited, sessionName]() -> asio::awaitable<void> {
      asio::any_io_executor executor = co_await asio::this_coro::executor;
      asio::steady_timer grace(executor, kLostReportDelay);
      asio::error_code ignored;
      co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (!self || self->disposed_) co_return;
      if (exited.isCompleted()) {
        // The exit was reported; by now the daemon has left the list too.
        self->refreshLiveSessions();
        co_return;
      }
      std::shared_ptr<ConsoleTab> tab = stillTheTabs();
      if (!tab) co_return;
      if (self->stoppingLocalSessions_.contains(sessionName)) co_return;
      clearTerminalCallbacks(tab->terminal);
      write(tab, QStringLiteral("\r\n\x1b[90m[Connection lost \u2014 session %1]\x1b[0m\r\n")
                     .arg(QString::fromStdString(sessionName)));
      self->appendTerminal(
          QStringLiteral("[Local: %1] Connection lost; background session \"%2\" is no longer reachable.")
              .arg(tab->title, QString::fromStdString(sessionName)));
      tab->muxConnection.reset();
      tab->status = QStringLiteral("Disconnected");
      tab->isConnecting = false;
      self->rebuild();
      self->refreshLiveSessions();
    });
  });
}

asio::awaitable<void> TernovaTerminalPage::stopLocalSession(std::string name) {
  // 1.
  if (!muxManager_) co_return;
  const std::shared_ptr<trel::MuxManager> manager = muxManager_;
  QPointer<TernovaTerminalPage> self(this);
  AppRuntime& app = app_;

  // 2. While the daemon goes down, its tabs' connections close: that is no lost connection.
  stoppingLocalSessions_.insert(name);
  std::exception_ptr failure;
  try {
    asio::awaitable<void> killing = manager->kill(name);
    co_await std::move(killing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) self->stoppingLocalSessions_.erase(name);
  if (failure) std::rethrow_exception(failure);
  if (!self || disposed_) co_return;

  // 3.
  for (const auto& tab : tabs_) {
    if (tab->type != ConsoleTabType::local || tab->localSessionName != name) continue;
    clearTerminalCallbacks(tab->terminal);
    if (std::shared_ptr<trel::MuxConnection> connection = std::exchange(tab->muxConnection, nullptr)) {
      detachLater(app, connection);
    }
    tab->status = QStringLiteral("Stopped");
    tab->isConnecting = false;
  }

  // 4.
  rebuild();
  refreshLiveSessions();
  appendTerminal(QStringLiteral("[Local] Stopped background session \"") + QString::fromStdString(name) +
                 QStringLiteral("\"."));
}

asio::awaitable<void> TernovaTerminalPage::restartLocalSession(std::shared_ptr<ConsoleTab> tab) {
  // 1.
  if (!tab || !tab->localSessionName) co_return;
  QPointer<TernovaTerminalPage> self(this);

  // 2.
  asio::awaitable<bool> asking = confirmRestart(tab);
  const bool confirmed = co_await std::move(asking);
  if (!confirmed || !self || disposed_) co_return;

  // 3.
  const std::optional<LocalTerminalProfile> profile = tab->localProfile;
  const std::string oldName = *tab->localSessionName;
  asio::awaitable<void> stopping = stopLocalSession(oldName);
  co_await std::move(stopping);
  if (!self || disposed_) co_return;

  // 4.
  if (auto it = std::find(tabs_.begin(), tabs_.end(), tab); it != tabs_.end()) {
    asio::awaitable<void> closing = closeTab(static_cast<int>(it - tabs_.begin()));
    co_await std::move(closing);
    if (!self || disposed_) co_return;
  }

  // 5.
  std::set<std::string, std::less<>> taken;
  taken.insert(oldName);
  if (muxManager_) {
    for (const trel::MuxSessionInfo& session : muxManager_->listSessionsSync()) taken.insert(session.name);
  }
  const std::string newName = trel::MuxInitiator::generateSessionId(taken);

  // 6.
  asio::awaitable<void> opening = openLocalTerminal(profile, newName);
  co_await std::move(opening);
}

}  // namespace ternova
