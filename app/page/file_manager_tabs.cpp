// File-manager and editor tabs. A file-manager tab opens on a saved profile:
// its terminal shows the progress while each pane's endpoint is built (the left
// one first; panes on the same alias share one SSH client), then the two-pane
// file manager takes its place. An editor tab shows one file session; a file
// that already has a tab is shown there instead of in a second one.
//
// The SSH clients a file-manager tab connects stay with the tab until it
// closes; they then go to the first editor tab of a remote file (sessions
// opened from the file manager may still read and write through them) or are
// closed. Every wait below may outlive the page or the tab: after each one the
// flows check that both are still there, and close what they connected when not.
#include "page/file_manager_tabs.h"

#include <QLayout>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "bridge/dialog_service.h"
#include "bridge/platform_channels.h"
#include "client/ssh_client.h"
#include "editor/file_editor_session.h"
#include "editor/file_editor_view.h"
#include "file_manager/orthodox_file_manager_view.h"
#include "fs/local_file_system_backend.h"
#include "fs/ssh_file_system_backend.h"
#include "keys/keys.h"
#include "page/flows/ssh_login_sequence.h"
#include "page/terminal_page.h"
#include "terminal/terminal_view.h"
#include "widgets/text_controller.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;

/// The time-out of a connect when the configuration sets no ConnectTimeout.
constexpr std::chrono::seconds kDefaultConnectTimeout{10};
/// Keep-alive defaults when the configuration sets none.
constexpr int kDefaultKeepAliveSeconds = 60;
constexpr int kDefaultKeepAliveCount = 3;
/// The scroll-back of a file-manager tab's terminal.
constexpr int kFileManagerScrollback = 2000;

/// The body that shows an editor view keeps the view's document alive until
/// the view is gone, however late the body itself is deleted.
class EditorTabBody : public QWidget {
 public:
  explicit EditorTabBody(std::shared_ptr<EditorDocument> document) : document_(std::move(document)) {}
  ~EditorTabBody() override { delete view_.data(); }

  void setView(QWidget* view) { view_ = view; }

 private:
  std::shared_ptr<EditorDocument> document_;
  QPointer<QWidget> view_;
};

/// A pane's login as its progress lines show it: where it connects, as whom,
/// and everything passed over on the way with its reason.
class FileManagerLoginReport final : public SshLoginSequence::Report {
 public:
  explicit FileManagerLoginReport(TernovaTerminalPage::ProgressLog log) : log_(std::move(log)) {}

  void say(const std::string& line) const {
    if (log_) log_(QString::fromStdString(line));
  }

  void hostKeyReceived(const std::string&) override {}
  void hostKeyAccepted(const std::string&) override {}
  void authenticating(const std::string& user) override { say("Authenticating as \"" + user + "\"..."); }
  void skipped(const std::string& line) override { say(line); }
  void publicKeyAccepted() override {}
  void tryingPassword() override {}
  void keepAliveStarted(int, int) override {}

 private:
  TernovaTerminalPage::ProgressLog log_;
};

/// The file session behind a tab's document, if it is one.
FileEditorSession* fileSessionOf(const ConsoleTab& tab) {
  return qobject_cast<FileEditorSession*>(tab.fileEditorSession.get());
}

}  // namespace

QString oneLineText(const QString& text) {
  QString line = text;
  for (QChar& c : line) {
    const QChar::Category category = c.category();
    if (category == QChar::Other_Control || category == QChar::Separator_Line ||
        category == QChar::Separator_Paragraph) {
      c = QChar(QChar::ReplacementCharacter);
    }
  }
  return line;
}

// ---------------------------------------------------------------------------
// Opening a file-manager tab

void TernovaTerminalPage::startOpenFileManager(FileManagerProfile profile) {
  app_.actions().run([self = QPointer<TernovaTerminalPage>(this), profile]() -> asio::awaitable<void> {
    if (!self) co_return;
    asio::awaitable<void> opening = self->openFileManager(profile);
    co_await std::move(opening);
  });
}

