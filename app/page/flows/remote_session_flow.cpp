/*
 * Runs a shell in a persistent session on an SSH host and shows it in a tab: attach deploys the
 * daemon over the given client, settles a session name, asks for its status and attaches, filling
 * one Attempt as it goes. The page can change during any wait, so the steps check afterwards that
 * the tab is still there and otherwise close the client and end as cancelled. A successful attach
 * hands its connection to the tab, and callbacks on that connection report its exit or loss while
 * the tab still holds it. restart relies on this: it takes the connection out of the tab, ends the
 * session, then runs attach again under a new name. The outcome unavailable tells the caller that
 * a plain shell can be opened on the same client.
 */
#include "page/flows/remote_session_flow.h"

#include <QPointer>
#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <set>
#include <utility>

#include "base/exception.h"
#include "bridge/app_runtime.h"
#include "client/ssh_client.h"
#include "connection/channel.h"
#include "core/session_texts.h"
#include "page/console_tab.h"
#include "page/mux_terminal.h"
#include "remote/remote_mux_host.h"
#include "terminal/mux_connection.h"
#include "terminal/terminal_view.h"
#include "transport/transport.h"

namespace ternova {

namespace {

// Colour 90 is reset before the line break, so shell output that follows keeps its own colours.
// The carriage return is needed because a terminal's line feed alone does not go back to the first
// column.
std::string greyLine(const std::string& text) {
  return "\x1b[90m" + text + "\x1b[0m\r\n";
}

/// Whether the SSH connection under `client` is still up.
bool remoteClientIsOpen(const std::shared_ptr<trel::SSHClient>& client) {
  // A missing client or one without a transport counts as closed; the order of the tests keeps a
  // null pointer from being followed.
  return client && client->transport() && !client->transport()->closed().isCompleted();
}

/// Whether the tab shows a session through a connection that is still open.
bool showsLiveSession(const ConsoleTab& tab) {
  // A tab keeps its session name after its connection has gone. Testing the connection as well
  // lets such a session be attached from another tab.
  return tab.muxConnection && tab.muxConnection->isOpen();
}

}  // namespace

/// One attach: what it was asked for and what it has found so far.
struct RemoteSessionFlow::Attempt {
  // Keeps the tab object alive through the waits, even when the page has dropped it. Whether the
  // page still shows it is a separate question, answered by present().
  std::shared_ptr<ConsoleTab> tab;
  std::shared_ptr<trel::SSHClient> client;
  QString label;
  int columns = 0;
  int rows = 0;
  std::string target;
  /// "[Session: <label>] ", the prefix of the attempt's console lines.
  QString scope;
  // Null until the deploy has succeeded. An authentication failure before that hands a null host
  // to the tab, and remoteSessionRestartable then refuses a restart.
  std::shared_ptr<trel::RemoteMuxHost> muxHost;
  // Set from the start when the caller names the session; otherwise chooseSession fills it in.
  std::optional<std::string> name;
  /// The name as the tab shows it.
  std::string shownName;
  std::shared_ptr<trel::MuxConnection> connection;
};

RemoteSessionFlow::RemoteSessionFlow(std::shared_ptr<Host> host) : host_(std::move(host)) {}

// The Attempt lives in this coroutine's frame until the steps are done, which is why they can take
// it by reference across their waits. The authentication handler stands before the general one, so
// such a failure cannot end as unavailable and lead to a plain shell. Both handlers call ordinary
// functions, because co_await is not allowed inside a catch block.
asio::awaitable<RemoteSessionFlow::Outcome> RemoteSessionFlow::attach(
    std::shared_ptr<ConsoleTab> tab, std::shared_ptr<trel::SSHClient> client, QString label, int columns,
    int rows, std::string target, std::optional<std::string> explicitSessionName) {
  // Without a daemon build for any platform there is nothing to deploy.
  if (host_->remoteAgents().empty()) co_return Outcome::unavailable;

  Attempt attempt;
  attempt.tab = std::move(tab);
  attempt.client = std::move(client);
  // Must be built before the next statement moves the label away.
  attempt.scope = QStringLiteral("[Session: ") + label + QStringLiteral("] ");
  attempt.label = std::move(label);
  attempt.columns = columns;
  attempt.rows = rows;
  attempt.target = std::move(target);
  attempt.name = std::move(explicitSessionName);
  try {
    // Awaited inside the try, so that an exception from any step surfaces here and reaches the
    // handlers below.
    co_return co_await attachSteps(attempt);
  } catch (const trel::MuxAuthException& e) {
    co_return reportAuthFailure(attempt, e);
  } catch (const std::exception& e) {
    co_return reportUnavailable(attempt, e);
  }
}

// More than a test: when the tab has gone it also closes the client. After true the caller must
// return and not use the connection to the host again. Where something still has to be sent first,
// as after the attach, present() is used instead.
bool RemoteSessionFlow::abandoned(const Attempt& attempt) const {
  if (present(attempt.tab)) return false;
  host_->closeClient(attempt.client);
  return true;
}

// Compares by pointer, so a different tab for the same host does not count. The list is held in a
// local because both search iterators must come from the same container.
bool RemoteSessionFlow::present(const std::shared_ptr<ConsoleTab>& tab) const {
  if (!host_->alive()) return false;
  const std::vector<std::shared_ptr<ConsoleTab>> tabs = host_->tabs();
  return std::find(tabs.begin(), tabs.end(), tab) != tabs.end();
}

// The order is fixed: the deploy creates the muxHost that the later steps call, and chooseSession
// leaves a name set whenever it returns true, which the dereferences below depend on.
asio::awaitable<RemoteSessionFlow::Outcome> RemoteSessionFlow::attachSteps(Attempt& attempt) {
  if (!co_await deployDaemon(attempt)) co_return Outcome::cancelled;
  if (!co_await chooseSession(attempt)) co_return Outcome::cancelled;

  // The raw name goes to the host, the plain one into titles and messages. With label "web" and
  // name "a1" the title becomes "web [a1]".
  attempt.shownName = plainListingText(*attempt.name);
  attempt.tab->title =
      attempt.label + QStringLiteral(" [") + QString::fromStdString(attempt.shownName) + QStringLiteral("]");
  // A restart takes its label from here rather than from the title. The next title is then "web
  // [b2]", not "web [a1] [b2]".
  attempt.tab->connectLabel = attempt.label;
  host_->tabsChanged();

  std::string statusName = *attempt.name;
  // Asked before the attach, so that alive tells whether the session was already running;
  // adoptSession chooses between "Re-attached" and "Running" by it.
  const trel::RemoteMuxStatus status = co_await attempt.muxHost->status(std::move(statusName));
  if (abandoned(attempt)) co_return Outcome::cancelled;

  std::string attachName = *attempt.name;
  // Rows come before columns here, the reverse of the order in which attach() takes them.
  attempt.connection = co_await attempt.muxHost->attach(std::move(attachName), attempt.rows, attempt.columns);
  // Uses present() and not abandoned(), which would close the client at once: the detach has to go
  // out while the client is still open.
  if (!present(attempt.tab)) {
    // Detached, never killed: the session goes on without this tab.
    co_await attempt.connection->detach();
    host_->closeClient(attempt.client);
    co_return Outcome::cancelled;
  }

  wireConnection(attempt);
  adoptSession(attempt, status);
  co_return Outcome::attached;
}

// False means that the tab went during the deploy and the client is closed. A deploy that fails
// throws instead, and attach() turns that into its outcome.
asio::awaitable<bool> RemoteSessionFlow::deployDaemon(Attempt& attempt) {
  // Held in a local so that both iterators below belong to the same map.
  const std::map<std::string, std::filesystem::path> found = host_->remoteAgents();
  trel::RemoteMuxHost::AgentTable agents(found.begin(), found.end());
  std::optional<trel::MuxInitiator> initiator = host_->muxInitiator();
  std::optional<trel::MuxSessionStore> store = host_->muxSessionStore();
  // Each step of the deploy is shown grey in the tab and logged.
  trel::RemoteMuxHost::ProgressCallback progress = [host = host_, terminal = attempt.tab->terminal,
                                                    scope = attempt.scope](const std::string& message) {
    // The two outputs are guarded separately: once the page is disposed the log falls silent,
    // while a terminal that is still there goes on receiving the steps.
    if (terminal) terminal->write(greyLine(message));
    if (host->alive()) host->log(scope + QString::fromStdString(message));
  };
  // Copies are given away here, since the attempt still needs its target and client after the
  // deploy.
  std::string pinScope = attempt.target;
  std::shared_ptr<trel::SSHClient> client = attempt.client;
  trel::RemoteMuxHost deployed =
      co_await trel::RemoteMuxHost::deploy(std::move(client), agents, std::move(initiator),
                                           std::move(progress), std::move(store), std::move(pinScope));
  if (abandoned(attempt)) co_return false;
  // Shared because the tab receives the same host later and uses it in a restart to end the
  // session, long after this attempt is gone.
  attempt.muxHost = std::make_shared<trel::RemoteMuxHost>(std::move(deployed));
  if (attempt.muxHost->uploaded()) {
    host_->log(attempt.scope + QStringLiteral("Deployed ") +
               QString::fromStdString(attempt.muxHost->platform()) + QStringLiteral(" agent to ") +
               QString::fromStdString(attempt.muxHost->remotePath()) + QStringLiteral("."));
  }
  co_return true;
}

// Returns true with a name set, or false when the attach is to end quietly: the tab has gone, the
// picker was cancelled or another tab was selected.
asio::awaitable<bool> RemoteSessionFlow::chooseSession(Attempt& attempt) {
  // A restart comes this way: its name is given, so nothing is listed or offered.
  if (attempt.name) co_return true;
  std::vector<trel::MuxSessionInfo> sessions = co_await attempt.muxHost->listSessions();
  if (abandoned(attempt)) co_return false;
  // A new name must differ from every listed session and every session a tab of this target shows.
  SessionNames taken;
  for (const trel::MuxSessionInfo& session : sessions) taken.insert(session.name);
  // Tabs whose connection has ended count too, because their name stays set. With "a" and "b"
  // listed and a disconnected tab of this target on "c", all three are taken; a tab of another
  // target adds nothing.
  for (const auto& other : host_->tabs()) {
    if (other->remoteTarget == attempt.target && other->remoteSessionName)
      taken.insert(*other->remoteSessionName);
  }
  if (sessions.empty()) {
    // Nothing to offer: a new session, without asking.
    attempt.name = trel::MuxInitiator::generateSessionId(taken);
    co_return true;
  }
  // taken can be passed by reference because this frame stays in place until the awaited call has
  // finished.
  co_return co_await pickListedSession(attempt, std::move(sessions), taken);
}

asio::awaitable<bool> RemoteSessionFlow::pickListedSession(Attempt& attempt,
                                                           std::vector<trel::MuxSessionInfo> sessions,
                                                           const SessionNames& taken) {
  SessionPickerDialog::OpenInTabTest isOpenInTab = [host = host_,
                                                    target = attempt.target](const std::string& name) {
    // Fetched anew on each call, so tabs opened or closed while the picker is showing are taken
    // into account.
    const std::vector<std::shared_ptr<ConsoleTab>> tabs = host->tabs();
    return std::any_of(tabs.begin(), tabs.end(), [&](const auto& other) {
      // An unset target or name never equals a string, so tabs without a remote session drop out
      // without a test of their own.
      return other->remoteTarget == target && other->remoteSessionName == name && showsLiveSession(*other);
    });
  };
  QString pickerLabel = attempt.label;
  std::string pickerTarget = attempt.target;
  std::optional<RemoteSessionChoice> choice = co_await host_->pickSession(
      std::move(pickerLabel), std::move(isOpenInTab), std::move(sessions), std::move(pickerTarget));
  // A vanished tab also closes the client; a cancelled picker, tested next, leaves it open.
  if (abandoned(attempt)) co_return false;
  if (!choice) co_return false;
  // A choice without a name is treated as a wish for a new session, so the name can be
  // dereferenced below.
  if (choice->isNew || !choice->name) {
    attempt.name = trel::MuxInitiator::generateSessionId(taken);
    co_return true;
  }
  // A session another tab shows already: that tab comes to the front instead.
  if (std::shared_ptr<ConsoleTab> showing = tabShowing(attempt.target, *choice->name, attempt.tab)) {
    host_->selectTab(showing);
    co_return false;
  }
  attempt.name = choice->name;
  co_return true;
}

// Looks through the tabs again after the picker's wait, as they may have changed since the list
// was shown. The attaching tab is left out, so it is never told to switch to itself.
std::shared_ptr<ConsoleTab> RemoteSessionFlow::tabShowing(const std::string& target, const std::string& name,
                                                          const std::shared_ptr<ConsoleTab>& except) const {
  for (const auto& other : host_->tabs()) {
    if (other != except && other->remoteTarget == target && other->remoteSessionName == name &&
        showsLiveSession(*other))
      return other;
  }
  return nullptr;
}

// Makes the tab the holder of the session. The status passed in dates from before the attach, so
// alive means re-attached and not merely running now.
void RemoteSessionFlow::adoptSession(Attempt& attempt, const trel::RemoteMuxStatus& status) {
  ConsoleTab& tab = *attempt.tab;
  tab.remoteMuxHost = attempt.muxHost;
  tab.remoteSessionName = attempt.name;
  tab.remoteTarget = attempt.target;
  tab.connectLabel = attempt.label;
  // From here on the exit and loss callbacks recognise the connection as the tab's; before this
  // assignment their comparison fails and they report nothing.
  tab.muxConnection = attempt.connection;
  tab.status = status.alive ? QStringLiteral("Re-attached") : QStringLiteral("Running");
  tab.noticeIsError = false;
  if (status.outdated) {
    tab.notice = QStringLiteral(
        "This remote session was started by an older version of Ternova and still runs its agent. Restart "
        "the "
        "session to pick up fixes from this version.");
  } else {
    // Clears what an earlier attempt may have left, such as an authentication failure.
    tab.notice.reset();
  }
  host_->tabsChanged();

  // Built from the title, which by now includes the session: "[Session: web [a1]] ", where the
  // attempt's own scope reads "[Session: web] ".
  const QString sessionScope = QStringLiteral("[Session: ") + tab.title + QStringLiteral("] ");
  const QString shownName = QString::fromStdString(attempt.shownName);
  if (status.alive) {
    host_->log(sessionScope + QStringLiteral("Re-attached to authenticated persistent session \"") +
               shownName + QStringLiteral("\"."));
  } else {
    host_->log(sessionScope + QStringLiteral("Started authenticated persistent session \"") + shownName +
               QStringLiteral("\" (keeps running if you disconnect)."));
  }
}

// Returns attached although the tab has no connection: restart opens a plain shell on unavailable,
// and that must not happen here. The client is left open, since a restart needs it.
RemoteSessionFlow::Outcome RemoteSessionFlow::reportAuthFailure(Attempt& attempt,
                                                                const trel::MuxAuthException& error) {
  if (abandoned(attempt)) return Outcome::cancelled;
  // Authentication can fail before a name is chosen, hence "unknown". The shown form is computed
  // here because shownName is filled in only after the choice.
  const std::string warning = "[Security Warning] Remote session \"" +
                              plainListingText(attempt.name.value_or("unknown")) +
                              "\" failed authentication: " + error.message();
  ConsoleTab& tab = *attempt.tab;
  if (tab.terminal) tab.terminal->write("\r\n\x1b[1;31m" + warning + "\x1b[0m\r\n");
  host_->log(attempt.scope + QString::fromStdString(warning));
  // No plain shell: the tab keeps what the restart needs to end the suspicious session.
  tab.remoteMuxHost = attempt.muxHost;
  tab.remoteSessionName = attempt.name;
  tab.remoteTarget = attempt.target;
  tab.connectLabel = attempt.label;
  tab.muxConnection.reset();
  tab.status = QStringLiteral("Auth Failed");
  tab.notice =
      QStringLiteral("Remote session authentication failed: ") + QString::fromStdString(error.message());
  tab.noticeIsError = true;
  host_->tabsChanged();
  return Outcome::attached;
}

// Leaves the client open, unless the tab has gone, because the regular shell announced here is to
// run over it.
RemoteSessionFlow::Outcome RemoteSessionFlow::reportUnavailable(Attempt& attempt,
                                                                const std::exception& error) {
  if (abandoned(attempt)) return Outcome::cancelled;
  const std::string text = trel::describeError(error);
  if (attempt.tab->terminal) {
    attempt.tab->terminal->write("\x1b[33mPersistent session unavailable (" + text +
                                 "); opening a regular shell.\x1b[0m\r\n");
  }
  host_->log(QStringLiteral("[Notice] ") + attempt.label +
             QStringLiteral(": persistent session unavailable: ") + QString::fromStdString(text));
  return Outcome::unavailable;
}

// The callbacks are stored with the connection, so they hold it weakly; a strong reference would
// make it keep itself alive. They do not capture the flow either, only the shared host.
void RemoteSessionFlow::wireConnection(const Attempt& attempt) {
  std::shared_ptr<Host> host = host_;
  std::weak_ptr<ConsoleTab> weakTab = attempt.tab;
  std::weak_ptr<trel::MuxConnection> weakConnection = attempt.connection;
  std::weak_ptr<trel::SSHClient> weakClient = attempt.client;
  const std::string shownName = attempt.shownName;
  // Shared between the two callbacks: the exit sets it, and the delayed loss report reads it to
  // stay silent about an end already explained.
  auto exited = std::make_shared<bool>(false);

  // Keystrokes and sizes go to the session; its output, read only while the
  // terminal keeps up, comes back decoded and sanitized.
  wireMuxTerminal(attempt.tab->terminal, attempt.connection);

  // The shell in the session ended.
  attempt.connection->exitCode().onComplete([host, weakTab, weakConnection, weakClient, exited, shownName] {
    std::shared_ptr<trel::MuxConnection> live = weakConnection.lock();
    if (!live) return;
    std::optional<std::uint32_t> code = live->exitCode().peek();
    // Completion without a code leaves the flag false, so the closing of the connection is then
    // reported as a loss.
    if (!code) return;
    *exited = true;
    std::shared_ptr<ConsoleTab> tab = weakTab.lock();
    // A connection the tab no longer holds (closed, restarted) reports nothing.
    if (!tab || tab->muxConnection != live) return;
    // Done first, so that typing no longer goes to a session that has ended.
    clearTerminalCallbacks(tab->terminal);
    if (tab->terminal) {
      tab->terminal->write("\r\n\x1b[90m[Remote session " + shownName + " ended, exit status " +
                           std::to_string(*code) + "]\x1b[0m\r\n");
    }
    if (host->alive()) {
      host->log(QStringLiteral("[Session: %1] Remote session ended (exit %2).").arg(tab->title).arg(*code));
    }
    // Happens for a disposed page too; in that case only the tab's fields are left as they are.
    host->closeClient(weakClient.lock());
    if (host->alive()) {
      // The local reference still holds the connection, so this reset cannot destroy it while its
      // own callback is running.
      tab->muxConnection.reset();
      // Without its connection the session cannot be restarted from this tab.
      tab->sshClient.reset();
      tab->status = QStringLiteral("Exited");
      host->tabsChanged();
    }
  });

  // The connection ended: lost, unless an exit code explains it.
  attempt.connection->closed().onComplete([host, weakTab, weakConnection, weakClient, exited, shownName] {
    if (!host->alive()) return;
    // The report has to wait first, which a plain callback cannot do, so it runs as a coroutine.
    // Its parameters are taken by value and live in its own frame, independent of this lambda's
    // captures.
    host->runtime().runInBackground([host, weakTab, weakConnection, weakClient, exited, shownName] {
      return reportConnectionLost(host, weakTab, weakConnection, exited, shownName, weakClient);
    });
  });
}

asio::awaitable<void> RemoteSessionFlow::reportConnectionLost(
    std::shared_ptr<Host> host, std::weak_ptr<ConsoleTab> weakTab,
    std::weak_ptr<trel::MuxConnection> weakConnection, std::shared_ptr<bool> exited, std::string shownName,
    std::weak_ptr<trel::SSHClient> client) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The connection may close before the exit code has been handled. The delay gives the exit
  // callback time to set the flag; otherwise a normal exit would be announced as a lost
  // connection.
  asio::steady_timer delay(executor, kLostReportDelay);
  asio::error_code ignored;
  // With the error redirected, a cancelled wait does not throw but goes on to the checks below.
  co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ignored));

  if (*exited) co_return;
  // Locked only after the wait, so that a pending report does not keep a closed tab or connection
  // alive.
  std::shared_ptr<ConsoleTab> tab = weakTab.lock();
  std::shared_ptr<trel::MuxConnection> connection = weakConnection.lock();
  // Not the tab's connection any more (closed, restarted): nothing to say.
  if (!tab || !connection || tab->muxConnection != connection) co_return;
  clearTerminalCallbacks(tab->terminal);
  if (tab->terminal) {
    tab->terminal->write("\r\n\x1b[90m[Connection lost \xe2\x80\x94 session " + shownName +
                         " still running on the host; reconnect to re-attach]\x1b[0m\r\n");
  }
  const bool mounted = host->alive();
  if (mounted) {
    host->log(QStringLiteral("[Session: %1] Connection lost; remote session \"%2\" keeps running.")
                  .arg(tab->title, QString::fromStdString(shownName)));
  }
  host->closeClient(client.lock());
  if (mounted) {
    tab->muxConnection.reset();
    // Without a client remoteSessionRestartable is false, so this tab offers no restart. Its
    // session name stays and still counts as taken when another tab of the target needs a new one.
    tab->sshClient.reset();
    tab->status = QStringLiteral("Disconnected");
    host->tabsChanged();
  }
}

