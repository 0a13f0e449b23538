// The app's one page: the workspace behind the main window. It owns the
// configuration directories, the local session manager, the connection form's
// values, the lists the sidebar shows and the tabs with everything each tab
// owns, and it writes the debug console that every part of the app logs to.
// The window shows an app bar, a left panel (saved profiles above the
// connection form) and, on the right, the tab strip, the active tab's notice
// and the tab bodies, each body kept alive while hidden.
#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/credential_store.h"
#include "core/backend_paths.h"
#include "core/config_form_snapshot.h"
#include "core/config_host_item.h"
#include "core/ofm_pane.h"
#include "core/ternova_store.h"
#include "directory/trel_dir.h"
#include "page/console_tab.h"
#include "page/session_picker.h"
#include "terminal/mux_manager.h"

class QLabel;
class QStackedWidget;
class QToolButton;

namespace ternova {

class AppRuntime;
class TextController;
class TerminalView;
class TabStrip;
class FileEditorSession;
class LocalTerminalFlow;
class TabNotice;
class StatusChip;
class ProfileSidebar;
class DirectoryManagerSheet;
struct ProfileSidebarContent;

/// Where the page finds its files and the daemon's executables.
struct PageSettings {
  /// The trel configuration directory.
  std::filesystem::path trelDirectory;
  /// The app's own directory; none: "~/.ternova".
  std::optional<std::string> ternovaDirectory;
  /// The directory of the running executable, where the daemon search starts.
  std::filesystem::path executableDir;
  /// The value of TERNOVA_VARE, when set.
  std::optional<std::string> ternovaVare;
  /// Where saved passwords live; none: only credentials.json is read.
  std::shared_ptr<trel::CredentialStore> credentialStore;

  /// The settings of a normal start: the default directories, this program's
  /// directory, the environment's TERNOVA_VARE and the desktop's Secret Service.
  static PageSettings fromEnvironment();
};

/// The main page.
class TernovaTerminalPage : public QWidget {
  Q_OBJECT

 public:
  /// The left panel's width.
  static constexpr int kLeftPanelWidth = 370;
  /// The app's version as the banner shows it.
  static constexpr char kBanner[] = "\x1b[1;36mTernova SSH Client v0.1.0 (Powered by TREL)\x1b[0m\r\n";
  /// The app's own title, in the page's top bar (the host titles its window "Ternova").
  static constexpr char kTitle[] = "Ternova SSH Client";

  /// Starts up: the debug console with its banner, the form's tracking, the
  /// session manager, then the loaders.
  TernovaTerminalPage(AppRuntime& app, PageSettings settings, QWidget* parent = nullptr);
  /// Disposes (see dispose()).
  ~TernovaTerminalPage() override;

  /// Writes one line to the debug console, control characters shown rather
  /// than obeyed, coloured by its level marker.
  void appendTerminal(const QString& line);

  // Start-up and reloading.
  void initMux();
  BackendSearch searchBackend(std::string_view name) const;
  std::map<std::string, std::filesystem::path> resolveRemoteAgents() const;
  /// Reloads the saved hosts, identity files, passwords and aliases; failures leave them as they were.
  asio::awaitable<void> loadTrelData();
  /// Starts loadTrelData without waiting for it.
  void startLoadTrelData();
  /// Reloads the local terminal and file-manager profiles and the live local sessions.
  void loadTernovaProfiles();

  // The connection form's values and the tracking of unsaved changes.
  TextController& aliasController() const { return *aliasController_; }
  TextController& hostController() const { return *hostController_; }
  TextController& portController() const { return *portController_; }
  TextController& userController() const { return *userController_; }
  TextController& passwordController() const { return *passwordController_; }
  TextController& identityController() const { return *identityController_; }
  TextController& keepAliveIntervalController() const { return *keepAliveIntervalController_; }
  TextController& keepAliveCountController() const { return *keepAliveCountController_; }
  bool savePassword() const { return savePassword_; }
  void setSavePassword(bool on);
  trel::StrictHostKeyCheckingPolicy strictHostKeyChecking() const { return strictHostKeyChecking_; }
  void setStrictHostKeyChecking(trel::StrictHostKeyCheckingPolicy policy);
  ConfigFormSnapshot captureCurrentSnapshot() const;
  bool computeHasChanges() const;
  void onFormChanged();
  bool hasChanges() const { return hasChanges_; }
  /// Takes the form as it is now as the saved state (after loading or saving a profile).
  void resetFormSnapshot();
  /// While on, form edits are not tracked (the form loading a profile).
  void setSuppressFormTracking(bool on) { suppressFormTracking_ = on; }

