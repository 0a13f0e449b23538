// The attached connection feeds the tab's terminal through a text filter and
// is read only while the terminal keeps up. Its end is reported once: the
// shell's exit code, or, when the connection closes without one (the daemon
// died), a lost connection after a short grace period in which a late exit
// code still wins. Either report applies only while the connection is still
// the one the tab holds, and neither while the user is stopping the session:
// the stop reports that.
#include "page/flows/local_terminal_flow.h"

#include <QPointer>
#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "base/exception.h"
#include "bridge/app_runtime.h"
#include "page/mux_terminal.h"
#include "terminal/mux_auth.h"
#include "terminal/mux_connection.h"
#include "terminal/mux_identity.h"
#include "terminal/terminal_view.h"

namespace ternova {
namespace {

void writeToLocalTab(ConsoleTab& tab, const QString& text) {
  if (tab.terminal) tab.terminal->write(text.toUtf8());
}

/// "[Local: <title>] ", the prefix of the console lines about one tab.
QString localLogScope(const ConsoleTab& tab) {
  return QStringLiteral("[Local: ") + tab.title + QStringLiteral("] ");
}

}  // namespace

// The outcome of attach(), which fills in one of connection, authFailure and failure; open() tests
// both errors before it uses the connection.
struct LocalTerminalFlow::Attached {
  /// Whether the session ran before this attach.
  bool aliveBefore = false;
  std::shared_ptr<trel::MuxConnection> connection;
  /// The session's credentials were refused.
  std::optional<std::string> authFailure;
  /// Anything else that went wrong.
  std::optional<QString> failure;
};

// Coroutines and callbacks find the flow again through weak_from_this(), so it must be owned by a
// shared_ptr; otherwise mounted() is false from the start.
LocalTerminalFlow::LocalTerminalFlow(std::unique_ptr<Host> host) : host_(std::move(host)) {}

// Takes the weak pointer instead of reading members directly, so it can be asked after a wait
// during which the flow may have gone. The answer holds only until the next wait.
bool LocalTerminalFlow::mounted(const std::weak_ptr<LocalTerminalFlow>& self) {
  const std::shared_ptr<LocalTerminalFlow> flow = self.lock();
  return flow && flow->host_->alive();
}

std::shared_ptr<ConsoleTab> LocalTerminalFlow::tabStillHolding(
    const std::weak_ptr<ConsoleTab>& tab, const std::weak_ptr<trel::MuxConnection>& connection) {
  std::shared_ptr<ConsoleTab> held = tab.lock();
  const std::shared_ptr<trel::MuxConnection> current = connection.lock();
  // Connections are compared by identity. After an exit, a loss or a stop the tab's pointer is
  // null, and after another attach it differs, so a late event of an old connection finds no tab
  // to change.
  if (!held || !current || held->muxConnection != current) return nullptr;
  return held;
}

asio::awaitable<void> LocalTerminalFlow::open(std::optional<LocalTerminalProfile> profile,
                                              std::optional<std::string> explicitSessionName) {
  const std::weak_ptr<LocalTerminalFlow> self = weak_from_this();
  // Fetched before the first wait: a connection that arrives after the flow is gone must still be
  // detached, and host_ can't be asked for the runtime by then.
  AppRuntime& runtime = host_->runtime();
  const std::shared_ptr<trel::MuxManager> manager = host_->muxManager();
  if (!manager) {
    reportUnavailable();
    co_return;
  }
  const LocalTerminalPlan plan = planLocalTerminal(profile, localDefaultShell());

  asio::awaitable<std::optional<std::string>> choosing =
      chooseSessionName(manager, plan, std::move(explicitSessionName));
  const std::optional<std::string> sessionName = co_await std::move(choosing);
  // No name means there is nothing to attach: the picker was dismissed, the page went away, or the
  // chosen session already has a live tab, which was selected instead.
  if (!sessionName || !mounted(self)) co_return;

  // The tab is added before attaching, so the user sees progress and attach() can read the size
  // from its terminal.
  const std::shared_ptr<ConsoleTab> tab = addAttachingTab(plan, profile, *sessionName);
  asio::awaitable<Attached> attaching = attach(manager, *sessionName, plan, tab);
  const Attached attached = co_await std::move(attaching);

  // A tab closed (or a page gone) meanwhile keeps nothing attached; the session goes on.
  if (!mounted(self) || std::find(host_->tabs().begin(), host_->tabs().end(), tab) == host_->tabs().end()) {
    if (attached.connection) detachLater(runtime, attached.connection);
    co_return;
  }
  if (attached.authFailure) {
    reportAuthFailure(tab, *sessionName, *attached.authFailure);
    co_return;
  }
  if (attached.failure) {
    reportStartFailure(tab, plan.shell, *attached.failure);
    co_return;
  }
  wireConnection(tab, attached.connection, *sessionName);
  // Only a session that ran before this attach is checked for an outdated backend; one created
  // just now skips the question.
  const bool outdated = attached.aliveBefore && manager->isOutdatedSync(*sessionName);
  showRunning(tab, attached.connection, attached.aliveBefore, outdated, plan.shell);
}

void LocalTerminalFlow::reportUnavailable() {
  host_->log(QStringLiteral(
      "[Error] Persistent local terminals are unavailable (POSIX desktop + trel-vare backend required)."));
  if (host_->alive())
    host_->showFailure(QStringLiteral("Persistent local terminals are unavailable here."), 380);
}

asio::awaitable<std::optional<std::string>> LocalTerminalFlow::chooseSessionName(
    std::shared_ptr<trel::MuxManager> manager, LocalTerminalPlan plan,
    std::optional<std::string> explicitSessionName) {
  // A given name bypasses both the picker and the search for an open tab. restart() relies on this
  // to open the name it has just generated.
  if (explicitSessionName) co_return explicitSessionName;
  std::vector<trel::MuxSessionInfo> groupSessions = manager->listSessionsSync(plan.group);
  // Only sessions of the plan's own group bring up the picker; if others are running but none in
  // this group, a new session starts without asking.
  if (groupSessions.empty()) co_return newSessionName(*manager);

  const std::weak_ptr<LocalTerminalFlow> self = weak_from_this();
  // The picker may call this after the flow is gone, so it locks a weak pointer each time and then
  // answers false.
  SessionPickerDialog::OpenInTabTest isOpenInTab = [self](const std::string& name) {
    const std::shared_ptr<LocalTerminalFlow> flow = self.lock();
    return flow && flow->liveTab(name) != nullptr;
  };
  const std::string target(trel::MuxSessionStore::kLocalScope);
  asio::awaitable<std::optional<RemoteSessionChoice>> picking =
      host_->pickSession(plan.label, isOpenInTab, std::move(groupSessions), target);
  const std::optional<RemoteSessionChoice> choice = co_await std::move(picking);
  if (!mounted(self) || !choice) co_return std::nullopt;
  // A choice that carries no name is treated like a request for a new session.
  if (choice->isNew || !choice->name) co_return newSessionName(*manager);
  // The tabs are searched again after the wait, on their present state. Returning no name makes
  // open() stop, so choosing a session that is already on show does not attach it a second time.
  if (const std::shared_ptr<ConsoleTab> open = liveTab(*choice->name)) {
    host_->selectTab(open);
    co_return std::nullopt;
  }
  co_return choice->name;
}

// Collects names from two sources because neither covers the other: a tab may keep the name of a
// session that has ended, or of one still attaching, and a running session may have no tab. With
// sessions a and b running and an exited tab named c, the generator is told to avoid a, b and c.
std::string LocalTerminalFlow::newSessionName(trel::MuxManager& manager) const {
  std::set<std::string, std::less<>> taken;
  for (const trel::MuxSessionInfo& session : manager.listSessionsSync()) taken.insert(session.name);
  for (const auto& tab : host_->tabs()) {
    if (tab->type == ConsoleTabType::local && tab->localSessionName) taken.insert(*tab->localSessionName);
  }
  return trel::MuxInitiator::generateSessionId(taken);
}

std::shared_ptr<ConsoleTab> LocalTerminalFlow::liveTab(const std::string& name) const {
  for (const auto& tab : host_->tabs()) {
    // The name alone is not enough: a tab whose shell has exited keeps its localSessionName but
    // has dropped its connection, and a tab still attaching has none yet. Neither counts as live,
    // so picking that session attaches it in a new tab.
    if (tab->type == ConsoleTabType::local && tab->localSessionName == name && tab->muxConnection &&
        tab->muxConnection->isOpen()) {
      return tab;
    }
  }
  return nullptr;
}

std::shared_ptr<ConsoleTab> LocalTerminalFlow::addAttachingTab(
    const LocalTerminalPlan& plan, const std::optional<LocalTerminalProfile>& profile,
    const std::string& sessionName) {
  auto* terminal = new TerminalView;
  terminal->setScrollbackLimit(10000);
  ConsoleTabOptions options;
  options.isConnecting = true;
  options.hostTarget = plan.hostTarget;
  // Stored before the attach, so newSessionName() already counts the name as taken and
  // markStopped() can find the tab by it. restart() later reads both this name and the profile
  // below.
  options.localSessionName = sessionName;
  options.localProfile = profile;
  auto tab = std::make_shared<ConsoleTab>(
      numberedTabId(QStringLiteral("local"), host_->tabs().size()), QStringLiteral("Attaching..."), terminal,
      localTabTitle(plan.label, sessionName), ConsoleTabType::local, std::move(options));
  host_->addTab(tab);
  return tab;
}

asio::awaitable<LocalTerminalFlow::Attached> LocalTerminalFlow::attach(
    std::shared_ptr<trel::MuxManager> manager, std::string sessionName, LocalTerminalPlan plan,
    std::shared_ptr<ConsoleTab> tab) {
  Attached attached;
  // Must be asked before attachOrCreate(): afterwards a newly created session would be alive too
  // and could not be told from one that was re-attached.
  attached.aliveBefore = manager->isAliveSync(sessionName);
  const int columns = tab->terminal ? tab->terminal->columns() : 0;
  const int rows = tab->terminal ? tab->terminal->rows() : 0;
  trel::MuxSessionRequest request;
  // Each dimension falls back on its own, which also covers a tab without a terminal: 0 by 0
  // becomes 80 by 24, while 120 by 0 becomes 120 by 24.
  request.cols = columns < 1 ? 80 : columns;
  request.rows = rows < 1 ? 24 : rows;
  request.shell = plan.shell;
  request.workingDirectory = plan.workingDirectory;
  // The shell starts with the app's own environment (HOME, PATH, locale...), TERM set.
  request.environment = trel::sessionShellEnvironment();
  request.group = plan.group;
  // Errors become fields of the result instead of leaving the coroutine, so open() can first check
  // that the page and the tab are still there and only then choose how to report them.
  try {
    asio::awaitable<std::shared_ptr<trel::MuxConnection>> attaching =
        manager->attachOrCreate(sessionName, std::move(request));
    attached.connection = co_await std::move(attaching);
  } catch (const trel::MuxAuthException& e) {
    // Kept apart from other failures because open() answers it differently: a warning in the
    // terminal and a lasting notice on the tab, where a failed start goes to showFailure().
    attached.authFailure = e.message();
  } catch (const std::exception& e) {
    attached.failure = QString::fromStdString(trel::describeError(e));
  } catch (...) {
    attached.failure = QStringLiteral("Unknown error");
  }
  co_return attached;
}

void LocalTerminalFlow::reportAuthFailure(const std::shared_ptr<ConsoleTab>& tab,
                                          const std::string& sessionName, const std::string& message) {
  const QString warning = QStringLiteral("[Security Warning] Local background session \"") +
                          QString::fromStdString(sessionName) + QStringLiteral("\" failed authentication: ") +
                          QString::fromStdString(message);
  writeToLocalTab(*tab, QStringLiteral("\r\n\x1b[1;31m") + warning + QStringLiteral("\x1b[0m\r\n"));
  host_->log(warning);
  // The tab stays with its error but never received a connection, so liveTab() passes over it and
  // the session can be picked again.
  tab->isConnecting = false;
  tab->status = QStringLiteral("Auth Failed");
  tab->notice = QStringLiteral("Session authentication failed: ") + QString::fromStdString(message);
  tab->noticeIsError = true;
  host_->tabsChanged();
}

void LocalTerminalFlow::reportStartFailure(const std::shared_ptr<ConsoleTab>& tab, const std::string& shell,
                                           const QString& error) {
  host_->log(QStringLiteral("[Error] Failed to start local session \"") + QString::fromStdString(shell) +
             QStringLiteral("\": ") + error);
  tab->status = QStringLiteral("Failed");
  tab->isConnecting = false;
  host_->tabsChanged();
  host_->showFailure(QStringLiteral("Failed to start local session: ") + error, 380);
}

void LocalTerminalFlow::showRunning(const std::shared_ptr<ConsoleTab>& tab,
                                    const std::shared_ptr<trel::MuxConnection>& connection, bool aliveBefore,
                                    bool outdated, const std::string& shell) {
  const QString scope = localLogScope(*tab);
  if (outdated)
    host_->log(scope +
               QStringLiteral("Session is running an older backend from a previous Ternova version."));
  // Makes this tab the holder of the connection: liveTab() and tabStillHolding() both go by this
  // pointer, and the exit, loss and stop paths clear it.
  tab->muxConnection = connection;
  tab->isConnecting = false;
  tab->status = aliveBefore ? QStringLiteral("Re-attached") : QStringLiteral("Running");
  if (outdated) {
    tab->notice = QStringLiteral(
        "This session was started by an older version of Ternova and still runs its backend. Restart the "
        "session to pick up fixes from this version.");
    tab->noticeIsError = false;
  }
  host_->tabsChanged();
  host_->refreshLiveSessions();
  if (aliveBefore) {
    host_->log(scope + QStringLiteral("Re-attached to authenticated background session."));
  } else {
    host_->log(scope + QStringLiteral("Started authenticated background session \"") +
               QString::fromStdString(shell) + QStringLiteral("\"."));
  }
}

void LocalTerminalFlow::wireConnection(const std::shared_ptr<ConsoleTab>& tab,
                                       const std::shared_ptr<trel::MuxConnection>& connection,
                                       const std::string& sessionName) {
  const std::weak_ptr<LocalTerminalFlow> self = weak_from_this();
  // The callbacks are registered on the connection's own events. A strong pointer to the
  // connection, or to the tab that holds it, could form a cycle that keeps both alive.
  const std::weak_ptr<ConsoleTab> weakTab = tab;
  const std::weak_ptr<trel::MuxConnection> weakConnection = connection;

  // Keystrokes and sizes go to the session; its output, read only while the
  // terminal keeps up, comes back decoded and sanitized.
  wireMuxTerminal(tab->terminal, connection);

  connection->exitCode().onComplete([self, weakTab, weakConnection, sessionName] {
    const std::shared_ptr<LocalTerminalFlow> flow = self.lock();
    const std::shared_ptr<ConsoleTab> shown = tabStillHolding(weakTab, weakConnection);
    // A missing tab here means it was closed or has already let go of this connection, so there is
    // nothing left to report.
    if (!flow || !flow->host_->alive() || !shown) return;
    const std::optional<std::uint32_t> code = shown->muxConnection->exitCode().peek();
    if (code) flow->reportExit(shown, sessionName, *code);
  });

  // The connection closed without an exit code (the daemon died, say): after a
  // grace period for a late exit code, the tab says so instead of taking
  // keystrokes that go nowhere.
  const trel::OneShot<std::uint32_t> exited = connection->exitCode();
  // `exited` is captured as a one-shot of its own, so the exit can still be tested after the
  // delay, when the tab may have dropped the connection.
  connection->closed().onComplete([self, weakTab, weakConnection, exited, sessionName] {
    const std::shared_ptr<LocalTerminalFlow> flow = self.lock();
    if (!flow || !flow->host_->alive()) return;
    // The delay needs a coroutine, which a completion callback is not, so the rest runs as a
    // background task that gets weak pointers and looks everything up anew.
    flow->host_->runtime().runInBackground(
        [self, weakTab, weakConnection, exited, sessionName]() -> asio::awaitable<void> {
          asio::any_io_executor executor = co_await asio::this_coro::executor;
          asio::steady_timer grace(executor, kLostReportDelay);
          asio::error_code ignored;
          // An error from the wait is stored in `ignored` instead of being thrown, so the checks
          // below run in either case.
          co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          const std::shared_ptr<LocalTerminalFlow> later = self.lock();
          if (!later || !later->host_->alive()) co_return;
          if (exited.isCompleted()) {
            // The exit was reported; by now the daemon has left the list too.
            later->host_->refreshLiveSessions();
            co_return;
          }
          const std::shared_ptr<ConsoleTab> shown = tabStillHolding(weakTab, weakConnection);
          // Two tests keep a deliberate stop from reading as a loss. While kill() is running, the
          // name is still in stopping_; once it has succeeded, markStopped() has cleared the tab's
          // pointer and tabStillHolding() returns null. stop() does not wait between removing the
          // name and marking the tabs, so no gap opens between the two.
          if (shown && !later->stopping_.contains(sessionName)) later->reportLost(shown, sessionName);
        });
  });
}

void LocalTerminalFlow::reportExit(const std::shared_ptr<ConsoleTab>& tab, const std::string& sessionName,
                                   std::uint32_t code) {
  // A shell that ends because the user stops its session did not crash: the
  // tab reads "Stopped", without an exit status.
  if (stopping_.contains(sessionName)) {
    // The live-session list and the console line are left to stop(), which sees to both after
    // kill() has succeeded.
    letTabGoAsStopped(*tab);
    host_->tabsChanged();
    return;
  }
  // The terminal is unhooked before anything else, so input typed from now on is not sent to a
  // session that has ended.
  clearTerminalCallbacks(tab->terminal);
  writeToLocalTab(*tab,
                  QStringLiteral("\r\n\x1b[90m[Local session ended, exit status %1]\x1b[0m\r\n").arg(code));
  host_->log(QStringLiteral("[Local: %1] Session ended (exit %2).").arg(tab->title).arg(code));
  // With the pointer gone, the loss check for the same connection finds no holder and liveTab()
  // skips this tab. The tab itself stays open with its output and its session name.
  tab->muxConnection.reset();
  tab->status = QStringLiteral("Exited");
  host_->tabsChanged();
  host_->refreshLiveSessions();
}

void LocalTerminalFlow::reportLost(const std::shared_ptr<ConsoleTab>& tab, const std::string& sessionName) {
  // Same order as for an exit: unhook the terminal, write the closing line, then drop the
  // connection. No exit status is shown because none arrived within the grace period.
  clearTerminalCallbacks(tab->terminal);
  writeToLocalTab(*tab, QStringLiteral("\r\n\x1b[90m[Connection lost \u2014 session %1]\x1b[0m\r\n")
                            .arg(QString::fromStdString(sessionName)));
  // The two-argument arg() fills both places in one pass, so a "%2" inside the title is left as it
  // is.
  host_->log(QStringLiteral("[Local: %1] Connection lost; background session \"%2\" is no longer reachable.")
                 .arg(tab->title, QString::fromStdString(sessionName)));
  tab->muxConnection.reset();
  tab->status = QStringLiteral("Disconnected");
  tab->isConnecting = false;
  host_->tabsChanged();
  host_->refreshLiveSessions();
}

asio::awaitable<void> LocalTerminalFlow::stop(std::string name) {
  const std::shared_ptr<trel::MuxManager> manager = host_->muxManager();
  if (!manager) co_return;
  const std::weak_ptr<LocalTerminalFlow> self = weak_from_this();

  // Marked before kill() because the shell's exit can arrive during the wait; reportExit() and the
  // loss check look here to tell a stop from an unexpected end.
  stopping_.insert(name);
  std::exception_ptr failure;
  try {
    asio::awaitable<void> killing = manager->kill(name);
    co_await std::move(killing);
  } catch (...) {
    // Held back rather than passed on at once, so that the mark is removed after a failed kill as
    // well; a name left behind would make a later real exit read as "Stopped".
    failure = std::current_exception();
  }
  // stopping_ is a member, so it may be touched only if the flow still exists. Erasing through the
  // iterator removes a single entry.
  if (!self.expired()) stopping_.erase(stopping_.find(name));
  // Rethrown before the tabs are marked: after a failed kill they keep their connection and
  // status, and the caller learns of the error.
  if (failure) std::rethrow_exception(failure);
  if (!mounted(self)) co_return;

  // Reaches the tabs whose exit has not been reported. One that reportExit() has already let go
  // simply gets the same status again.
  markStopped(name);
  host_->tabsChanged();
  host_->refreshLiveSessions();
  host_->log(QStringLiteral("[Local] Stopped background session \"") + QString::fromStdString(name) +
             QStringLiteral("\"."));
}

void LocalTerminalFlow::markStopped(const std::string& name) {
  for (const auto& tab : host_->tabs()) {
    if (tab->type == ConsoleTabType::local && tab->localSessionName == name) letTabGoAsStopped(*tab);
  }
}

void LocalTerminalFlow::letTabGoAsStopped(ConsoleTab& tab) {
  clearTerminalCallbacks(tab.terminal);
  // The tab's pointer is emptied before the detach begins, so events that follow find no holder.
  // It also makes a second call harmless: the exchange then yields null and there is nothing to
  // detach.
  if (std::shared_ptr<trel::MuxConnection> connection = std::exchange(tab.muxConnection, nullptr)) {
    detachLater(host_->runtime(), std::move(connection));
  }
  tab.status = QStringLiteral("Stopped");
  tab.isConnecting = false;
}

void LocalTerminalFlow::detachLater(AppRuntime& runtime, std::shared_ptr<trel::MuxConnection> connection) {
  // Not awaited, so ordinary functions can call it and the flow may go away meanwhile. The
  // captured shared pointer stands in for the tab's, which may have been the last one.
  runtime.runInBackground([connection]() -> asio::awaitable<void> {
    asio::awaitable<void> detaching = connection->detach();
    co_await std::move(detaching);
  });
}

asio::awaitable<void> LocalTerminalFlow::restart(std::shared_ptr<ConsoleTab> tab) {
  if (!tab || !tab->localSessionName) co_return;
  const std::weak_ptr<LocalTerminalFlow> self = weak_from_this();

  asio::awaitable<bool> asking = host_->confirmRestart(tab);
  const bool confirmed = co_await std::move(asking);
  if (!confirmed || !mounted(self)) co_return;

  // Read before the old tab is stopped and closed. The profile may be empty; open() then plans
  // from the default shell, as it did for the first session.
  const std::optional<LocalTerminalProfile> profile = tab->localProfile;
  const std::string oldName = *tab->localSessionName;
  // If stopping fails, the exception leaves restart() here: the old tab stays open and no second
  // session is started beside the one still running.
  asio::awaitable<void> stopping = stop(oldName);
  co_await std::move(stopping);
  if (!mounted(self)) co_return;

  // The user may have closed the tab during the waits above, so the host is asked to close it only
  // while it is still listed.
  if (std::find(host_->tabs().begin(), host_->tabs().end(), tab) != host_->tabs().end()) {
    asio::awaitable<void> closing = host_->closeTab(tab);
    co_await std::move(closing);
    if (!mounted(self)) co_return;
  }

  // A fresh name, never the old one even when its daemon is slow to leave the list.
  std::set<std::string, std::less<>> taken{oldName};
  // Without a manager only the old name is avoided; open() asks for the manager again and reports
  // that local terminals are unavailable.
  if (const std::shared_ptr<trel::MuxManager> manager = host_->muxManager()) {
    for (const trel::MuxSessionInfo& session : manager->listSessionsSync()) taken.insert(session.name);
  }
  const std::string newName = trel::MuxInitiator::generateSessionId(taken);
  // Passing the name keeps open() from showing the picker, which would otherwise appear whenever
  // the group has another session running.
  asio::awaitable<void> opening = open(profile, newName);
  co_await std::move(opening);
}

}  // namespace ternova
