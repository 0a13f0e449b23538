// Local persistent terminals: a shell on this machine kept by a session daemon
// of the local session manager, so it outlives its tab and the app. Opening a
// profile whose group already has running sessions offers them in the session
// picker; stopping ends the daemon; restarting stops the session and opens a
// fresh one for the same profile.
//
// The flow reaches the page only through its Host. It is owned by a shared
// pointer: a coroutine of the flow that outlives it (the page went while it
// waited) notices that its weak reference expired and touches nothing after
// its wait.
#pragma once

#include <QString>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ternova_store.h"
#include "page/console_tab.h"
#include "page/local_terminal.h"
#include "page/session_picker.h"
#include "terminal/mux_manager.h"

namespace trel {
class MuxConnection;
}

namespace ternova {

class AppRuntime;

class LocalTerminalFlow : public std::enable_shared_from_this<LocalTerminalFlow> {
 public:
  /// What the flow needs of the page that shows its tabs.
  class Host {
   public:
    virtual ~Host() = default;
    /// False once the page has been disposed: nothing more is shown or changed.
    virtual bool alive() const = 0;
    virtual AppRuntime& runtime() = 0;
    /// The local session manager; none when no daemon executable was found.
    virtual std::shared_ptr<trel::MuxManager> muxManager() = 0;
    virtual const std::vector<std::shared_ptr<ConsoleTab>>& tabs() const = 0;
    /// Appends the tab, makes it active and scrolls it into view.
    virtual void addTab(std::shared_ptr<ConsoleTab> tab) = 0;
    virtual void selectTab(const std::shared_ptr<ConsoleTab>& tab) = 0;
    /// Closes the tab as the user would (it detaches its session).
    virtual asio::awaitable<void> closeTab(std::shared_ptr<ConsoleTab> tab) = 0;
    /// Writes one line to the debug console.
    virtual void log(const QString& line) = 0;
    /// A red floating message of that width over the page.
    virtual void showFailure(const QString& text, int width) = 0;
    /// Shows what changed in the tabs (states, notices, connections).
    virtual void tabsChanged() = 0;
    /// Reloads the live local sessions.
    virtual void refreshLiveSessions() = 0;
    /// Offers `sessions` of `label` for the pin scope `target`; none when cancelled.
    virtual asio::awaitable<std::optional<RemoteSessionChoice>> pickSession(
        QString label, SessionPickerDialog::OpenInTabTest isOpenInTab,
        std::vector<trel::MuxSessionInfo> sessions, std::string target) = 0;
    /// Asks before the tab's session is ended and started anew.
    virtual asio::awaitable<bool> confirmRestart(std::shared_ptr<ConsoleTab> tab) = 0;
  };

  explicit LocalTerminalFlow(std::unique_ptr<Host> host);
  LocalTerminalFlow(const LocalTerminalFlow&) = delete;
  LocalTerminalFlow& operator=(const LocalTerminalFlow&) = delete;

  /// Opens a local terminal for `profile` (none: the default shell); the
  /// group's running sessions are offered first unless `explicitSessionName`
  /// names the session.
  asio::awaitable<void> open(std::optional<LocalTerminalProfile> profile,
                             std::optional<std::string> explicitSessionName = std::nullopt);
  /// Ends a local session; every tab showing it becomes "Stopped". Failures propagate.
  asio::awaitable<void> stop(std::string name);
  /// Asks, ends the tab's session and opens a new session of the same profile.
  asio::awaitable<void> restart(std::shared_ptr<ConsoleTab> tab);

 private:
  /// How an attach ended: a connection, or the reason there is none.
  struct Attached;

  void reportUnavailable();
  /// The session to open: the explicit one, one picked from the group's or a
  /// new name; none when the picker was cancelled or switched to an open tab.
  asio::awaitable<std::optional<std::string>> chooseSessionName(
      std::shared_ptr<trel::MuxManager> manager, LocalTerminalPlan plan,
      std::optional<std::string> explicitSessionName);
  /// A name that no live local session and no local tab has.
  std::string newSessionName(trel::MuxManager& manager) const;
  std::shared_ptr<ConsoleTab> liveTab(const std::string& name) const;
  std::shared_ptr<ConsoleTab> addAttachingTab(const LocalTerminalPlan& plan,
                                              const std::optional<LocalTerminalProfile>& profile,
                                              const std::string& sessionName);
  static asio::awaitable<Attached> attach(std::shared_ptr<trel::MuxManager> manager, std::string sessionName,
                                          LocalTerminalPlan plan, std::shared_ptr<ConsoleTab> tab);
  void reportAuthFailure(const std::shared_ptr<ConsoleTab>& tab, const std::string& sessionName,
                         const std::string& message);
  void reportStartFailure(const std::shared_ptr<ConsoleTab>& tab, const std::string& shell,
                          const QString& error);
  void showRunning(const std::shared_ptr<ConsoleTab>& tab,
                   const std::shared_ptr<trel::MuxConnection>& connection, bool aliveBefore, bool outdated,
                   const std::string& shell);
  void wireConnection(const std::shared_ptr<ConsoleTab>& tab,
                      const std::shared_ptr<trel::MuxConnection>& connection, const std::string& sessionName);
  void reportExit(const std::shared_ptr<ConsoleTab>& tab, const std::string& sessionName, std::uint32_t code);
  void reportLost(const std::shared_ptr<ConsoleTab>& tab, const std::string& sessionName);
  /// Lets every tab of a stopped session go (see letTabGoAsStopped).
  void markStopped(const std::string& name);
  /// No callbacks, no connection (detached), the status "Stopped".
  void letTabGoAsStopped(ConsoleTab& tab);
  /// Lets a connection go without ending its session, after the caller returned.
  static void detachLater(AppRuntime& runtime, std::shared_ptr<trel::MuxConnection> connection);
  /// The flow is still there and its page not disposed.
  static bool mounted(const std::weak_ptr<LocalTerminalFlow>& self);
  /// The tab, while it still holds `connection`: a report about the connection concerns it.
  static std::shared_ptr<ConsoleTab> tabStillHolding(const std::weak_ptr<ConsoleTab>& tab,
                                                     const std::weak_ptr<trel::MuxConnection>& connection);

  std::unique_ptr<Host> host_;
  /// Sessions being stopped (once per stop under way): their shells' exits
  /// and closing connections are part of the stop, not news of their own.
  std::multiset<std::string, std::less<>> stopping_;
};

}  // namespace ternova