asio::awaitable<void> TernovaTerminalPage::openFileManager(FileManagerProfile profile) {
  QPointer<TernovaTerminalPage> self(this);
  auto mounted = [&self] { return self && !self->disposed_; };

  // 1.
  const QString name = oneLineText(QString::fromStdString(profile.name));
  const QString summary = oneLineText(QString::fromStdString(profile.summaryLabel()));
  auto* terminal = new TerminalView;
  terminal->setScrollbackLimit(kFileManagerScrollback);
  ConsoleTabOptions options;
  options.isConnecting = true;
  options.hostTarget = summary;
  auto tab = std::make_shared<ConsoleTab>(numberedTabId(QStringLiteral("fm"), tabs_.size()),
                                          QStringLiteral("Opening..."), terminal, name,
                                          ConsoleTabType::fileManager, std::move(options));
  // 2.
  addTab(tab);

  // 3.
  const QString scope = QStringLiteral("[FileManager: ") + name + QStringLiteral("] ");
  auto write = [tab](const QString& text) {
    if (tab->terminal) tab->terminal->write(text.toUtf8());
  };
  write(QStringLiteral("\x1b[1;36m=== Ternova File Manager: ") + name + QStringLiteral(" (") + summary +
        QStringLiteral(") ===\x1b[0m\r\n"));
  appendTerminal(scope + QStringLiteral("Opening ") + summary + QStringLiteral("..."));

  // 4. One client per alias: the map holds every client this opening connected.
  std::map<std::string, std::shared_ptr<trel::SSHClient>> sharedByAlias;
  auto progress = [self, tab, scope](const QString& side) -> ProgressLog {
    return [self, tab, scope, side](const QString& line) {
      const QString shown = oneLineText(line);
      if (tab->terminal)
        tab->terminal->write(
            (QStringLiteral("\x1b[90m") + side + QStringLiteral(" ") + shown + QStringLiteral("\x1b[0m\r\n"))
                .toUtf8());
      if (self && !self->disposed_) self->appendTerminal(scope + side + QStringLiteral(" ") + shown);
    };
  };
  auto gone = [&] { return !mounted() || std::find(tabs_.begin(), tabs_.end(), tab) == tabs_.end(); };
  // Closes everything this opening connected: the tab's list and the map.
  auto closeConnected = [&] {
    for (const auto& client : tab->extraSshClients) closeClient(client);
    tab->extraSshClients.clear();
    for (const auto& entry : sharedByAlias) closeClient(entry.second);
  };

  std::optional<OfmPaneEndpoint> left;
  std::optional<OfmPaneEndpoint> right;
  std::exception_ptr failure;
  try {
    ProgressLog leftLog = progress(QStringLiteral("[Left]"));
    asio::awaitable<OfmPaneEndpoint> leftResolving =
        resolveFileManagerEndpoint(profile.left, leftLog, &tab->extraSshClients, &sharedByAlias);
    left = co_await std::move(leftResolving);
    if (gone()) {
      // 5. The page or the tab went while the left pane connected.
      closeConnected();
      co_return;
    }
    ProgressLog rightLog = progress(QStringLiteral("[Right]"));
    asio::awaitable<OfmPaneEndpoint> rightResolving =
        resolveFileManagerEndpoint(profile.right, rightLog, &tab->extraSshClients, &sharedByAlias);
    right = co_await std::move(rightResolving);
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure) {
    // 7.
    const QString text = oneLineText(ActionRunner::describe(failure));
    write(QStringLiteral("\r\n\x1b[1;31m[Error] ") + text + QStringLiteral("\x1b[0m\r\n"));
    closeConnected();
    if (gone()) co_return;
    appendTerminal(QStringLiteral("[Error] ") + scope + text);
    tab->isConnecting = false;
    tab->status = QStringLiteral("Failed");
    rebuild();
    co_return;
  }

  // 5.
  if (gone()) {
    closeConnected();
    co_return;
  }

  // 6.
  tab->leftEndpoint = std::make_shared<OfmPaneEndpoint>(std::move(*left));
  tab->rightEndpoint = std::make_shared<OfmPaneEndpoint>(std::move(*right));
  tab->isConnecting = false;
  tab->status = QStringLiteral("Ready");
  rebuild();
  appendTerminal(scope + QStringLiteral("Ready (") + summary + QStringLiteral(")."));
}