  // Tabs.
  const std::vector<std::shared_ptr<ConsoleTab>>& tabs() const { return tabs_; }
  int activeTabIndex() const { return activeTabIndex_; }
  /// The tab at the active index when it lies inside the list, else the first tab.
  std::shared_ptr<ConsoleTab> activeTab() const;
  /// Adds a tab with its terminal's body, makes it active and scrolls it into view.
  void addTab(std::shared_ptr<ConsoleTab> tab);
  void selectTab(const std::shared_ptr<ConsoleTab>& tab);
  /// Closes the tab at `index` (asking first when it holds unsaved changes).
  asio::awaitable<void> closeTab(int index);
  /// Closes the first tab with that id; an unknown id does nothing.
  void closeTabById(const QString& id);
  /// Releases what the tab owns; persistent sessions are detached, never ended.
  void disconnectTab(ConsoleTab& tab);
  void scrollTabs(int delta);
  void scrollToTab(int index);
  /// The header widget of the tab with that id, while it is shown.
  QWidget* tabHeaderKey(const QString& id) const;
  /// Reloads the live local sessions.
  void refreshLiveSessions();
  /// Shows what changed in the tabs (their states, notices and headers).
  void tabsChanged();

  // Connecting (connect_flow_host.cpp, flows/connect_flow.cpp).
  /// What the persistent-session step made of a new connection.
  enum class PersistentOutcome { attached, unavailable, cancelled };
  /// Opens a session tab for `profile`, or for what the form holds; a call
  /// while another connect runs does nothing.
  asio::awaitable<void> connectSession(std::optional<ConfigHostItem> profile = std::nullopt);
  /// Starts connectSession() as a user action.
  void startConnect(std::optional<ConfigHostItem> profile = std::nullopt);
  // Persistent remote sessions (remote_session_host.cpp).
  /// Attaches the tab to a persistent session on the host when one can be had:
  /// the session named `explicitSessionName`, else one the user picks or a new one.
  asio::awaitable<PersistentOutcome> attachRemotePersistent(
      std::shared_ptr<ConsoleTab> tab, std::shared_ptr<trel::SSHClient> client, QString label, int columns,
      int rows, std::string target, std::optional<std::string> explicitSessionName = std::nullopt);
  /// Asks, ends the tab's remote session and attaches the tab to a new one.
  asio::awaitable<void> restartRemoteSession(std::shared_ptr<ConsoleTab> tab);
  /// The notice banner's restart as a user action: the local or the remote
  /// session of the tab, whichever it has.
  void startRestartSession(std::shared_ptr<ConsoleTab> tab);
  // Session picker and restart question (session_picker.cpp).
  /// Offers `sessions` of `label` (pin scope `target`, "local" for local
  /// sessions); none when cancelled, dismissed or the page is gone. Pass a
  /// named test, not a lambda built inside the co_await expression.
  asio::awaitable<std::optional<RemoteSessionChoice>> pickSessionDialog(
      QString label, SessionPickerDialog::OpenInTabTest isOpenInTab,
      std::vector<trel::MuxSessionInfo> sessions, std::string target);
  /// Asks before the tab's session is ended and started anew; true for "Restart".
  asio::awaitable<bool> confirmRestart(std::shared_ptr<ConsoleTab> tab);

