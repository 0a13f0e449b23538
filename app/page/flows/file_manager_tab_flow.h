// Opening a file-manager tab on a saved profile, and what the two-pane view in
// it asks of the page later on: another endpoint for a pane, a terminal on a
// pane's host or directory, an editor for a file.
//
// While the panes' endpoints are built the tab shows a terminal with the
// progress (the left pane first; panes on the same alias share one SSH client);
// the file manager takes its place once both are ready. Every SSH client a tab
// connects stays in the tab's list until the tab closes.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config_host_item.h"
#include "core/ofm_pane.h"
#include "core/ternova_store.h"
#include "page/console_tab.h"

class QWidget;

namespace trel {
class SSHClient;
}  // namespace trel

namespace ternova {

class AppRuntime;
class FileEditorSession;
struct OfmViewConfig;

class FileManagerTabFlow : public QObject {
  Q_OBJECT

 public:
  /// Called with one progress line of a connect.
  using ProgressLog = std::function<void(const QString&)>;
  using ClientList = std::vector<std::shared_ptr<trel::SSHClient>>;
  using ClientsByAlias = std::map<std::string, std::shared_ptr<trel::SSHClient>>;

  /// What the flow needs from the page that shows its tabs.
  class Host {
   public:
    virtual ~Host() = default;

    virtual AppRuntime& runtime() = 0;
    /// False once the page has been disposed.
    virtual bool alive() const = 0;
    /// Writes one line to the debug console.
    virtual void log(const QString& line) = 0;

    // Tabs.
    virtual std::size_t tabCount() const = 0;
    /// Adds the tab, makes it active and scrolls it into view.
    virtual void addTab(std::shared_ptr<ConsoleTab> tab) = 0;
    virtual bool hasTab(const std::shared_ptr<ConsoleTab>& tab) const = 0;
    /// Shows what changed in the tabs.
    virtual void tabsChanged() = 0;
    virtual void closeTabById(const QString& id) = 0;
    /// Whether `body` is the tab body shown now, on a visible page.
    virtual bool isShownBody(const QWidget* body) const = 0;

    // Connecting.
    /// A connected, logged-in client of the alias's host; fails with a
    /// FileManagerStateError, having closed what it connected.
    virtual asio::awaitable<std::shared_ptr<trel::SSHClient>> connectSshClient(std::string alias,
                                                                               ProgressLog log) = 0;
    /// The aliases a pane's endpoint menu offers.
    virtual std::vector<std::string> hostAliases() const = 0;
    virtual std::vector<ConfigHostItem> configHosts() const = 0;

    // What the file manager opens elsewhere.
    virtual std::string defaultShell() const = 0;
    virtual void openLocalTerminal(LocalTerminalProfile profile) = 0;
    /// Opens a session tab for `profile`, or for what the connection form holds.
    virtual void connect(std::optional<ConfigHostItem> profile) = 0;
    virtual void setFormAlias(const QString& alias) = 0;
    virtual void openFileEditorTab(std::function<void()> onSaved,
                                   std::shared_ptr<FileEditorSession> session) = 0;
  };

  explicit FileManagerTabFlow(Host& host);

  /// Opens a file-manager tab for `profile`; completes when it is ready or has
  /// failed (the tab then shows "Failed" and the error, its clients closed).
  asio::awaitable<void> openFileManager(FileManagerProfile profile);
  /// The endpoint of one pane: the local disk, or the alias's host over the
  /// client stored for the alias in `sharedByAlias`, else over a new client
  /// (appended to `clients` and stored in the map). Both, when given, must
  /// outlive the call. Fails as Host::connectSshClient() does.
  asio::awaitable<OfmPaneEndpoint> resolveEndpoint(FileManagerPaneConfig config, ProgressLog log,
                                                   ClientList* clients,
                                                   ClientsByAlias* sharedByAlias = nullptr);
  /// Puts the file manager into a file-manager tab's body once both panes are ready.
  void syncBody(const std::shared_ptr<ConsoleTab>& tab, QWidget* body);

 private:
  std::shared_ptr<ConsoleTab> addOpeningTab(const FileManagerProfile& profile);
  /// Where a pane's connect reports: the tab's terminal and the debug console, marked with `side`.
  ProgressLog paneProgress(const std::shared_ptr<ConsoleTab>& tab, const QString& side);
  /// Whether the page was disposed or the tab closed.
  bool tabGone(const std::shared_ptr<ConsoleTab>& tab) const;
  void showFailed(ConsoleTab& tab, const QString& error);
  void showReady(ConsoleTab& tab, OfmPaneEndpoint left, OfmPaneEndpoint right);
  /// The view's endpoints and what it calls back for.
  OfmViewConfig viewConfig(const std::shared_ptr<ConsoleTab>& tab);
  /// A pane switch of the file manager in `tab`: the new endpoint, its client
  /// kept by the tab; none when the tab or the page went away meanwhile.
  static asio::awaitable<std::optional<OfmPaneEndpoint>> resolvePaneSwitch(QPointer<FileManagerTabFlow> self,
                                                                           std::weak_ptr<ConsoleTab> weakTab,
                                                                           std::optional<std::string> alias);
  /// F9 of the file manager in `tab`: a local terminal named after the tab, or an SSH session.
  void openTerminal(const ConsoleTab& tab, std::optional<std::string> sshAlias, std::string workingDirectory);

  Host& host_;
};

/// Stops the keep-alive and closes `client` (if any), ignoring failures
/// (shared with the page's other tabs).
void closeClient(const std::shared_ptr<trel::SSHClient>& client);

}  // namespace ternova
