// A persistent remote session for a tab that has an authenticated SSH client:
// the daemon build matching the host is deployed (or found), the user picks a
// running session or starts a new one, and the attached session connection is
// wired to the tab's terminal. The session keeps running on the host when the
// tab closes or the network drops; only a restart ends it. A failure other than
// authentication leaves the caller to open a plain shell; an authentication
// failure never does.
//
// Every wait may outlive the tab and the page: after each one the flow asks its
// host whether it is still there, and what was connected for a tab closed
// meanwhile is detached (never killed) and closed.
#pragma once

#include <QString>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "page/session_picker.h"
#include "terminal/mux_auth.h"
#include "terminal/mux_identity.h"
#include "terminal/mux_manager.h"

namespace trel {
class SSHClient;
class SSHChannel;
class MuxConnection;
class RemoteMuxHost;
struct RemoteMuxStatus;
}  // namespace trel

namespace ternova {

class AppRuntime;
struct ConsoleTab;

class RemoteSessionFlow {
 public:
  /// What became of the tab: served by a session (or refused by its
  /// authentication, which wants no fallback); given up by the user or moved
  /// to another tab, so the caller drops it; or in need of a plain shell.
  enum class Outcome { attached, unavailable, cancelled };

  /// What the flow needs of the page that shows the tabs. Every call is safe
  /// after the page went away (it then does nothing, or answers "none").
  class Host {
   public:
    virtual ~Host() = default;
    /// Whether the page is still there and not disposed.
    virtual bool alive() const = 0;
    virtual AppRuntime& runtime() = 0;
    virtual std::vector<std::shared_ptr<ConsoleTab>> tabs() const = 0;
    virtual void selectTab(const std::shared_ptr<ConsoleTab>& tab) = 0;
    /// Shows what changed in the tabs.
    virtual void tabsChanged() = 0;
    /// Writes one line to the debug console.
    virtual void log(const QString& line) = 0;
    /// Stops the keep-alive and closes `client` (if any), ignoring failures.
    virtual void closeClient(const std::shared_ptr<trel::SSHClient>& client) = 0;
    /// The daemon builds by platform; empty when none was found.
    virtual std::map<std::string, std::filesystem::path> remoteAgents() const = 0;
    virtual std::optional<trel::MuxInitiator> muxInitiator() const = 0;
    virtual std::optional<trel::MuxSessionStore> muxSessionStore() const = 0;
    /// The session picker; none when nothing was chosen.
    virtual asio::awaitable<std::optional<RemoteSessionChoice>> pickSession(
        QString label, SessionPickerDialog::OpenInTabTest isOpenInTab,
        std::vector<trel::MuxSessionInfo> sessions, std::string target) = 0;
    /// The restart question; true for "Restart".
    virtual asio::awaitable<bool> confirmRestart(std::shared_ptr<ConsoleTab> tab) = 0;
    /// Opens an interactive shell on `client` in the tab's terminal.
    virtual asio::awaitable<std::shared_ptr<trel::SSHChannel>> startPlainShell(
        std::shared_ptr<ConsoleTab> tab, std::shared_ptr<trel::SSHClient> client, QString title, int columns,
        int rows) = 0;
  };

  explicit RemoteSessionFlow(std::shared_ptr<Host> host);

  /// Attaches the tab to a persistent session on the host when one can be had:
  /// the session named `explicitSessionName`, else one the user picks or a new one.
  asio::awaitable<Outcome> attach(std::shared_ptr<ConsoleTab> tab, std::shared_ptr<trel::SSHClient> client,
                                  QString label, int columns, int rows, std::string target,
                                  std::optional<std::string> explicitSessionName = std::nullopt);
  /// Asks, ends the tab's remote session and attaches the tab to a new one; a
  /// plain shell when no session can be had any more.
  asio::awaitable<void> restart(std::shared_ptr<ConsoleTab> tab);

 private:
  struct Attempt;

  /// Whether the tab is gone (or the page); then the attempt's client is closed.
  bool abandoned(const Attempt& attempt) const;
  asio::awaitable<Outcome> attachSteps(Attempt& attempt);
  /// Deploys or finds the daemon; false when the tab went meanwhile.
  asio::awaitable<bool> deployDaemon(Attempt& attempt);
  /// Sets the attempt's session name; false when the attempt is given up.
  asio::awaitable<bool> chooseSession(Attempt& attempt);
  using SessionNames = std::set<std::string, std::less<>>;
  /// Offers the listed sessions; a new one gets a name not in `taken`.
  asio::awaitable<bool> pickListedSession(Attempt& attempt, std::vector<trel::MuxSessionInfo> sessions,
                                          const SessionNames& taken);
  /// Whether a tab other than `except` shows this session through a live connection.
  std::shared_ptr<ConsoleTab> tabShowing(const std::string& target, const std::string& name,
                                         const std::shared_ptr<ConsoleTab>& except) const;
  void adoptSession(Attempt& attempt, const trel::RemoteMuxStatus& status);
  Outcome reportAuthFailure(Attempt& attempt, const trel::MuxAuthException& error);
  Outcome reportUnavailable(Attempt& attempt, const std::exception& error);

  /// Connects the attached session to the tab's terminal and reports its end.
  void wireConnection(const Attempt& attempt);
  /// Reports a lost connection after a short delay, unless the session exited
  /// meanwhile or the connection is no longer the tab's.
  static asio::awaitable<void> reportConnectionLost(std::shared_ptr<Host> host,
                                                    std::weak_ptr<ConsoleTab> weakTab,
                                                    std::weak_ptr<trel::MuxConnection> weakConnection,
                                                    std::shared_ptr<bool> exited, std::string shownName,
                                                    std::weak_ptr<trel::SSHClient> client);

  bool present(const std::shared_ptr<ConsoleTab>& tab) const;
  asio::awaitable<bool> confirmRestart(const std::shared_ptr<ConsoleTab>& tab);
  /// Ends the tab's old session; false (the failure logged) when it could not.
  asio::awaitable<bool> endOldSession(const std::shared_ptr<ConsoleTab>& tab,
                                      const std::shared_ptr<trel::RemoteMuxHost>& muxHost,
                                      const std::string& name);
  asio::awaitable<void> openPlainShell(const std::shared_ptr<ConsoleTab>& tab,
                                       const std::shared_ptr<trel::SSHClient>& client, int columns, int rows);

  std::shared_ptr<Host> host_;
};

}  // namespace ternova