  // Local persistent terminals (local_terminal.cpp, local_profile_dialog.cpp).
  /// Opens a local terminal for `profile` (none: the default shell); the
  /// group's running sessions are offered first unless `explicitSessionName`
  /// names the session.
  asio::awaitable<void> openLocalTerminal(std::optional<LocalTerminalProfile> profile,
                                          std::optional<std::string> explicitSessionName = std::nullopt);
  /// Starts openLocalTerminal() as a user action.
  void startOpenLocalTerminal(std::optional<LocalTerminalProfile> profile);
  /// SHELL when set, else "/bin/bash".
  static std::string defaultShell();
  /// Ends a local session; every tab showing it becomes "Stopped". Failures propagate.
  asio::awaitable<void> stopLocalSession(std::string name);
  /// Starts stopLocalSession() as a user action.
  void startStopLocalSession(std::string name);
  /// Asks, ends the tab's session and opens a new session of the same profile.
  asio::awaitable<void> restartLocalSession(std::shared_ptr<ConsoleTab> tab);
  /// "New Local Terminal": saves a profile, and opens it for "Save & Launch".
  asio::awaitable<void> newLocalProfileDialog();
  /// A local directory chosen by the user; none when cancelled or when the picker failed.
  asio::awaitable<std::optional<QString>> pickDirectory();

  // File-manager and editor tabs (file_manager_tabs.cpp, file_manager_profile_dialog.cpp).
  /// Opens a file-manager tab for `profile`; completes when it is ready or has failed.
  asio::awaitable<void> openFileManager(FileManagerProfile profile);
  /// Starts openFileManager() as a user action.
  void startOpenFileManager(FileManagerProfile profile);
  /// "New Orthodox File Manager", or "Edit File Manager Profile" for `existing`:
  /// saves the profile, and opens it for "Save & Launch".
  asio::awaitable<void> newFileManagerProfileDialog(
      std::optional<FileManagerProfile> existing = std::nullopt);
  /// Starts newFileManagerProfileDialog() as a user action.
  void startNewFileManagerProfileDialog(std::optional<FileManagerProfile> existing = std::nullopt);
  /// Called with one progress line of a connect.
  using ProgressLog = std::function<void(const QString&)>;
  /// A client of the alias's host: connected, its host key checked, logged in
  /// with a key or the saved password, keep-alive running. Fails with a
  /// FileManagerStateError ("Bad state: ..."), every client it made closed.
  asio::awaitable<std::shared_ptr<trel::SSHClient>> connectSshClientForAlias(std::string alias,
                                                                             ProgressLog log);
  /// Shows `session` in a new editor tab, or selects the tab that already
  /// shows its file (making it editable when `session` is, and taking
  /// `onSaved`); the page owns the session from here on.
  void openFileEditorTab(std::function<void()> onSaved, std::shared_ptr<FileEditorSession> session);
  /// "Hex View", "Modified", "Viewing" or "Editing".
  static QString fileEditorStatusLabel(const FileEditorSession& session);

  // Sidebar and directory manager (profile_sidebar.cpp, directory_manager_sheet.cpp).
  /// The live sessions of the local profile, in the page's list order.
  std::vector<trel::MuxSessionInfo> liveLocalSessionsForProfile(const LocalTerminalProfile& profile) const;
  /// Stops every live session of the profile in turn, waiting for each.
  asio::awaitable<void> stopLocalProfileSessions(LocalTerminalProfile profile);
  /// Removes the local profile `name` from ~/.ternova and reloads the profiles;
  /// its live sessions keep running.
  void deleteLocalProfile(const std::string& name);
  /// Removes the file-manager profile `name` from ~/.ternova and reloads the profiles.
  void deleteFileManagerProfile(const std::string& name);
  /// What the sidebar shows now.
  ProfileSidebarContent sidebarContent() const;
  ProfileSidebar* profileSidebar() const { return profileSidebar_; }
  /// Opens the ".trel" directory manager over the window (or raises the open one).
  void openTrelManager();
  /// The directory manager while it is open.
  DirectoryManagerSheet* trelManager() const;

  // Plain shells (plain_shell.cpp).
  /// Opens an interactive shell on `client` and wires it to the tab's terminal.
  asio::awaitable<std::shared_ptr<trel::SSHChannel>> startPlainShell(std::shared_ptr<ConsoleTab> tab,
                                                                     std::shared_ptr<trel::SSHClient> client,
                                                                     QString title, int columns, int rows);

  // The connection form's actions (connection_form_actions.cpp).
  asio::awaitable<void> saveConfigProfile();
  asio::awaitable<void> deleteConfigProfile(std::string alias);
  void clearForm();
  void selectConfigProfile(const ConfigHostItem& item);
  asio::awaitable<void> pickIdentityFile();

