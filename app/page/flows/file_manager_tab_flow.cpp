/*
 * Opens a file-manager tab, connects its two panes one after the other and later mounts the
 * two-pane view in the tab's body. openFileManager() adds a tab with a progress terminal and
 * awaits resolveEndpoint() for left and right; success stores both endpoints in the tab, which
 * syncBody() needs before it builds the view, and failure closes the clients and marks the tab
 * failed. The view calls back through the functions set in viewConfig(). openFileManager() and
 * resolvePaneSwitch() check after waiting that flow, page and tab still exist, and close the new
 * clients if not.
 */
#include "page/flows/file_manager_tab_flow.h"

#include <QLayout>
#include <QPointer>
#include <QWidget>
#include <exception>
#include <utility>

#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "client/ssh_client.h"
#include "editor/file_editor_session.h"
#include "file_manager/orthodox_file_manager_view.h"
#include "fs/local_file_system_backend.h"
#include "fs/ssh_file_system_backend.h"
#include "page/file_manager_tabs.h"
#include "terminal/terminal_view.h"

namespace ternova {
namespace {

/// The scroll-back of a file-manager tab's terminal.
constexpr int kFileManagerScrollback = 2000;

/// What starts every debug-console line about the tab.
QString fileManagerScope(const ConsoleTab& tab) {
  return QStringLiteral("[FileManager: ") + tab.title + QStringLiteral("] ");
}

void writeToTab(const ConsoleTab& tab, const QString& text) {
  if (tab.terminal) tab.terminal->write(text.toUtf8());
}

/// Closes everything an opening connected: the tab's list and the clients shared by alias.
void closeConnected(ConsoleTab& tab, const FileManagerTabFlow::ClientsByAlias& sharedByAlias) {
  // A client connected during opening sits in both the list and the map, so closeClient() may see
  // it twice. Walking the map as well still reaches it when the list was emptied during a wait.
  for (const auto& client : tab.extraSshClients) closeClient(client);
  tab.extraSshClients.clear();
  for (const auto& entry : sharedByAlias) closeClient(entry.second);
}

}  // namespace

FileManagerTabFlow::FileManagerTabFlow(Host& host) : host_(host) {}

// ---------------------------------------------------------------------------
// Opening a tab

asio::awaitable<void> FileManagerTabFlow::openFileManager(FileManagerProfile profile) {
  // The page, and this flow with it, may go while a pane connects.
  QPointer<FileManagerTabFlow> self(this);
  std::shared_ptr<ConsoleTab> tab = addOpeningTab(profile);
  // The flow is tested first because tabGone() is a member call on it. Capturing by reference
  // works since both variables live in this coroutine's frame.
  auto gone = [&self, &tab] { return !self || self->tabGone(tab); };

  // One client per alias: the map holds every client this opening connected.
  ClientsByAlias sharedByAlias;
  std::optional<OfmPaneEndpoint> left;
  std::optional<OfmPaneEndpoint> right;
  std::exception_ptr failure;
  try {
    ProgressLog leftLog = paneProgress(tab, QStringLiteral("[Left]"));
    asio::awaitable<OfmPaneEndpoint> leftResolving =
        resolveEndpoint(profile.left, leftLog, &tab->extraSshClients, &sharedByAlias);
    // The right pane starts only after this wait, so a client the left one connected is already in
    // the map when the right one asks for the same alias.
    left = co_await std::move(leftResolving);
    if (gone()) {
      // The flow may no longer exist here, so this uses only a free function and the tab, which
      // the coroutine's own shared pointer keeps alive.
      closeConnected(*tab, sharedByAlias);
      co_return;
    }
    ProgressLog rightLog = self->paneProgress(tab, QStringLiteral("[Right]"));
    asio::awaitable<OfmPaneEndpoint> rightResolving =
        self->resolveEndpoint(profile.right, rightLog, &tab->extraSshClients, &sharedByAlias);
    right = co_await std::move(rightResolving);
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure) {
    const QString text = oneLineText(ActionRunner::describe(failure));
    writeToTab(*tab, QStringLiteral("\r\n\x1b[1;31m[Error] ") + text + QStringLiteral("\x1b[0m\r\n"));
    closeConnected(*tab, sharedByAlias);
    // The terminal line and the closing above need only the tab; showFailed() uses the host, so it
    // runs only while the page still has the tab.
    if (!gone()) self->showFailed(*tab, text);
    co_return;
  }
  if (gone()) {
    closeConnected(*tab, sharedByAlias);
    co_return;
  }
  // Both optionals hold a value here: an exception from either pane would have ended in the
  // failure branch.
  self->showReady(*tab, std::move(*left), std::move(*right));
}

std::shared_ptr<ConsoleTab> FileManagerTabFlow::addOpeningTab(const FileManagerProfile& profile) {
  const QString name = oneLineText(QString::fromStdString(profile.name));
  const QString summary = oneLineText(QString::fromStdString(profile.summaryLabel()));
  auto* terminal = new TerminalView;
  terminal->setScrollbackLimit(kFileManagerScrollback);
  ConsoleTabOptions options;
  // Stays true until showReady() or showFailed() clears it.
  options.isConnecting = true;
  options.hostTarget = summary;
  auto tab = std::make_shared<ConsoleTab>(numberedTabId(QStringLiteral("fm"), host_.tabCount()),
                                          QStringLiteral("Opening..."), terminal, name,
                                          ConsoleTabType::fileManager, std::move(options));
  host_.addTab(tab);
  writeToTab(*tab, QStringLiteral("\x1b[1;36m=== Ternova File Manager: ") + name + QStringLiteral(" (") +
                       summary + QStringLiteral(") ===\x1b[0m\r\n"));
  host_.log(fileManagerScope(*tab) + QStringLiteral("Opening ") + summary + QStringLiteral("..."));
  return tab;
}

FileManagerTabFlow::ProgressLog FileManagerTabFlow::paneProgress(const std::shared_ptr<ConsoleTab>& tab,
                                                                 const QString& side) {
  QPointer<FileManagerTabFlow> self(this);
  const QString scope = fileManagerScope(*tab);
  // Holds the tab strongly but the flow weakly: lines still reach the tab's terminal after the
  // flow is gone, while the console needs a live host. The scope was built once, so a later change
  // of title does not show in it.
  return [self, tab, scope, side](const QString& line) {
    const QString shown = oneLineText(line);
    writeToTab(*tab, QStringLiteral("\x1b[90m") + side + QStringLiteral(" ") + shown +
                         QStringLiteral("\x1b[0m\r\n"));
    if (self && self->host_.alive()) self->host_.log(scope + side + QStringLiteral(" ") + shown);
  };
}

bool FileManagerTabFlow::tabGone(const std::shared_ptr<ConsoleTab>& tab) const {
  return !host_.alive() || !host_.hasTab(tab);
}

void FileManagerTabFlow::showFailed(ConsoleTab& tab, const QString& error) {
  host_.log(QStringLiteral("[Error] ") + fileManagerScope(tab) + error);
  tab.isConnecting = false;
  tab.status = QStringLiteral("Failed");
  host_.tabsChanged();
}

void FileManagerTabFlow::showReady(ConsoleTab& tab, OfmPaneEndpoint left, OfmPaneEndpoint right) {
  // Both endpoints are in place before the host is told of the change, because syncBody() does
  // nothing while either is missing.
  tab.leftEndpoint = std::make_shared<OfmPaneEndpoint>(std::move(left));
  tab.rightEndpoint = std::make_shared<OfmPaneEndpoint>(std::move(right));
  tab.isConnecting = false;
  tab.status = QStringLiteral("Ready");
  host_.tabsChanged();
  host_.log(fileManagerScope(tab) + QStringLiteral("Ready (") + tab.hostTarget.value_or(QString()) +
            QStringLiteral(")."));
}

asio::awaitable<OfmPaneEndpoint> FileManagerTabFlow::resolveEndpoint(FileManagerPaneConfig config,
                                                                     ProgressLog log, ClientList* clients,
                                                                     ClientsByAlias* sharedByAlias) {
  OfmPaneEndpoint endpoint;
  endpoint.initialPath = config.initialPath;
  // A local pane needs no client: it completes without waiting and leaves the list and the map
  // untouched.
  if (!config.isSsh()) {
    endpoint.backend = std::make_shared<trel::LocalFileSystemBackend>("Local");
    co_return endpoint;
  }
  const std::string alias = config.sshProfileAlias;
  std::shared_ptr<trel::SSHClient> client;
  if (sharedByAlias != nullptr && sharedByAlias->contains(alias)) {
    // With both panes on alias "web", the left pass connects and stores the client under "web" and
    // the right pass finds it here. One client then serves two backends and appears once in the
    // list.
    client = sharedByAlias->at(alias);
  } else {
    // Nothing of this flow is touched after the wait: the lists belong to the caller.
    asio::awaitable<std::shared_ptr<trel::SSHClient>> connecting = host_.connectSshClient(alias, log);
    // If connecting throws, neither container has been changed yet, and the exception goes on to
    // the caller.
    client = co_await std::move(connecting);
    if (clients != nullptr) clients->push_back(client);
    if (sharedByAlias != nullptr) (*sharedByAlias)[alias] = client;
  }
  endpoint.backend = std::make_shared<trel::SshFileSystemBackend>(client, alias);
  endpoint.sshAlias = alias;
  co_return endpoint;
}

// ---------------------------------------------------------------------------
// The file manager in its tab

void FileManagerTabFlow::syncBody(const std::shared_ptr<ConsoleTab>& tab, QWidget* body) {
  // May be called repeatedly: it does nothing until both endpoints exist, and once the body
  // contains a view the child lookup prevents a second one.
  if (tab->type != ConsoleTabType::fileManager || body == nullptr) return;
  if (!tab->leftEndpoint || !tab->rightEndpoint) return;
  if (body->findChild<OrthodoxFileManagerView*>() != nullptr) return;

  AppRuntime& app = host_.runtime();
  auto* view = new OrthodoxFileManagerView(viewConfig(tab), app.uiExecutor(), app.dialogs(), body);
  view->setObjectName(QStringLiteral("fileManager_") + tab->id);
  if (tab->terminal) tab->terminal->hide();
  // The body must already have a layout when it is passed in. The terminal is only hidden, so the
  // tab keeps it.
  body->layout()->setContentsMargins(0, 0, 0, 0);
  body->layout()->addWidget(view);
  body->setFocusProxy(view);
  view->show();
  // Only the body on show takes the focus; a tab that becomes ready in the background leaves the
  // keyboard where it is.
  if (host_.isShownBody(body)) view->setFocus(Qt::OtherFocusReason);
}

OfmViewConfig FileManagerTabFlow::viewConfig(const std::shared_ptr<ConsoleTab>& tab) {
  QPointer<FileManagerTabFlow> self(this);
  // The callbacks go to the view and may be kept by it, so they hold the tab weakly and do not
  // prolong its life.
  std::weak_ptr<ConsoleTab> weakTab = tab;
  const QString tabId = tab->id;
  auto mounted = [self] { return self && self->host_.alive(); };
  OfmViewConfig config;
  // The view gets copies. A later pane switch returns a new endpoint to the view and leaves the
  // pair stored in the tab as it was.
  config.left = *tab->leftEndpoint;
  config.right = *tab->rightEndpoint;
  config.sshAliases = host_.hostAliases();
  config.resolveEndpoint = [self, weakTab](std::optional<std::string> alias) {
    return resolvePaneSwitch(self, weakTab, std::move(alias));
  };
  config.openTerminal = [self, weakTab, mounted](std::optional<std::string> sshAlias, std::string directory) {
    std::shared_ptr<ConsoleTab> owner = weakTab.lock();
    if (!mounted() || !owner) return;
    self->openTerminal(*owner, std::move(sshAlias), std::move(directory));
  };
  config.openEditor = [self, mounted](std::unique_ptr<FileEditorSession> session,
                                      std::function<void()> onSaved) {
    if (!mounted()) {
      // The session was handed over by unique_ptr, so with no page left to take it, it has to be
      // disposed here.
      if (session) session->dispose();
      return;
    }
    self->host_.openFileEditorTab(std::move(onSaved), std::shared_ptr<FileEditorSession>(std::move(session)));
  };
  config.onClose = [self, tabId] {
    // Closing goes by id, so this callback needs no hold on the tab.
    if (self) self->host_.closeTabById(tabId);
  };
  config.onLog = [self, mounted](const std::string& line) {
    if (mounted()) self->host_.log(QString::fromStdString(line));
  };
  return config;
}

asio::awaitable<std::optional<OfmPaneEndpoint>> FileManagerTabFlow::resolvePaneSwitch(
    QPointer<FileManagerTabFlow> self, std::weak_ptr<ConsoleTab> weakTab, std::optional<std::string> alias) {
  // The shared pointer keeps the tab object alive through the wait, but the page may drop the tab
  // meanwhile; tabGone() tests for that afterwards.
  std::shared_ptr<ConsoleTab> tab = weakTab.lock();
  if (!self || !self->host_.alive() || !tab) co_return std::nullopt;
  FileManagerPaneConfig config;
  if (alias) {
    config.type = FileManagerPaneType::kSsh;
    config.sshProfileAlias = *alias;
  }
  const QString scope = fileManagerScope(*tab);
  ProgressLog log = [self, scope](const QString& line) {
    if (self && self->host_.alive()) self->host_.log(scope + oneLineText(line));
  };
  // Kept apart until the tab is known to be still there.
  ClientList connected;
  // No map is passed, so a switch to SSH connects a client of its own even if the other pane uses
  // the same alias. If connecting throws, `connected` is still empty and the exception reaches
  // whoever awaits the switch.
  asio::awaitable<OfmPaneEndpoint> resolving = self->resolveEndpoint(config, log, &connected);
  OfmPaneEndpoint endpoint = co_await std::move(resolving);
  if (!self || self->tabGone(tab)) {
    for (const auto& client : connected) closeClient(client);
    co_return std::nullopt;
  }
  // From here the tab's list holds the new client. Nothing is taken out, so the client of the
  // pane's previous endpoint stays in the list too.
  tab->extraSshClients.insert(tab->extraSshClients.end(), connected.begin(), connected.end());
  co_return endpoint;
}

void FileManagerTabFlow::openTerminal(const ConsoleTab& tab, std::optional<std::string> sshAlias,
                                      std::string workingDirectory) {
  // No alias means a pane on the local disk: the new terminal starts in that pane's directory.
  if (!sshAlias) {
    LocalTerminalProfile profile;
    profile.name = tab.title.toStdString();
    profile.shell = host_.defaultShell();
    profile.workingDirectory = std::move(workingDirectory);
    host_.openLocalTerminal(std::move(profile));
    return;
  }
  // The pane's directory plays no part for SSH.
  for (const ConfigHostItem& item : host_.configHosts()) {
    if (item.alias == *sshAlias) {
      host_.connect(item);
      return;
    }
  }
  // No configured host has this alias. The form is filled first because connect() without a
  // profile takes what the form holds.
  host_.setFormAlias(QString::fromStdString(*sshAlias));
  host_.connect(std::nullopt);
}

}  // namespace ternova