namespace {

/// A restart needs the session's host and a connection to it.
bool remoteSessionRestartable(const ConsoleTab& tab) {
  // All three are needed: the host ends the old session, the name says which one, and the client
  // carries the new attach.
  return tab.remoteMuxHost && tab.remoteSessionName && remoteClientIsOpen(tab.sshClient);
}

}  // namespace

asio::awaitable<void> RemoteSessionFlow::restart(std::shared_ptr<ConsoleTab> tab) {
  if (!tab || !remoteSessionRestartable(*tab)) co_return;
  if (!co_await confirmRestart(tab)) co_return;
  // Host, client and name are copied out because the tab's fields can change during the waits: a
  // loss report resets its client, and the new attach replaces its host and name.
  std::shared_ptr<trel::RemoteMuxHost> muxHost = tab->remoteMuxHost;
  std::shared_ptr<trel::SSHClient> client = tab->sshClient;
  const std::string oldName = *tab->remoteSessionName;

  // The old connection is no longer the tab's, so its end is not reported.
  std::shared_ptr<trel::MuxConnection> old = std::exchange(tab->muxConnection, nullptr);
  clearTerminalCallbacks(tab->terminal);
  // There may be no old connection, for instance after a failed authentication; the session is
  // then ended without a detach.
  if (old) co_await old->detach();
  if (!host_->alive()) co_return;
  // If the old session could not be ended, the restart stops here rather than starting a second
  // one beside it.
  if (!co_await endOldSession(tab, muxHost, oldName)) co_return;
  if (!present(tab)) co_return;

  if (tab->terminal) tab->terminal->write("\r\n\x1b[90m[Session restarted]\x1b[0m\r\n");
  tab->notice.reset();
  tab->noticeIsError = false;
  host_->tabsChanged();

  // The new session is named afresh, with only the old name taken; no picker appears.
  std::set<std::string, std::less<>> taken{oldName};
  std::optional<std::string> newName = trel::MuxInitiator::generateSessionId(taken);
  QString label = tab->connectLabel.value_or(tab->title);
  // Sizes below 1 fall back one by one: no terminal gives 80 by 24, and a terminal reporting 120
  // columns and 0 rows gives 120 by 24.
  int columns = tab->terminal ? tab->terminal->columns() : 0;
  int rows = tab->terminal ? tab->terminal->rows() : 0;
  if (columns < 1) columns = 80;
  if (rows < 1) rows = 24;
  std::string target =
      tab->remoteTarget.value_or("ssh://" + tab->hostTarget.value_or(tab->title).toStdString());
  // attach() takes its arguments over, while the tab and client are still needed afterwards for
  // the plain shell.
  std::shared_ptr<ConsoleTab> attaching = tab;
  std::shared_ptr<trel::SSHClient> attachClient = client;
  const Outcome outcome = co_await attach(std::move(attaching), std::move(attachClient), std::move(label),
                                          columns, rows, std::move(target), std::move(newName));

  // The notice said so: without a persistent session the tab gets a plain shell.
  if (outcome != Outcome::unavailable || !present(tab) || !remoteClientIsOpen(client)) co_return;
  co_await openPlainShell(tab, client, columns, rows);
}