  // The window.
  /// Whether an editor tab holds unsaved changes.
  bool hasUnsavedEditors() const;
  /// Asks about every editor tab with unsaved changes, saving those the user
  /// wants saved; true when the window may close.
  asio::awaitable<bool> confirmCloseWindow();
  /// Releases everything; persistent sessions keep running in their daemons.
  void dispose();
  /// Whether dispose() ran: the page lets go of everything and shows nothing more.
  bool isDisposed() const noexcept { return disposed_; }

  /// The status chip's text and dot colour.
  QString statusChipText() const;
  QColor statusChipColor() const;
  /// A small coloured tag.
  static QWidget* badge(const QString& text, const QColor& color, QWidget* parent = nullptr);

  // What the page holds.
  AppRuntime& app() const { return app_; }
  const trel::TrelDirectory& trelDirectory() const { return trelDirectory_; }
  const TernovaDirectory& ternovaDirectory() const { return ternovaDirectory_; }
  trel::MuxManager* muxManager() const { return muxManager_.get(); }
  const std::optional<trel::MuxInitiator>& muxInitiator() const { return muxInitiator_; }
  const std::optional<trel::MuxSessionStore>& muxSessionStore() const { return muxSessionStore_; }
  const std::vector<trel::MuxSessionInfo>& liveLocalSessions() const { return liveLocalSessions_; }
  const std::map<std::string, std::filesystem::path>& remoteAgents() const { return remoteAgents_; }
  bool isConnecting() const { return isConnecting_; }
  void setConnecting(bool on);
  const std::vector<ConfigHostItem>& configHosts() const { return configHosts_; }
  const std::vector<LocalTerminalProfile>& localProfiles() const { return localProfiles_; }
  const std::vector<FileManagerProfile>& fileManagerProfiles() const { return fileManagerProfiles_; }
  const std::vector<std::string>& identityFiles() const { return identityFiles_; }
  /// The aliases and host names that have a saved password (never the passwords).
  const std::set<std::string>& savedPasswordNames() const { return savedPasswordNames_; }
  const std::vector<std::string>& hostAliases() const { return hostAliases_; }
  const std::optional<std::string>& editingAlias() const { return editingAlias_; }
  void setEditingAlias(std::optional<std::string> alias) { editingAlias_ = std::move(alias); }
  int authTab() const { return authTab_; }
  void setAuthTab(int tab) { authTab_ = tab; }
  bool obscurePassword() const { return obscurePassword_; }
  void setObscurePassword(bool on) { obscurePassword_ = on; }

  // The layout's parts, for the sidebar, the form and tests.
  QWidget* sidebarSlot() const { return sidebarSlot_; }
  QWidget* formSlot() const { return formSlot_; }
  TabStrip* tabStrip() const { return tabStrip_; }
  TabNotice* tabNotice() const { return tabNotice_; }
  QStackedWidget* tabBodies() const { return bodies_; }
  QToolButton* directoryManagerButton() const { return directoryManagerButton_; }
  /// The debug console's terminal.
  TerminalView* debugTerminal() const;

 signals:
  /// The saved hosts and related lists were replaced.
  void trelDataChanged();
  /// The local and file-manager profiles or the live local sessions were replaced.
  void ternovaProfilesChanged();
  /// The page was rebuilt: what the form, the tab strip and the chip show may have changed.
  void rebuilt();
  /// The form's unsaved-changes state flipped.
  void hasChangesChanged(bool hasChanges);
  /// The ".trel Directory Manager" action was chosen.
  void directoryManagerRequested();
  /// The notice banner's "Restart session" was pressed for `tab`.
  void sessionRestartRequested(std::shared_ptr<ConsoleTab> tab);

 private:
  /// What the connect flow of session tabs reaches of the page.
  class ConnectHost;