asio::awaitable<OfmPaneEndpoint> TernovaTerminalPage::resolveFileManagerEndpoint(
    FileManagerPaneConfig config, ProgressLog log, std::vector<std::shared_ptr<trel::SSHClient>>* clients,
    std::map<std::string, std::shared_ptr<trel::SSHClient>>* sharedByAlias) {
  OfmPaneEndpoint endpoint;
  endpoint.initialPath = config.initialPath;
  if (!config.isSsh()) {
    endpoint.backend = std::make_shared<trel::LocalFileSystemBackend>("Local");
    co_return endpoint;
  }
  const std::string alias = config.sshProfileAlias;
  std::shared_ptr<trel::SSHClient> client;
  if (sharedByAlias != nullptr) {
    auto found = sharedByAlias->find(alias);
    if (found != sharedByAlias->end()) client = found->second;
  }
  if (!client) {
    asio::awaitable<std::shared_ptr<trel::SSHClient>> connecting = connectSshClientForAlias(alias, log);
    client = co_await std::move(connecting);
    if (clients != nullptr) clients->push_back(client);
    if (sharedByAlias != nullptr) (*sharedByAlias)[alias] = client;
  }
  endpoint.backend = std::make_shared<trel::SshFileSystemBackend>(client, alias);
  endpoint.sshAlias = alias;
  co_return endpoint;
}

asio::awaitable<std::shared_ptr<trel::SSHClient>> TernovaTerminalPage::connectSshClientForAlias(
    std::string alias, ProgressLog log) {
  // What the flow needs, taken now: the page may go while it waits.
  QPointer<TernovaTerminalPage> self(this);
  const trel::TrelDirectory directory = trelDirectory_;
  FileManagerLoginReport report(std::move(log));

  std::shared_ptr<trel::SSHClient> client;
  std::string userAtHost;
  try {
    const trel::ResolvedHostConfig resolved = directory.resolveHost(alias);
    SshLoginRequest request;
    request.hostName = resolved.hostName;
    request.port = static_cast<std::uint16_t>(resolved.port);
    request.user = resolved.user && !resolved.user->empty() ? *resolved.user : std::string("root");
    request.timeout = resolved.connectTimeout && *resolved.connectTimeout > 0
                          ? std::chrono::milliseconds(std::chrono::seconds(*resolved.connectTimeout))
                          : std::chrono::milliseconds(kDefaultConnectTimeout);
    request.policy = resolved.strictHostKeyChecking;
    if (!resolved.identityFiles.empty())
      request.identities.emplace(resolved.identityFiles.begin(), resolved.identityFiles.end());
    request.savedPasswordNames = {alias, resolved.hostName};
    request.keepAliveSeconds =
        resolved.serverAliveInterval > 0 ? resolved.serverAliveInterval : kDefaultKeepAliveSeconds;
    request.keepAliveCount =
        resolved.serverAliveCountMax > 0 ? resolved.serverAliveCountMax : kDefaultKeepAliveCount;
    userAtHost = request.user + "@" + request.hostName + ":" + std::to_string(resolved.port);

    report.say("Connecting to " + userAtHost + "...");
    SshLoginSequence login(app_, directory, settings_.credentialStore, self.data(), report);
    asio::awaitable<std::shared_ptr<trel::SSHClient>> connecting = login.run(std::move(request));
    client = co_await std::move(connecting);
  } catch (const FileManagerStateError&) {
    throw;
  } catch (const InsecureKeyError& e) {
    throw FileManagerStateError(std::string("[Insecure key permissions] ") + e.what());
  } catch (const LoginRefusedError&) {
    throw FileManagerStateError("Authentication failed for \"" + alias + "\" (" + userAtHost +
                                "). Configure an identity key or saved password in ~/.trel.");
  } catch (const std::exception& e) {
    // A refused host key says "[Security Warning] ..." already.
    throw FileManagerStateError(e.what());
  }

  // known_hosts may have changed.
  if (self && !self->disposed_) self->startLoadTrelData();
  co_return client;
}

// ---------------------------------------------------------------------------
// The file manager in its tab

