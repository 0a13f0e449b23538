// Persistent remote sessions: after a connect, the daemon build matching the
// host is deployed, the user picks a running session or starts a new one, and
// the attached session connection is wired to the tab's terminal. The session
// keeps running on the host when the tab closes or the network drops; only a
// restart ends it. A failure other than authentication leaves the caller to
// open a plain shell; an authentication failure never does.
//
// Every wait may outlive the tab: a tab closed meanwhile is noticed after the
// wait, and what was connected for it is detached (never killed) and closed.
#include <QObject>
#include <QPointer>
#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "bridge/dialog_service.h"
#include "bridge/platform_channels.h"
#include "client/ssh_client.h"
#include "connection/channel.h"
#include "core/session_texts.h"
#include "page/mux_terminal.h"
#include "page/terminal_page.h"
#include "remote/remote_mux_host.h"
#include "terminal/mux_auth.h"
#include "terminal/mux_connection.h"
#include "terminal/terminal_view.h"
#include "transport/transport.h"

namespace ternova {
namespace {

using namespace std::chrono_literals;

/// How long a closed connection waits before it is reported as lost (an exit
/// code arriving meanwhile is reported instead).

std::string grey(const std::string& text) {
  return "\x1b[90m" + text + "\x1b[0m\r\n";
}

/// Whether the SSH connection under `client` is still up.
bool clientIsOpen(const std::shared_ptr<trel::SSHClient>& client) {
  return client && client->transport() && !client->transport()->closed().isCompleted();
}

/// Whether the tab shows a session through a connection that is still open.
bool hasLiveConnection(const ConsoleTab& tab) {
  return tab.muxConnection && tab.muxConnection->isOpen();
}

}  // namespace

asio::awaitable<TernovaTerminalPage::PersistentOutcome> TernovaTerminalPage::attachRemotePersistent(
    std::shared_ptr<ConsoleTab> tab, std::shared_ptr<trel::SSHClient> client, QString label, int columns,
    int rows, std::string target, std::optional<std::string> explicitSessionName) {
  // 1.
  if (remoteAgents_.empty()) co_return PersistentOutcome::unavailable;

  QPointer<TernovaTerminalPage> self(this);
  QPointer<TerminalView> terminal = tab->terminal;
  auto mounted = [&] { return self && !disposed_; };
  auto tabGone = [&] { return !mounted() || std::find(tabs_.begin(), tabs_.end(), tab) == tabs_.end(); };
  auto write = [&](const std::string& bytes) {
    if (terminal) terminal->write(bytes);
  };
  const QString scope = QStringLiteral("[Session: ") + label + QStringLiteral("] ");

  std::shared_ptr<trel::RemoteMuxHost> host;
  std::optional<std::string> name;
  std::shared_ptr<trel::MuxConnection> connection;
  // 2. and 16.
  try {
    // 3.
    trel::RemoteMuxHost::AgentTable agents(remoteAgents_.begin(), remoteAgents_.end());
    std::optional<trel::MuxInitiator> initiator = muxInitiator_;
    std::optional<trel::MuxSessionStore> store = muxSessionStore_;
    trel::RemoteMuxHost::ProgressCallback progress = [self, terminal, scope](const std::string& message) {
      if (terminal) terminal->write(grey(message));
      if (self && !self->disposed_) self->appendTerminal(scope + QString::fromStdString(message));
    };
    std::string pinScope = target;
    trel::RemoteMuxHost deployed = co_await trel::RemoteMuxHost::deploy(
        client, agents, std::move(initiator), std::move(progress), std::move(store), std::move(pinScope));
    if (tabGone()) {
      closeClient(client);
      co_return PersistentOutcome::cancelled;
    }
    host = std::make_shared<trel::RemoteMuxHost>(std::move(deployed));
    if (host->uploaded()) {
      appendTerminal(scope + QStringLiteral("Deployed ") + QString::fromStdString(host->platform()) +
                     QStringLiteral(" agent to ") + QString::fromStdString(host->remotePath()) +
                     QStringLiteral("."));
    }

    // 4. and 5.
    if (explicitSessionName) {
      name = explicitSessionName;
    } else {
      std::vector<trel::MuxSessionInfo> sessions = co_await host->listSessions();
      if (tabGone()) {
        closeClient(client);
        co_return PersistentOutcome::cancelled;
      }
      std::set<std::string, std::less<>> taken;
      for (const trel::MuxSessionInfo& session : sessions) taken.insert(session.name);
      for (const auto& other : tabs_) {
        if (other->remoteTarget == target && other->remoteSessionName)
          taken.insert(*other->remoteSessionName);
      }
      if (sessions.empty()) {
        name = trel::MuxInitiator::generateSessionId(taken);
      } else {
        SessionPickerDialog::OpenInTabTest isOpenInTab = [self, target](const std::string& sessionName) {
          if (!self) return false;
          return std::any_of(self->tabs_.begin(), self->tabs_.end(), [&](const auto& other) {
            return other->remoteTarget == target && other->remoteSessionName == sessionName &&
                   hasLiveConnection(*other);
          });
        };
        QString pickerLabel = label;
        std::string pickerTarget = target;
        std::optional<RemoteSessionChoice> choice = co_await pickSessionDialog(
            std::move(pickerLabel), std::move(isOpenInTab), std::move(sessions), std::move(pickerTarget));
        if (tabGone()) {
          closeClient(client);
          co_return PersistentOutcome::cancelled;
        }
        if (!choice) co_return PersistentOutcome::cancelled;
        if (choice->isNew || !choice->name) {
          name = trel::MuxInitiator::generateSessionId(taken);
        } else {
          // A session another tab shows already: that tab comes to the front instead.
          for (const auto& other : tabs_) {
            if (other != tab && other->remoteTarget == target && other->remoteSessionName == choice->name &&
                hasLiveConnection(*other)) {
              selectTab(other);
              co_return PersistentOutcome::cancelled;
            }
          }
          name = choice->name;
        }
      }
    }

    // 6.
    const std::string shownName = plainListingText(*name);
    tab->title = label + QStringLiteral(" [") + QString::fromStdString(shownName) + QStringLiteral("]");
    tab->connectLabel = label;
    rebuild();

    // 7.
    std::string statusName = *name;
    trel::RemoteMuxStatus status = co_await host->status(std::move(statusName));
    if (tabGone()) {
      closeClient(client);
      co_return PersistentOutcome::cancelled;
    }

    // 8.
    std::string attachName = *name;
    connection = co_await host->attach(std::move(attachName), rows, columns);
    if (tabGone()) {
      // Detached, never killed: the session goes on without this tab.
      co_await connection->detach();
      closeClient(client);
      co_return PersistentOutcome::cancelled;
    }

    // 9. to 12.
    wireRemoteConnection(tab, connection, shownName, client);

    // 13.
    tab->remoteMuxHost = host;
    tab->remoteSessionName = name;
    tab->remoteTarget = target;
    tab->connectLabel = label;
    tab->muxConnection = connection;
    tab->status = status.alive ? QStringLiteral("Re-attached") : QStringLiteral("Running");
    tab->noticeIsError = false;
    if (status.outdated) {
      tab->notice = QStringLiteral(
          "This remote session was started by an older version of Ternova and still runs its agent. Restart "
          "the "
          "session to pick up fixes from this version.");
    } else {
      tab->notice.reset();
    }
    rebuild();

    // 14.
    const QString sessionScope = QStringLiteral("[Session: ") + tab->title + QStringLiteral("] ");
    if (status.alive) {
      appendTerminal(sessionScope + QStringLiteral("Re-attached to authenticated persistent session \"") +
                     QString::fromStdString(shownName) + QStringLiteral("\"."));
    } else {
      appendTerminal(sessionScope + QStringLiteral("Started authenticated persistent session \"") +
                     QString::fromStdString(shownName) +
                     QStringLiteral("\" (keeps running if you disconnect)."));
    }
    // 15.
    co_return PersistentOutcome::attached;
  } catch (const trel::MuxAuthException& e) {
    if (tabGone()) {
      closeClient(client);
      co_return PersistentOutcome::cancelled;
    }
    const std::string warning = "[Security Warning] Remote session \"" +
                                plainListingText(name.value_or("unknown")) +
                                "\" failed authentication: " + e.message();
    write("\r\n\x1b[1;31m" + warning + "\x1b[0m\r\n");
    appendTerminal(scope + QString::fromStdString(warning));
    tab->remoteMuxHost = host;
    tab->remoteSessionName = name;
    tab->remoteTarget = target;
    tab->connectLabel = label;
    tab->muxConnection.reset();
    tab->status = QStringLiteral("Auth Failed");
    tab->notice =
        QStringLiteral("Remote session authentication failed: ") + QString::fromStdString(e.message());
    tab->noticeIsError = true;
    rebuild();
    co_return PersistentOutcome::attached;
  } catch (const std::exception& e) {
    if (tabGone()) {
      closeClient(client);
      co_return PersistentOutcome::cancelled;
    }
    const std::string error = trel::describeError(e);
    write("\x1b[33mPersistent session unavailable (" + error + "); opening a regular shell.\x1b[0m\r\n");
    appendTerminal(QStringLiteral("[Notice] ") + label +
                   QStringLiteral(": persistent session unavailable: ") + QString::fromStdString(error));
    co_return PersistentOutcome::unavailable;
  }
}

void TernovaTerminalPage::wireRemoteConnection(const std::shared_ptr<ConsoleTab>& tab,
                                               const std::shared_ptr<trel::MuxConnection>& connection,
                                               const std::string& shownName,
                                               const std::shared_ptr<trel::SSHClient>& client) {
  QPointer<TernovaTerminalPage> self(this);
  QPointer<TerminalView> terminal = tab->terminal;
  std::weak_ptr<ConsoleTab> weakTab = tab;
  std::weak_ptr<trel::MuxConnection> weakConnection = connection;
  std::weak_ptr<trel::SSHClient> weakClient = client;
  auto exited = std::make_shared<bool>(false);

  // 9 and 10. Keystrokes and sizes go to the session; its output, read only
  // while the terminal keeps up, comes back decoded and sanitized.
  wireMuxTerminal(terminal, connection);

  // 11. The shell in the session ended.
  connection->exitCode().onComplete([self, weakTab, weakConnection, weakClient, exited, shownName] {
    std::shared_ptr<trel::MuxConnection> live = weakConnection.lock();
    if (!live) return;
    std::optional<std::uint32_t> code = live->exitCode().peek();
    if (!code) return;
    *exited = true;
    std::shared_ptr<ConsoleTab> tab = weakTab.lock();
    // A connection the tab no longer holds (closed, restarted) reports nothing.
    if (!tab || tab->muxConnection != live) return;
    clearTerminalCallbacks(tab->terminal);
    if (tab->terminal) {
      tab->terminal->write("\r\n\x1b[90m[Remote session " + shownName + " ended, exit status " +
                           std::to_string(*code) + "]\x1b[0m\r\n");
    }
    if (self && !self->disposed_) {
      self->appendTerminal(
          QStringLiteral("[Session: %1] Remote session ended (exit %2).").arg(tab->title).arg(*code));
    }
    closeClient(weakClient.lock());
    if (self && !self->disposed_) {
      tab->muxConnection.reset();
      // Without its connection the session cannot be restarted from this tab.
      tab->sshClient.reset();
      tab->status = QStringLiteral("Exited");
      self->rebuild();
    }
  });

  // 12. The connection ended: lost, unless an exit code explains it.
  connection->closed().onComplete([self, weakTab, weakConnection, weakClient, exited, shownName] {
    if (!self) return;
    self->runInBackground([self, weakTab, weakConnection, weakClient, exited, shownName] {
      return reportRemoteConnectionLost(self, weakTab, weakConnection, exited, shownName, weakClient);
    });
  });
}

asio::awaitable<void> TernovaTerminalPage::reportRemoteConnectionLost(
    QPointer<TernovaTerminalPage> page, std::weak_ptr<ConsoleTab> weakTab,
    std::weak_ptr<trel::MuxConnection> weakConnection, std::shared_ptr<bool> exited, std::string shownName,
    std::weak_ptr<trel::SSHClient> client) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer delay(executor, kLostReportDelay);
  asio::error_code ignored;
  co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ignored));

  if (*exited) co_return;
  std::shared_ptr<ConsoleTab> tab = weakTab.lock();
  std::shared_ptr<trel::MuxConnection> connection = weakConnection.lock();
  // Not the tab's connection any more (closed, restarted): nothing to say.
  if (!tab || !connection || tab->muxConnection != connection) co_return;
  clearTerminalCallbacks(tab->terminal);
  if (tab->terminal) {
    tab->terminal->write("\r\n\x1b[90m[Connection lost \xe2\x80\x94 session " + shownName +
                         " still running on the host; reconnect to re-attach]\x1b[0m\r\n");
  }
  const bool mounted = page && !page->disposed_;
  if (mounted) {
    page->appendTerminal(QStringLiteral("[Session: %1] Connection lost; remote session \"%2\" keeps running.")
                             .arg(tab->title, QString::fromStdString(shownName)));
  }
  closeClient(client.lock());
  if (mounted) {
    tab->muxConnection.reset();
    tab->sshClient.reset();
    tab->status = QStringLiteral("Disconnected");
    page->rebuild();
  }
}