  static asio::awaitable<void> loadTrelDataInto(AppRuntime& app, QPointer<TernovaTerminalPage> page,
                                                trel::TrelDirectory directory);
  /// Asks about the unsaved changes of an editor tab (made active first) and
  /// saves when asked to; true when the tab may go.
  asio::awaitable<bool> settleUnsavedChanges(const std::shared_ptr<ConsoleTab>& tab);
  void buildLayout();
  QWidget* buildAppBar();
  QWidget* buildTabContent(const std::shared_ptr<ConsoleTab>& tab);
  void rebuild();
  void syncBodies();
  void clearDebugLogs();
  std::vector<TextController*> formControllers() const;
  /// Runs `work` on the UI executor; the app waits for it before it shuts down.
  void runInBackground(std::function<asio::awaitable<void>()> work);
  /// The page as the persistent remote session flow sees it (remote_session_host.cpp).
  class RemoteSessionHost;
  // File-manager and editor tabs (file_manager_tabs.cpp).
  /// The body of an editor tab: the editor view of its session; null when the
  /// tab's document is not a file session.
  QWidget* buildFileEditorBody(const std::shared_ptr<ConsoleTab>& tab);
  /// Puts the file manager into a file-manager tab's body once both panes are ready.
  void syncFileManagerBody(const std::shared_ptr<ConsoleTab>& tab, QWidget* body);
  /// The page as the file-manager and editor tab flows see it, with the two flows.
  class FileTabs;
  FileTabs& fileTabs();

  /// Opens, stops and restarts local terminals; made on first use.
  LocalTerminalFlow& localTerminalFlow();
  friend class LocalTerminalPageHost;

  AppRuntime& app_;
  PageSettings settings_;
  trel::TrelDirectory trelDirectory_;
  TernovaDirectory ternovaDirectory_;
  // Shared with the stops and opens under way, which may outlive the page.
  std::shared_ptr<trel::MuxManager> muxManager_;
  std::optional<trel::MuxInitiator> muxInitiator_;
  std::optional<trel::MuxSessionStore> muxSessionStore_;
  std::vector<trel::MuxSessionInfo> liveLocalSessions_;
  std::map<std::string, std::filesystem::path> remoteAgents_;
  TextController* aliasController_;
  TextController* hostController_;
  TextController* portController_;
  TextController* userController_;
  TextController* passwordController_;
  TextController* identityController_;
  TextController* keepAliveIntervalController_;
  TextController* keepAliveCountController_;
  std::vector<std::shared_ptr<ConsoleTab>> tabs_;
  int activeTabIndex_ = 0;
  bool isConnecting_ = false;
  std::vector<ConfigHostItem> configHosts_;
  std::vector<LocalTerminalProfile> localProfiles_;
  std::vector<FileManagerProfile> fileManagerProfiles_;
  std::vector<std::string> identityFiles_;
  std::set<std::string> savedPasswordNames_;
  std::vector<std::string> hostAliases_;
  std::optional<std::string> editingAlias_;
  int authTab_ = 0;
  bool savePassword_ = false;
  bool obscurePassword_ = true;
  trel::StrictHostKeyCheckingPolicy strictHostKeyChecking_ = trel::StrictHostKeyCheckingPolicy::acceptNew;
  std::optional<ConfigFormSnapshot> formSnapshot_;
  /// Which values the profile the form shows has in its own section; none for a new form.
  std::optional<OwnHostSettings> formOwnSettings_;
  bool hasChanges_ = false;
  bool suppressFormTracking_ = false;
  bool disposed_ = false;
  bool constructed_ = false;

  QWidget* sidebarSlot_ = nullptr;
  QWidget* formSlot_ = nullptr;
  TabStrip* tabStrip_ = nullptr;
  TabNotice* tabNotice_ = nullptr;
  QStackedWidget* bodies_ = nullptr;
  StatusChip* statusChip_ = nullptr;
  QToolButton* directoryManagerButton_ = nullptr;
  ProfileSidebar* profileSidebar_ = nullptr;
  QPointer<DirectoryManagerSheet> trelManager_;
  void buildProfileSidebar();
  /// Tab id to its body in the stack.
  std::map<QString, QPointer<QWidget>> bodyById_;
  /// Made on first use (file_manager_tabs.cpp).
  std::unique_ptr<FileTabs> fileTabs_;
  /// Destroyed before the rest of the page: its coroutines still waiting find it gone.
  std::shared_ptr<LocalTerminalFlow> localTerminalFlow_;
};

/// Stops the keep-alive and closes `client` (if any), ignoring failures: the
/// tabs that close a connection go on closing whatever it says.
void closeClient(const std::shared_ptr<trel::SSHClient>& client);

}  // namespace ternova