void TernovaTerminalPage::syncFileManagerBody(const std::shared_ptr<ConsoleTab>& tab, QWidget* body) {
  if (tab->type != ConsoleTabType::fileManager || body == nullptr) return;
  if (!tab->leftEndpoint || !tab->rightEndpoint) return;
  if (body->findChild<OrthodoxFileManagerView*>() != nullptr) return;

  QPointer<TernovaTerminalPage> self(this);
  std::weak_ptr<ConsoleTab> weakTab = tab;
  const QString tabId = tab->id;
  OfmViewConfig config;
  config.left = *tab->leftEndpoint;
  config.right = *tab->rightEndpoint;
  config.sshAliases = hostAliases_;
  config.resolveEndpoint = [self, weakTab](std::optional<std::string> alias) {
    return resolvePaneSwitch(self, weakTab, std::move(alias));
  };
  config.openTerminal = [self, weakTab](std::optional<std::string> sshAlias, std::string workingDirectory) {
    std::shared_ptr<ConsoleTab> owner = weakTab.lock();
    if (!self || self->disposed_ || !owner) return;
    self->openTerminalFromFileManager(*owner, std::move(sshAlias), std::move(workingDirectory));
  };
  config.openEditor = [self](std::unique_ptr<FileEditorSession> session, std::function<void()> onSaved) {
    if (!self || self->disposed_) {
      if (session) session->dispose();
      return;
    }
    self->openFileEditorTab(std::move(onSaved), std::shared_ptr<FileEditorSession>(std::move(session)));
  };
  config.onClose = [self, tabId] {
    if (self) self->closeTabById(tabId);
  };
  config.onLog = [self](const std::string& line) {
    if (self && !self->disposed_) self->appendTerminal(QString::fromStdString(line));
  };

  auto* view = new OrthodoxFileManagerView(std::move(config), app_.uiExecutor(), app_.dialogs(), body);
  view->setObjectName(QStringLiteral("fileManager_") + tabId);
  if (tab->terminal) tab->terminal->hide();
  body->layout()->setContentsMargins(0, 0, 0, 0);
  body->layout()->addWidget(view);
  body->setFocusProxy(view);
  view->show();
  if (bodies_->currentWidget() == body && isVisible()) view->setFocus(Qt::OtherFocusReason);
}

asio::awaitable<std::optional<OfmPaneEndpoint>> TernovaTerminalPage::resolvePaneSwitch(
    QPointer<TernovaTerminalPage> page, std::weak_ptr<ConsoleTab> weakTab, std::optional<std::string> alias) {
  std::shared_ptr<ConsoleTab> tab = weakTab.lock();
  if (!page || page->disposed_ || !tab) co_return std::nullopt;
  FileManagerPaneConfig config;
  if (alias) {
    config.type = FileManagerPaneType::kSsh;
    config.sshProfileAlias = *alias;
  }
  const QString scope = QStringLiteral("[FileManager: ") + tab->title + QStringLiteral("] ");
  ProgressLog log = [page, scope](const QString& line) {
    if (page && !page->disposed_) page->appendTerminal(scope + oneLineText(line));
  };
  // Kept apart until the tab is known to be still there.
  std::vector<std::shared_ptr<trel::SSHClient>> connected;
  asio::awaitable<OfmPaneEndpoint> resolving = page->resolveFileManagerEndpoint(config, log, &connected);
  OfmPaneEndpoint endpoint = co_await std::move(resolving);
  const bool open =
      page && !page->disposed_ && std::find(page->tabs_.begin(), page->tabs_.end(), tab) != page->tabs_.end();
  if (!open) {
    for (const auto& client : connected) closeClient(client);
    co_return std::nullopt;
  }
  tab->extraSshClients.insert(tab->extraSshClients.end(), connected.begin(), connected.end());
  co_return endpoint;
}

void TernovaTerminalPage::openTerminalFromFileManager(const ConsoleTab& tab,
                                                      std::optional<std::string> sshAlias,
                                                      std::string workingDirectory) {
  if (!sshAlias) {
    LocalTerminalProfile profile;
    profile.name = tab.title.toStdString();
    profile.shell = defaultShell();
    profile.workingDirectory = std::move(workingDirectory);
    startOpenLocalTerminal(profile);
    return;
  }
  // The pane's directory plays no part for SSH.
  for (const ConfigHostItem& item : configHosts_) {
    if (item.alias == *sshAlias) {
      startConnect(item);
      return;
    }
  }
  aliasController_->setText(QString::fromStdString(*sshAlias));
  startConnect();
}

// ---------------------------------------------------------------------------
// Editor tabs