asio::awaitable<void> TernovaTerminalPage::restartRemoteSession(std::shared_ptr<ConsoleTab> tab) {
  QPointer<TernovaTerminalPage> self(this);
  auto mounted = [&] { return self && !disposed_; };
  auto present = [&] { return mounted() && std::find(tabs_.begin(), tabs_.end(), tab) != tabs_.end(); };
  // 1. A restart needs the session's host and a connection to it.
  auto restartable = [&] {
    return tab->remoteMuxHost && tab->remoteSessionName && clientIsOpen(tab->sshClient);
  };
  if (!tab || !restartable()) co_return;

  // 2.
  std::shared_ptr<ConsoleTab> asked = tab;
  const bool confirmed = co_await confirmRestart(std::move(asked));
  if (!confirmed || !mounted()) co_return;
  // The session may have ended or the tab closed while the question was open.
  if (!present() || !restartable()) co_return;
  std::shared_ptr<trel::RemoteMuxHost> host = tab->remoteMuxHost;
  std::shared_ptr<trel::SSHClient> client = tab->sshClient;
  const std::string oldName = *tab->remoteSessionName;

  // 3. The old connection is no longer the tab's, so its end is not reported.
  std::shared_ptr<trel::MuxConnection> old = std::exchange(tab->muxConnection, nullptr);
  clearTerminalCallbacks(tab->terminal);
  if (old) co_await old->detach();
  if (!mounted()) co_return;

  // 4.
  std::optional<std::string> killError;
  try {
    std::string killName = oldName;
    co_await host->kill(std::move(killName));
  } catch (const std::exception& e) {
    killError = trel::describeError(e);
  }
  if (!mounted()) co_return;
  if (killError) {
    appendTerminal(QStringLiteral("[Error] Failed to end remote session \"") +
                   QString::fromStdString(oldName) + QStringLiteral("\": ") +
                   QString::fromStdString(*killError));
    if (present()) {
      tab->status = QStringLiteral("Detached");
      rebuild();
    }
    co_return;
  }
  if (!present()) co_return;

  // 5.
  if (tab->terminal) tab->terminal->write("\r\n\x1b[90m[Session restarted]\x1b[0m\r\n");
  tab->notice.reset();
  tab->noticeIsError = false;
  rebuild();

  // 6.
  std::set<std::string, std::less<>> taken;
  taken.insert(oldName);
  std::optional<std::string> newName = trel::MuxInitiator::generateSessionId(taken);

  // 7.
  QString label = tab->connectLabel.value_or(tab->title);
  int columns = tab->terminal ? tab->terminal->columns() : 0;
  int rows = tab->terminal ? tab->terminal->rows() : 0;
  if (columns < 1) columns = 80;
  if (rows < 1) rows = 24;
  std::string target;
  if (tab->remoteTarget) {
    target = *tab->remoteTarget;
  } else {
    target = "ssh://" + tab->hostTarget.value_or(tab->title).toStdString();
  }
  std::shared_ptr<ConsoleTab> attaching = tab;
  std::shared_ptr<trel::SSHClient> attachClient = client;
  const PersistentOutcome outcome =
      co_await attachRemotePersistent(std::move(attaching), std::move(attachClient), std::move(label),
                                      columns, rows, std::move(target), std::move(newName));

  // The notice said so: without a persistent session the tab gets a plain shell.
  if (outcome != PersistentOutcome::unavailable || !present() || !clientIsOpen(client)) co_return;
  tab->remoteMuxHost.reset();
  tab->remoteSessionName.reset();
  std::shared_ptr<ConsoleTab> shellTab = tab;
  std::shared_ptr<trel::SSHClient> shellClient = client;
  QString shellTitle = tab->title;
  std::shared_ptr<trel::SSHChannel> channel = co_await startPlainShell(
      std::move(shellTab), std::move(shellClient), std::move(shellTitle), columns, rows);
  if (!present()) co_return;
  tab->shellChannel = channel;
  tab->status = QStringLiteral("Connected");
  rebuild();
}

void TernovaTerminalPage::startRestartSession(std::shared_ptr<ConsoleTab> tab) {
  if (!tab) return;
  const bool local = tab->type == ConsoleTabType::local && tab->localSessionName.has_value();
  const bool remote = !local && tab->remoteSessionName.has_value() && tab->remoteMuxHost != nullptr;
  if (!local && !remote) return;
  app_.actions().run([self = QPointer<TernovaTerminalPage>(this), tab, local]() -> asio::awaitable<void> {
    if (!self) co_return;
    if (local) {
      co_await self->restartLocalSession(tab);
    } else {
      co_await self->restartRemoteSession(tab);
    }
  });
}

}  // namespace ternova