// Both conditions are tested again after the answer; restart dereferences the session name
// straight afterwards and depends on that.
asio::awaitable<bool> RemoteSessionFlow::confirmRestart(const std::shared_ptr<ConsoleTab>& tab) {
  std::shared_ptr<ConsoleTab> asked = tab;
  const bool confirmed = co_await host_->confirmRestart(std::move(asked));
  if (!confirmed || !host_->alive()) co_return false;
  // The session may have ended or the tab closed while the question was open.
  co_return present(tab) && remoteSessionRestartable(*tab);
}

asio::awaitable<bool> RemoteSessionFlow::endOldSession(const std::shared_ptr<ConsoleTab>& tab,
                                                       const std::shared_ptr<trel::RemoteMuxHost>& muxHost,
                                                       const std::string& name) {
  // The error is only noted in the handler, so the check of the page after the wait serves success
  // and failure alike.
  std::optional<std::string> killError;
  try {
    std::string killName = name;
    co_await muxHost->kill(std::move(killName));
  } catch (const std::exception& e) {
    killError = trel::describeError(e);
  }
  if (!host_->alive()) co_return false;
  if (!killError) co_return true;
  host_->log(QStringLiteral("[Error] Failed to end remote session \"") + QString::fromStdString(name) +
             QStringLiteral("\": ") + QString::fromStdString(*killError));
  if (present(tab)) {
    // The connection was already let go by restart, while the session may still be running. Host,
    // name and client stay in the tab, so the restart can be tried again.
    tab->status = QStringLiteral("Detached");
    host_->tabsChanged();
  }
  co_return false;
}

asio::awaitable<void> RemoteSessionFlow::openPlainShell(const std::shared_ptr<ConsoleTab>& tab,
                                                        const std::shared_ptr<trel::SSHClient>& client,
                                                        int columns, int rows) {
  // Without host and name the tab no longer counts as showing a remote session, and a later
  // restart request returns at once.
  tab->remoteMuxHost.reset();
  tab->remoteSessionName.reset();
  std::shared_ptr<ConsoleTab> shellTab = tab;
  std::shared_ptr<trel::SSHClient> shellClient = client;
  QString shellTitle = tab->title;
  std::shared_ptr<trel::SSHChannel> channel = co_await host_->startPlainShell(
      std::move(shellTab), std::move(shellClient), std::move(shellTitle), columns, rows);
  // The tab may have been closed while the shell was starting; it is then not given the channel or
  // a new status.
  if (!present(tab)) co_return;
  tab->shellChannel = channel;
  tab->status = QStringLiteral("Connected");
  host_->tabsChanged();
}

}  // namespace ternova