QString TernovaTerminalPage::fileEditorStatusLabel(const FileEditorSession& session) {
  if (session.isBinary()) return QStringLiteral("Hex View");
  if (session.isDirty()) return QStringLiteral("Modified");
  if (session.readOnly()) return QStringLiteral("Viewing");
  return QStringLiteral("Editing");
}

void TernovaTerminalPage::openFileEditorTab(std::function<void()> onSaved,
                                            std::shared_ptr<FileEditorSession> session) {
  if (!session) return;
  // 1 and 2. One tab per file.
  const QString key = session->uniqueKey();
  for (const auto& tab : tabs_) {
    if (tab->type != ConsoleTabType::fileEditor) continue;
    FileEditorSession* open = fileSessionOf(*tab);
    if (open == nullptr || open->uniqueKey() != key) continue;
    if (!session->readOnly() && open->readOnly() && !open->isBinary() && !open->truncated())
      open->setReadOnly(false);
    if (onSaved) tab->fileEditorOnSaved = std::move(onSaved);
    session->dispose();
    selectTab(tab);
    return;
  }

  // 3.
  const QString path = QString::fromStdString(session->entry().path);
  ConsoleTabOptions options;
  options.hostTarget = oneLineText(session->endpointLabel() + QStringLiteral(" \u2022 ") + path);
  options.fileEditorSession = session;
  options.fileEditorOnSaved = std::move(onSaved);
  auto tab = std::make_shared<ConsoleTab>(editorTabId(), fileEditorStatusLabel(*session), nullptr,
                                          oneLineText(session->fileName()), ConsoleTabType::fileEditor,
                                          std::move(options));
  QPointer<TernovaTerminalPage> self(this);
  std::weak_ptr<ConsoleTab> weakTab = tab;
  FileEditorSession* watched = session.get();
  // The header follows the label, the dirty mark and the kind of file.
  auto shown = std::make_shared<std::tuple<QString, bool, bool>>(tab->status, watched->readOnly(),
                                                                 watched->isBinary());
  tab->fileEditorListener = connect(watched, &EditorDocument::changed, this, [self, weakTab, watched, shown] {
    std::shared_ptr<ConsoleTab> owner = weakTab.lock();
    if (!self || self->disposed_ || !owner) return;
    std::tuple<QString, bool, bool> now{fileEditorStatusLabel(*watched), watched->readOnly(),
                                        watched->isBinary()};
    if (now == *shown) return;
    *shown = now;
    owner->status = std::get<0>(now);
    self->rebuild();
  });

  // 4.
  addTab(tab);

  // 5.
  const QString kind = session->isBinary()   ? QStringLiteral("Hex")
                       : session->readOnly() ? QStringLiteral("View")
                                             : QStringLiteral("Edit");
  appendTerminal(QStringLiteral("[Editor] Opened ") + oneLineText(path) + QStringLiteral(" (") +
                 QString::fromStdString(session->languageInfo().displayName) + QStringLiteral(", ") + kind +
                 QStringLiteral(")."));
}

QWidget* TernovaTerminalPage::buildFileEditorBody(const std::shared_ptr<ConsoleTab>& tab) {
  FileEditorSession* session = fileSessionOf(*tab);
  if (session == nullptr) return nullptr;
  auto* body = new EditorTabBody(tab->fileEditorSession);
  body->setObjectName(QStringLiteral("tab_slot_") + tab->id);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  std::weak_ptr<ConsoleTab> weakTab = tab;
  QPointer<TernovaTerminalPage> self(this);
  // The tab's callback may be replaced later: look it up on every save.
  std::function<void()> onSaved = [weakTab] {
    std::shared_ptr<ConsoleTab> owner = weakTab.lock();
    if (owner && owner->fileEditorOnSaved) owner->fileEditorOnSaved();
  };
  std::function<void(const QString&)> onLog = [self](const QString& line) {
    if (self && !self->disposed_) self->appendTerminal(line);
  };
  auto* view = new FileEditorView(*session, app_.uiExecutor(), app_.dialogs(), std::move(onSaved),
                                  std::move(onLog), body);
  view->setObjectName(QStringLiteral("fileEditor_") + tab->id);
  layout->addWidget(view);
  body->setView(view);
  body->setFocusProxy(view);
  return body;
}

}  // namespace ternova
