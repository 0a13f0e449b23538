/*
 * Runs the main page: it owns the tab list, the connection form's state and the stores behind the
 * side panel, and keeps the widgets in step with them. Code changes tabs_, activeTabIndex_ or a
 * tab's fields and then calls rebuild(), which brings bodies, strip, notice and status chip up to
 * date. Slow work runs in coroutines that can outlast the page, so they hold a QPointer and test
 * it, and then disposed_, after each wait. Closing a tab releases its connections in
 * disconnectTab() before it leaves the list; dispose() does the release for the whole page and may
 * be called more than once.
 */
#include "page/terminal_page.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <cstdlib>

#include "base/exception.h"
#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "bridge/dialog_service.h"
#include "bridge/platform_channels.h"
#include "client/ssh_client.h"
#include "connection/channel.h"
#include "core/backend_paths.h"
#include "core/console_line.h"
#include "logo/logo_painter.h"
#include "page/connection_form.h"
#include "page/file_tabs_host.h"
#include "page/mux_terminal.h"
#include "page/status_chip.h"
#include "page/tab_notice.h"
#include "page/tab_strip.h"
#include "secret/secret_service_store.h"
#include "terminal/mux_connection.h"
#include "terminal/terminal_view.h"
#include "widgets/badge.h"
#include "widgets/floating_message.h"
#include "widgets/glyphs.h"
#include "widgets/plain_text.h"
#include "widgets/text_controller.h"
#include "widgets/theme.h"
#include "widgets/unsaved_changes_dialog.h"

namespace ternova {
namespace {

/// Where the trel directory's warnings go (a keyring that cannot be read, a pin
/// that cannot be removed): the debug console, on the UI thread, whichever
/// thread the directory was used on; nowhere once the page is gone.
trel::TrelDirectory::Logger consoleLogger(AppRuntime& app, QPointer<TernovaTerminalPage> page) {
  // The text is copied into a QString on the calling thread, since the view may not outlive the
  // call. The page pointer is tested inside the posted handler, on the UI thread, where the page
  // lives.
  return [executor = app.uiExecutor(), page](std::string_view line) {
    asio::post(executor, [page, text = QString::fromUtf8(line.data(), static_cast<int>(line.size()))] {
      if (page && !page->isDisposed()) page->appendTerminal(QStringLiteral("[Warning] ") + text);
    });
  };
}

/// Runs `step`, swallowing its failure.
template <typename Step>
void guarded(Step&& step) {
  try {
    step();
  } catch (...) {
    // releasing goes on
  }
}

}  // namespace

PageSettings PageSettings::fromEnvironment() {
  PageSettings settings;
  settings.trelDirectory = trel::detail::resolveDefaultTrelPath();
  settings.executableDir = QCoreApplication::applicationDirPath().toStdString();
  // An unset variable leaves the option empty, which searchBackend() later passes on as a null
  // pointer. The value is copied because the environment's own storage may change.
  if (const char* vare = std::getenv("TERNOVA_VARE")) settings.ternovaVare = std::string(vare);
  settings.credentialStore = trel::makeSecretServiceCredentialStore();
  return settings;
}

// The two directories are built from settings_, so settings_ must stay declared before them. The
// body's order counts too: the widgets come before the first rebuild(), the debug tab before
// initMux(), which logs into it, and initMux() before the profiles, whose loading asks the session
// manager for live sessions.
TernovaTerminalPage::TernovaTerminalPage(AppRuntime& app, PageSettings settings, QWidget* parent)
    : QWidget(parent),
      app_(app),
      settings_(std::move(settings)),
      trelDirectory_(settings_.trelDirectory, settings_.credentialStore,
                     consoleLogger(app, QPointer<TernovaTerminalPage>(this))),
      ternovaDirectory_(settings_.ternovaDirectory ? TernovaDirectory(*settings_.ternovaDirectory)
                                                   : TernovaDirectory()),
      aliasController_(new TextController(QString(), this)),
      hostController_(new TextController(QStringLiteral("127.0.0.1"), this)),
      portController_(new TextController(QStringLiteral("22"), this)),
      userController_(new TextController(QStringLiteral("root"), this)),
      passwordController_(new TextController(QString(), this)),
      identityController_(new TextController(QString(), this)),
      keepAliveIntervalController_(new TextController(QStringLiteral("60"), this)),
      keepAliveCountController_(new TextController(QStringLiteral("3"), this)) {
  setObjectName(QStringLiteral("ternovaTerminalPage"));
  setPalette(theme::palette());
  setAutoFillBackground(true);
  // Small enough never to force the host's window to grow.
  setMinimumSize(320, 240);
  // Lines logged before the debug tab is added below are dropped, because appendTerminal() finds
  // no terminal to write to.
  ternovaDirectory_.setLog([this](const std::string& line) { appendTerminal(QString::fromStdString(line)); });
  buildLayout();
  connect(this, &TernovaTerminalPage::sessionRestartRequested, this,
          &TernovaTerminalPage::startRestartSession);

  // The debug console with its banner.
  auto* console = new TerminalView;
  console->setScrollbackLimit(10000);
  console->write(kBanner);
  console->write("\x1b[90mManaging ~/.trel directory ecosystem\x1b[0m\r\n");
  console->write("Select a saved host profile on the left or enter host details below.\r\n");
  console->write("Connect opens a new SSH session tab; Save persists to ~/.trel/config.\r\n\r\n");
  // Its tab, always the first.
  tabs_.push_back(std::make_shared<ConsoleTab>(QString::fromLatin1(kDebugTabId), QStringLiteral("Ready"),
                                               console, QStringLiteral("Debug"), ConsoleTabType::debug));
  activeTabIndex_ = 0;
  rebuild();
  // The form's tracking.
  for (TextController* controller : formControllers()) {
    connect(controller, &TextController::textChanged, this, &TernovaTerminalPage::onFormChanged);
  }
  // What the form holds now counts as saved.
  formSnapshot_ = captureCurrentSnapshot();
  hasChanges_ = false;
  // 5-7. The session manager, then the lists.
  initMux();
  // Starts a background task that fills the host lists later, while loadTernovaProfiles() below
  // finishes before it returns.
  startLoadTrelData();
  loadTernovaProfiles();
  // While this was false, loadTernovaProfiles() left out its rebuild(); from now on a reload
  // refreshes the page.
  constructed_ = true;
}

TernovaTerminalPage::~TernovaTerminalPage() {
  // Does nothing if the page was already disposed of explicitly.
  dispose();
}

std::vector<TextController*> TernovaTerminalPage::formControllers() const {
  // The constructor connects these to onFormChanged() and dispose() disconnects them. A new field
  // belongs here and in captureCurrentSnapshot(); with one of the two missing, edits to it go
  // unnoticed or are not compared.
  return {aliasController_,
          hostController_,
          portController_,
          userController_,
          passwordController_,
          identityController_,
          keepAliveIntervalController_,
          keepAliveCountController_};
}

// ---------------------------------------------------------------------------
// Layout

void TernovaTerminalPage::buildLayout() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(buildAppBar());

  auto* body = new QWidget(this);
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  // Left: saved profiles (two fifths) above the connection form (three fifths).
  auto* left = new QFrame(body);
  left->setObjectName(QStringLiteral("leftPanel"));
  left->setFixedWidth(kLeftPanelWidth);
  left->setStyleSheet(QStringLiteral("QFrame#leftPanel { background: %1; border-right: 1px solid %2; }")
                          .arg(theme::css(theme::kSurface), theme::css(theme::kDivider)));
  auto* leftColumn = new QVBoxLayout(left);
  leftColumn->setContentsMargins(0, 0, 0, 0);
  leftColumn->setSpacing(0);
  // An empty holder with its own layout, so that the sidebar inside can be replaced without
  // touching the column around it. buildProfileSidebar() is called below, once the slot exists.
  sidebarSlot_ = new QWidget(left);
  sidebarSlot_->setObjectName(QStringLiteral("profileSidebarSlot"));
  new QVBoxLayout(sidebarSlot_);
  sidebarSlot_->layout()->setContentsMargins(0, 0, 0, 0);
  auto* divider = new QFrame(left);
  divider->setObjectName(QStringLiteral("leftPanelDivider"));
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(theme::css(theme::kDivider)));
  formSlot_ = new QWidget(left);
  formSlot_->setObjectName(QStringLiteral("connectionFormSlot"));
  new QVBoxLayout(formSlot_);
  formSlot_->layout()->setContentsMargins(0, 0, 0, 0);
  leftColumn->addWidget(sidebarSlot_, 2);
  leftColumn->addWidget(divider);
  leftColumn->addWidget(formSlot_, 3);
  buildProfileSidebar();
  formSlot_->layout()->addWidget(new ConnectionForm(*this, formSlot_));
  row->addWidget(left);

  // Right: the tab strip, the active tab's notice, the bodies.
  auto* right = new QWidget(body);
  auto* rightColumn = new QVBoxLayout(right);
  rightColumn->setContentsMargins(0, 0, 0, 0);
  rightColumn->setSpacing(0);
  tabStrip_ = new TabStrip(right);
  tabNotice_ = new TabNotice(right);
  // Stays hidden until rebuild() finds a notice on the active tab.
  tabNotice_->setVisible(false);
  bodies_ = new QStackedWidget(right);
  bodies_->setObjectName(QStringLiteral("tabBodies"));
  rightColumn->addWidget(tabStrip_);
  rightColumn->addWidget(tabNotice_);
  rightColumn->addWidget(bodies_, 1);
  row->addWidget(right, 1);
  column->addWidget(body, 1);

  connect(tabStrip_, &TabStrip::tabSelected, this, [this](const QString& id) {
    // The strip knows tabs by id, so the id is resolved against the current list; one that is no
    // longer there, say from a menu left open, is ignored.
    for (const auto& tab : tabs_) {
      if (tab->id == id) {
        selectTab(tab);
        return;
      }
    }
  });
  connect(tabStrip_, &TabStrip::tabCloseRequested, this, &TernovaTerminalPage::closeTabById);
  connect(tabStrip_, &TabStrip::clearDebugLogsRequested, this, &TernovaTerminalPage::clearDebugLogs);
  connect(tabNotice_, &TabNotice::dismissRequested, this, [this] {
    std::shared_ptr<ConsoleTab> tab = activeTab();
    if (!tab) return;
    // The notice is removed from the tab itself. Hiding just the banner would not last, since the
    // next rebuild() shows whatever the active tab still holds.
    tab->notice.reset();
    tab->noticeIsError = false;
    rebuild();
  });
  connect(tabNotice_, &TabNotice::restartRequested, this, [this] {
    // Goes out as a signal, which the constructor connects to startRestartSession(); the banner
    // itself knows nothing about sessions.
    if (std::shared_ptr<ConsoleTab> tab = activeTab()) emit sessionRestartRequested(tab);
  });
}

QWidget* TernovaTerminalPage::buildAppBar() {
  auto* bar = new QFrame(this);
  bar->setObjectName(QStringLiteral("appBar"));
  bar->setStyleSheet(QStringLiteral("QFrame#appBar { background: %1; border-bottom: 1px solid %2; }")
                         .arg(theme::css(theme::kSurface), theme::css(theme::kDivider)));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(theme::kSpacing3Xl, theme::kSpacing, theme::kSpacing3Xl, theme::kSpacing);
  row->setSpacing(theme::kSpacingL);
  row->addWidget(new TernovaLogoWidget(bar));
  QLabel* title = makePlainLabel(QString::fromUtf8(kTitle), bar);
  QFont titleFont = title->font();
  titleFont.setPointSizeF(theme::kTitlePointSize);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  title->setStyleSheet(QStringLiteral("color: %1;").arg(theme::css(theme::kWhite)));
  row->addWidget(title);
  row->addStretch(1);

  directoryManagerButton_ = new QToolButton(bar);
  directoryManagerButton_->setObjectName(QStringLiteral("directoryManagerButton"));
  directoryManagerButton_->setToolTip(QStringLiteral(".trel Directory Manager"));
  directoryManagerButton_->setAutoRaise(true);
  directoryManagerButton_->setIcon(glyphIcon(Glyph::folders, theme::kPrimary, 20));
  directoryManagerButton_->setIconSize(QSize(20, 20));
  connect(directoryManagerButton_, &QToolButton::clicked, this,
          &TernovaTerminalPage::directoryManagerRequested);
  // The button raises the page's signal and the signal opens the manager, so the signal emitted
  // from elsewhere opens it as well.
  connect(this, &TernovaTerminalPage::directoryManagerRequested, this, &TernovaTerminalPage::openTrelManager);
  row->addWidget(directoryManagerButton_);

  statusChip_ = new StatusChip(bar);
  statusChip_->setObjectName(QStringLiteral("statusChip"));
  row->addWidget(statusChip_);
  return bar;
}

QWidget* TernovaTerminalPage::buildTabContent(const std::shared_ptr<ConsoleTab>& tab) {
  if (tab->type == ConsoleTabType::fileEditor && tab->fileEditorSession) {
    // If no editor body comes back, the tab falls through to the plain body below and still has
    // something to show.
    if (QWidget* editor = buildFileEditorBody(tab)) return editor;
  }
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("tab_slot_") + tab->id);
  QPalette palette = body->palette();
  palette.setColor(QPalette::Window, theme::terminal::kFrame);
  body->setPalette(palette);
  body->setAutoFillBackground(true);
  // The terminal view keeps its own margin around the text: the body adds none.
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  if (tab->terminal) {
    // The body becomes the terminal's Qt parent, so when syncBodies() deletes the body of a closed
    // tab, a terminal still inside it is deleted too.
    tab->terminal->setParent(body);
    layout->addWidget(tab->terminal);
    // Changing a widget's parent hides it, so it must be shown again.
    tab->terminal->show();
  }
  // A file manager replaces the terminal once its panes are ready.
  syncFileManagerBody(tab, body);
  return body;
}

TerminalView* TernovaTerminalPage::debugTerminal() const {
  for (const auto& tab : tabs_) {
    if (tab->type == ConsoleTabType::debug) return tab->terminal;
  }
  return nullptr;
}

void TernovaTerminalPage::syncBodies() {
  // Bodies of closed tabs go; new tabs get theirs; all stay alive while hidden.
  for (auto it = bodyById_.begin(); it != bodyById_.end();) {
    // Bodies are matched by tab id, so a tab object replaced by another with the same id keeps its
    // body.
    bool present =
        std::any_of(tabs_.begin(), tabs_.end(), [&](const auto& tab) { return tab->id == it->first; });
    if (present) {
      ++it;
      continue;
    }
    // An entry whose widget is already gone has nothing to remove and is just erased.
    if (QWidget* body = it->second) {
      bodies_->removeWidget(body);
      // QStackedWidget::removeWidget() does not delete the widget. Deletion waits for the event
      // loop, since this may run from a signal of something inside the body.
      body->deleteLater();
    }
    it = bodyById_.erase(it);
  }
  for (const auto& tab : tabs_) {
    if (bodyById_.contains(tab->id)) {
      // Tried again at each rebuild, because a file manager's panes can become ready long after
      // its body was made.
      syncFileManagerBody(tab, bodyById_[tab->id]);
      continue;
    }
    QWidget* body = buildTabContent(tab);
    bodies_->addWidget(body);
    bodyById_[tab->id] = body;
  }
}

void TernovaTerminalPage::rebuild() {
  // Late callbacks may still get here after dispose(); the widgets are then left as they are.
  if (disposed_) return;
  // Comes first, because the lookup below needs a body for the tab about to be shown.
  syncBodies();
  // Limits the index to the list without storing it back: with 3 tabs, an index of 5 shows tab 2
  // and one of -1 shows tab 0.
  int shown = tabs_.empty() ? 0 : std::clamp(activeTabIndex_, 0, static_cast<int>(tabs_.size()) - 1);
  if (!tabs_.empty()) {
    QWidget* body = bodyById_[tabs_[shown]->id];
    // The focus moves only when another body comes to the front. Rebuilds also follow status and
    // form changes, and taking the focus each time would pull the cursor out of the field being
    // typed in.
    if (body != nullptr && bodies_->currentWidget() != body) {
      bodies_->setCurrentWidget(body);
      // A body that names a focus proxy decides where typing goes; otherwise the tab's terminal
      // gets it. Nothing is focused before the page is visible.
      if (QWidget* view = body->focusProxy(); view != nullptr && isVisible()) {
        view->setFocus(Qt::OtherFocusReason);
      } else if (TerminalView* terminal = tabs_[shown]->terminal; terminal != nullptr && isVisible()) {
        terminal->inputWidget()->setFocus(Qt::OtherFocusReason);
      }
    }
  }
  tabStrip_->setTabs(tabs_, shown);
  std::shared_ptr<ConsoleTab> active = activeTab();
  if (active && active->notice) {
    tabNotice_->showFor(*active);
    tabNotice_->setVisible(true);
  } else {
    tabNotice_->setVisible(false);
  }
  statusChip_->setState(statusChipText(), statusChipColor());
  // Sent last, so listeners find the widgets already up to date. They may change the tabs in turn,
  // which callers such as closeTab() have to allow for.
  emit rebuilt();
}

void TernovaTerminalPage::tabsChanged() {
  rebuild();
}

// ---------------------------------------------------------------------------
// Start-up and loaders

void TernovaTerminalPage::initMux() {
  // A failure here is logged and start-up goes on; the identity and the session store then keep
  // whatever values they had.
  try {
    muxInitiator_ = trelDirectory_.loadOrCreateMuxInitiatorSync();
    muxSessionStore_ = trelDirectory_.openMuxSessionStore();
  } catch (const std::exception& e) {
    appendTerminal(QStringLiteral("[Error] Failed to initialize mux initiator identity: ") +
                   QString::fromStdString(trel::describeError(e)));
  }
  // Done before the early return below, so the remote agents are known even when no local daemon
  // is found.
  remoteAgents_ = resolveRemoteAgents();
  const BackendSearch search = searchBackend("trel-vare");
  const std::optional<std::filesystem::path>& path = search.found;
  if (!path) {
    // A daemon that is there but could have been changed by another user is
    // named with the reason, so that the user fixes that file.
    appendTerminal(QStringLiteral("[Notice] Persistent local sessions disabled: ") +
                   QString::fromStdString(describeMissingBackend("trel-vare", search)) + QLatin1Char('.'));
    // muxManager_ stays null, which is how the rest of the page recognises that local sessions
    // cannot persist; loadTernovaProfiles() and refreshLiveSessions() both test it.
    return;
  }
  trel::MuxManagerOptions options;
  options.initiator = muxInitiator_;
  options.store = muxSessionStore_;
  options.scope = std::string(trel::MuxSessionStore::kLocalScope);
  muxManager_ =
      std::make_shared<trel::MuxManager>(app_.uiExecutor(), trelDirectory_.path() / "mux",
                                         std::vector<std::string>{path->string()}, std::move(options));
}

BackendSearch TernovaTerminalPage::searchBackend(std::string_view name) const {
  // The null pointer stands for a setting that is absent. The character pointer belongs to
  // settings_ and is good for as long as that string is unchanged.
  return ternova::searchBackend(name, settings_.executableDir,
                                settings_.ternovaVare ? settings_.ternovaVare->c_str() : nullptr);
}

std::map<std::string, std::filesystem::path> TernovaTerminalPage::resolveRemoteAgents() const {
  std::map<std::string, std::filesystem::path> agents;
  for (auto& [platform, path] : ternova::resolveRemoteAgents(
           settings_.executableDir, settings_.ternovaVare ? settings_.ternovaVare->c_str() : nullptr)) {
    agents.emplace(platform, path);
  }
  return agents;
}

void TernovaTerminalPage::startLoadTrelData() {
  // Captures no plain page pointer: the task gets a copy of the directory and a QPointer, and can
  // finish after the page is gone. The runtime is held by reference and has to outlive the task.
  runInBackground([&app = app_, page = QPointer<TernovaTerminalPage>(this), directory = trelDirectory_]() {
    return loadTrelDataInto(app, page, directory);
  });
}

// A plain function that hands back the coroutine's awaitable, so nothing reads the page through
// `this` once it has returned.
asio::awaitable<void> TernovaTerminalPage::loadTrelData() {
  // The coroutine starts later: it gets what it needs now, and the page only while it exists.
  return loadTrelDataInto(app_, QPointer<TernovaTerminalPage>(this), trelDirectory_);
}

asio::awaitable<void> TernovaTerminalPage::loadTrelDataInto(AppRuntime& app,
                                                            QPointer<TernovaTerminalPage> page,
                                                            trel::TrelDirectory directory) {
  // Results are gathered in locals and moved into the page in one go after the last wait, so a
  // load that fails halfway leaves the earlier lists whole.
  std::vector<ConfigHostItem> hosts;
  std::vector<std::string> identities;
  std::map<std::string, std::string> credentials;
  std::set<std::string> passwordNames;
  std::vector<std::string> aliases;
  try {
    co_await directory.ensureInitialized({.createSampleConfig = true});
    // The keyring may ask to be unlocked: off the UI thread.
    std::function<std::map<std::string, std::string>()> readPasswords = [directory] {
      return directory.loadCredentialsSync();
    };
    credentials = co_await app.runBlocking(std::move(readPasswords));
    for (const auto& file : directory.listIdentityFiles()) identities.push_back(file.string());
    // Large files, and every alias checked against every known_hosts entry: off the UI thread too.
    using Loaded = std::pair<std::vector<ConfigHostItem>, std::vector<std::string>>;
    // The map is passed by pointer and not copied. It lives in this coroutine's frame, which stays
    // suspended while the function runs, and nothing else touches it meanwhile; it must not be
    // changed or moved before the result is back.
    std::function<Loaded()> build = [directory, credentials = &credentials] {
      trel::SSHConfigFile config = directory.loadConfigSync();
      trel::KnownHostsFile knownHosts = directory.loadKnownHostsSync();
      // The host items and the aliases come from the same parsed config, so the two lists agree
      // even if the file changes during the load.
      return Loaded(buildConfigHostItems(config, knownHosts, *credentials, directory.path().string()),
                    config.listHostAliases());
    };
    asio::awaitable<Loaded> building = app.runBlocking(std::move(build));
    Loaded loaded = co_await std::move(building);
    hosts = std::move(loaded.first);
    aliases = std::move(loaded.second);
    // savedPasswordNames_ is given the names alone; the map with the passwords ends with the
    // coroutine.
    for (const auto& entry : credentials) passwordNames.insert(entry.first);
  } catch (...) {
    // A failed load reports nothing and emits no signal; the page goes on with what it had.
    co_return;
  }
  // The waits above may have outlasted the page. The pointer is tested first, as reading disposed_
  // needs a live page.
  if (!page || page->disposed_) co_return;
  page->configHosts_ = std::move(hosts);
  page->identityFiles_ = std::move(identities);
  page->savedPasswordNames_ = std::move(passwordNames);
  page->hostAliases_ = std::move(aliases);
  page->rebuild();
  emit page->trelDataChanged();
}

void TernovaTerminalPage::loadTernovaProfiles() {
  try {
    ternovaDirectory_.ensureInitializedSync();
    // All three lists are read before any is stored. If one of them fails to load, the function
    // returns with none replaced, so profiles and sessions stay consistent with each other.
    std::vector<LocalTerminalProfile> profiles = ternovaDirectory_.loadProfilesSync();
    std::vector<FileManagerProfile> fileManagers = ternovaDirectory_.loadFileManagersSync();
    std::vector<trel::MuxSessionInfo> sessions;
    // Without a manager the list stays empty, and the move below then clears any sessions shown
    // earlier.
    if (muxManager_) sessions = muxManager_->listSessionsSync();
    localProfiles_ = std::move(profiles);
    fileManagerProfiles_ = std::move(fileManagers);
    liveLocalSessions_ = std::move(sessions);
  } catch (...) {
    return;
  }
  // During construction the rebuild is left out, but the signal is still sent.
  if (constructed_) rebuild();
  emit ternovaProfilesChanged();
}

void TernovaTerminalPage::refreshLiveSessions() {
  if (!muxManager_) return;
  try {
    liveLocalSessions_ = muxManager_->listSessionsSync();
  } catch (...) {
    // Keeps the previous list: a daemon directory that cannot be read for the moment does not
    // empty the sidebar.
    return;
  }
  rebuild();
  emit ternovaProfilesChanged();
}

// ---------------------------------------------------------------------------
// The debug console

void TernovaTerminalPage::appendTerminal(const QString& line) {
  TerminalView* target = debugTerminal();
  // Falls back to the first tab's terminal if there is no debug tab, and drops the line if that
  // has none either.
  if (target == nullptr && !tabs_.empty()) target = tabs_.front()->terminal;
  if (target == nullptr) return;
  // The terminal needs both characters: the line feed alone moves down without returning to the
  // first column, and the next line would start indented.
  target->write(consoleLine(line.toStdString()) + "\r\n");
}

void TernovaTerminalPage::clearDebugLogs() {
  if (TerminalView* console = debugTerminal()) console->clear();
  // Written after the clearing, so this line is the first one in the emptied console.
  appendTerminal(QStringLiteral("[Info] Debug log cleared."));
}

// ---------------------------------------------------------------------------
// The connection form

void TernovaTerminalPage::setSavePassword(bool on) {
  if (savePassword_ == on) return;
  savePassword_ = on;
  // The flag has no text controller whose signal would report it, so the setter starts the
  // comparison itself.
  onFormChanged();
}

void TernovaTerminalPage::setStrictHostKeyChecking(trel::StrictHostKeyCheckingPolicy policy) {
  if (strictHostKeyChecking_ == policy) return;
  // Tracked like the password flag: picking another policy marks the form changed, and picking the
  // saved one again can clear the mark.
  strictHostKeyChecking_ = policy;
  onFormChanged();
}

ConfigFormSnapshot TernovaTerminalPage::captureCurrentSnapshot() const {
  ConfigFormSnapshot snapshot;
  snapshot.alias = aliasController_->text().trimmed().toStdString();
  snapshot.host = hostController_->text().trimmed().toStdString();
  snapshot.port = portController_->text().trimmed().toStdString();
  snapshot.user = userController_->text().trimmed().toStdString();
  // The password alone is not trimmed, since spaces can be part of it. In the other fields outer
  // spaces do not count: " web " equals "web" and is no change.
  snapshot.password = passwordController_->text().toStdString();
  snapshot.identity = identityController_->text().trimmed().toStdString();
  snapshot.keepAliveInterval = keepAliveIntervalController_->text().trimmed().toStdString();
  snapshot.keepAliveCount = keepAliveCountController_->text().trimmed().toStdString();
  snapshot.savePassword = savePassword_;
  snapshot.strictHostKeyChecking = strictHostKeyChecking_;
  return snapshot;
}

bool TernovaTerminalPage::computeHasChanges() const {
  return ternova::computeHasChanges(formSnapshot_, captureCurrentSnapshot());
}

void TernovaTerminalPage::onFormChanged() {
  // While suppressFormTracking_ is set, fields can be filled by code without each step marking the
  // form as changed.
  if (suppressFormTracking_ || disposed_) return;
  bool changed = computeHasChanges();
  // Rebuilds on a flip, not on each keystroke. With 22 saved as the port, typing 2222 sets the
  // flag once, further digits do nothing, and going back to 22 clears it.
  if (changed == hasChanges_) return;
  hasChanges_ = changed;
  rebuild();
  emit hasChangesChanged(hasChanges_);
}

void TernovaTerminalPage::resetFormSnapshot() {
  formSnapshot_ = captureCurrentSnapshot();
  // Listeners are told only if the form was marked as changed. Unlike onFormChanged(), this does
  // not rebuild the page.
  if (hasChanges_) {
    hasChanges_ = false;
    emit hasChangesChanged(false);
  }
}

void TernovaTerminalPage::setConnecting(bool on) {
  if (isConnecting_ == on) return;
  isConnecting_ = on;
  rebuild();
}

// ---------------------------------------------------------------------------
// Tabs

std::shared_ptr<ConsoleTab> TernovaTerminalPage::activeTab() const {
  if (tabs_.empty()) return nullptr;
  if (activeTabIndex_ >= 0 && activeTabIndex_ < static_cast<int>(tabs_.size())) return tabs_[activeTabIndex_];
  // An index outside the list yields the first tab, so null is returned only when there are no
  // tabs at all.
  return tabs_.front();
}

void TernovaTerminalPage::addTab(std::shared_ptr<ConsoleTab> tab) {
  tabs_.push_back(std::move(tab));
  activeTabIndex_ = static_cast<int>(tabs_.size()) - 1;
  // Before the scroll, because this gives the new tab its header; the strip then scrolls from the
  // event loop, once the header has been laid out.
  rebuild();
  scrollToTab(activeTabIndex_);
}

void TernovaTerminalPage::selectTab(const std::shared_ptr<ConsoleTab>& tab) {
  // Found by object, not by id: a tab that has left the list in the meantime is ignored, even if
  // another has taken over its id.
  auto it = std::find(tabs_.begin(), tabs_.end(), tab);
  if (it == tabs_.end()) return;
  int index = static_cast<int>(it - tabs_.begin());
  if (index != activeTabIndex_) {
    activeTabIndex_ = index;
    rebuild();
  }
  // Also done for the tab that is already active, since its header may have been scrolled out of
  // view.
  scrollToTab(index);
}

void TernovaTerminalPage::scrollTabs(int delta) {
  tabStrip_->scrollTabs(delta);
}

void TernovaTerminalPage::scrollToTab(int index) {
  if (index < 0 || index >= static_cast<int>(tabs_.size())) return;
  tabStrip_->scrollToTab(index);
}

QWidget* TernovaTerminalPage::tabHeaderKey(const QString& id) const {
  return tabStrip_->tabHeader(id);
}

void TernovaTerminalPage::closeTabById(const QString& id) {
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    if (tabs_[i]->id != id) continue;
    int index = static_cast<int>(i);
    // Closing may have to wait for a question, so it runs as an action. The guarded pointer is
    // tested when the action starts, in case the page has gone by then.
    app_.actions().run([this, self = QPointer<TernovaTerminalPage>(this), index]() -> asio::awaitable<void> {
      if (self) co_await closeTab(index);
    });
    return;
  }
}

asio::awaitable<void> TernovaTerminalPage::closeTab(int index) {
  QPointer<TernovaTerminalPage> self(this);
  if (index < 0 || index >= static_cast<int>(tabs_.size())) co_return;
  // This reference keeps the tab alive through the question and the release, even if something
  // else removes it from the list.
  std::shared_ptr<ConsoleTab> tab = tabs_[index];
  if (tab->type == ConsoleTabType::debug) co_return;

  if (tab->isDirtyFile() && tab->fileEditorSession) {
    bool goOn = co_await settleUnsavedChanges(tab);
    // Stops if the user cancelled, the save did not go through, or the page went away during the
    // wait. The QPointer comes first because disposed_ is a member of the page.
    if (!self || disposed_ || !goOn) co_return;
  }

  // The list may have changed while the question was open.
  auto it = std::find(tabs_.begin(), tabs_.end(), tab);
  if (it == tabs_.end()) co_return;
  disconnectTab(*tab);
  // Searched again because disconnectTab() rebuilds the page, and listeners of rebuilt() may have
  // changed the list, which would leave the old iterator invalid.
  it = std::find(tabs_.begin(), tabs_.end(), tab);
  if (it == tabs_.end()) co_return;
  int removed = static_cast<int>(it - tabs_.begin());
  tabs_.erase(it);
  // Keeps the same tab active when one before it goes: with tab 3 active, closing tab 1 makes the
  // index 2. Closing the active tab itself leaves the index, so its right neighbour moves in; if
  // it was the last of three, the next check lowers 2 to 1.
  if (removed < activeTabIndex_) --activeTabIndex_;
  if (activeTabIndex_ > static_cast<int>(tabs_.size()) - 1)
    activeTabIndex_ = static_cast<int>(tabs_.size()) - 1;
  rebuild();
  scrollToTab(activeTabIndex_);
}

void TernovaTerminalPage::disconnectTab(ConsoleTab& tab) {
  // Noted now because muxConnection is reset further down, while the closing message still has to
  // tell a session left running from one that ended.
  const bool hasRemoteSession = tab.remoteSessionName.has_value() && tab.muxConnection != nullptr;
  try {
    // Nothing typed or resized reaches what is being released.
    clearTerminalCallbacks(tab.terminal);
    // The shell goes first, then its connection.
    if (tab.shellChannel) tab.shellChannel->close();
    // Clients that carried a file manager's panes stay with an editor that shows a remote file.
    if (!tab.extraSshClients.empty()) {
      ConsoleTab* heir = nullptr;
      // The first other editor tab with a remote file takes the clients over and closes them when
      // it is released in turn. The tab being closed is still in the list, so it is skipped
      // explicitly.
      for (const auto& other : tabs_) {
        if (other.get() != &tab && other->type == ConsoleTabType::fileEditor && other->fileEditorSession &&
            other->fileEditorSession->sshAlias()) {
          heir = other.get();
          break;
        }
      }
      // Taken out of this tab before being handed on or closed, so that the list does not stay in
      // two tabs and get released twice.
      std::vector<std::shared_ptr<trel::SSHClient>> clients = std::move(tab.extraSshClients);
      tab.extraSshClients.clear();
      if (heir != nullptr) {
        heir->extraSshClients.insert(heir->extraSshClients.end(), clients.begin(), clients.end());
      } else {
        for (const auto& client : clients) closeClient(client);
      }
    }
    if (tab.fileEditorSession) {
      // The listener is cut before the session is disposed of, so that nothing signalled during
      // disposal calls back into a tab that is being released.
      QObject::disconnect(tab.fileEditorListener);
      tab.fileEditorListener = {};
      tab.fileEditorSession->dispose();
    }
    // The session keeps running in its daemon; the connection closes after the detach.
    std::shared_ptr<trel::MuxConnection> connection = tab.muxConnection;
    std::shared_ptr<trel::SSHClient> client = tab.sshClient;
    if (connection) {
      // The task captures its own references and not the tab or the page, so it can finish after
      // both are gone. The client is closed even if detaching fails; closing it earlier would take
      // away the link the detach goes over.
      runInBackground([connection, client]() -> asio::awaitable<void> {
        try {
          co_await connection->detach();
        } catch (...) {
        }
        if (client) guarded([&] { client->close(); });
      });
    } else if (client) {
      client->close();
    }
  } catch (...) {
    // a failure skips the rest of the release; the tab goes all the same
  }

  // The tab itself, unless the page is going anyway.
  if (disposed_) return;
  // The background detach holds references of its own, so dropping these does not cut it short.
  tab.shellChannel.reset();
  tab.sshClient.reset();
  tab.muxConnection.reset();
  tab.leftEndpoint.reset();
  tab.rightEndpoint.reset();
  tab.fileEditorSession.reset();
  switch (tab.type) {
    case ConsoleTabType::fileEditor:
    case ConsoleTabType::fileManager:
      tab.status = QStringLiteral("Closed");
      break;
    case ConsoleTabType::local:
      tab.status = QStringLiteral("Detached");
      break;
    default:
      tab.status = QStringLiteral("Disconnected");
  }
  tab.isConnecting = false;
  // The tab is still in the list here, so the strip and the chip show its final status until
  // closeTab() removes it.
  rebuild();

  auto write = [&](const char* text) {
    if (tab.terminal) tab.terminal->write(text);
  };
  switch (tab.type) {
    case ConsoleTabType::fileEditor:
      appendTerminal(QStringLiteral("[Editor: %1] Closed.").arg(tab.title));
      break;
    case ConsoleTabType::fileManager:
      appendTerminal(QStringLiteral("[FileManager: %1] Closed.").arg(tab.title));
      break;
    case ConsoleTabType::local:
      write("\r\n\x1b[90m[Detached \xe2\x80\x94 session still running in background]\x1b[0m\r\n");
      appendTerminal(QStringLiteral("[Local: %1] Detached (still running in background).").arg(tab.title));
      // The session just detached has no tab any more, so the list of live sessions is read again
      // for the side panel.
      refreshLiveSessions();
      break;
    default:
      if (hasRemoteSession) {
        // Takes the first name available: the host target, then the connect label, then a general
        // wording.
        QString host = tab.hostTarget.value_or(tab.connectLabel.value_or(QStringLiteral("the remote host")));
        if (tab.terminal) {
          tab.terminal->write(
              QStringLiteral("\r\n\x1b[90m[Detached \u2014 session still running on %1]\x1b[0m\r\n")
                  .arg(host)
                  .toUtf8());
        }
        appendTerminal(QStringLiteral("[Session: %1] Detached (remote session \"%2\" still running).")
                           .arg(tab.title, QString::fromStdString(*tab.remoteSessionName)));
      } else {
        write("\r\n\x1b[90m[Session disconnected]\x1b[0m\r\n");
        appendTerminal(QStringLiteral("[Session: %1] Disconnected.").arg(tab.title));
      }
  }
}

// ---------------------------------------------------------------------------
// The window

asio::awaitable<bool> TernovaTerminalPage::settleUnsavedChanges(const std::shared_ptr<ConsoleTab>& tab) {
  // Returns true when the caller may go on, because the changes were saved or given up. It returns
  // false on cancel, on a failed or declined save, and when the page has gone. The tab must have
  // an editor session, which is used without a test.
  QPointer<TernovaTerminalPage> self(this);
  // Brings the tab to the front, so the user sees the document the question is about.
  selectTab(tab);
  // Held separately, so the document outlives the waits below even if the tab's own reference is
  // reset.
  std::shared_ptr<EditorDocument> document = tab->fileEditorSession;
  QString name = document->fileName();
  UnsavedChangesChoice choice = co_await confirmUnsavedChanges(app_.dialogs(), this, name);
  if (!self || disposed_ || choice == UnsavedChangesChoice::cancel) co_return false;
  if (choice == UnsavedChangesChoice::discard) co_return true;
  // The editor's own save, with its questions (changed on disk, lossy text).
  QString failure;
  // Two variables separate three outcomes: a null failure with written true is a save, with
  // written false a declined save, and a set failure is an error. The message is shown after the
  // try block, once the page is known to exist still.
  bool written = false;
  try {
    asio::awaitable<bool> saving = document->saveAskingFirst(app_.dialogs(), this);
    written = co_await std::move(saving);
  } catch (...) {
    failure = QString::fromStdString(trel::describeError(std::current_exception()));
  }
  if (!self || disposed_) co_return false;
  if (!failure.isNull()) {
    FloatingMessage::showFailure(this,
                                 QStringLiteral("Failed to save ") + name + QStringLiteral(": ") + failure);
    co_return false;
  }
  // Not written: the user chose to cancel or to reload instead.
  if (!written) co_return false;
  // Runs after a real write only; discarding or cancelling returns earlier.
  if (tab->fileEditorOnSaved) tab->fileEditorOnSaved();
  co_return true;
}

bool TernovaTerminalPage::hasUnsavedEditors() const {
  return std::any_of(tabs_.begin(), tabs_.end(), [](const auto& tab) { return tab->isDirtyFile(); });
}

asio::awaitable<bool> TernovaTerminalPage::confirmCloseWindow() {
  QPointer<TernovaTerminalPage> self(this);
  // Iterates over a copy, since tabs can be opened or closed while a question is on screen and
  // that would invalidate iterators into tabs_.
  std::vector<std::shared_ptr<ConsoleTab>> tabs = tabs_;
  for (const auto& tab : tabs) {
    // Tested when the tab's turn comes, so one that was saved during an earlier question is not
    // asked about.
    if (!tab->isDirtyFile()) continue;
    bool goOn = co_await settleUnsavedChanges(tab);
    // With the page gone there is nothing left to ask about, so the window may close. The first
    // cancelled question, in contrast, keeps it open and leaves the remaining tabs unasked.
    if (!self || disposed_) co_return true;
    if (!goOn) co_return false;
  }
  co_return true;
}

void TernovaTerminalPage::dispose() {
  if (disposed_) return;
  // Set before anything is released: rebuild(), onFormChanged() and the waiting coroutines test
  // it, so whatever the releases below set off no longer updates the widgets.
  disposed_ = true;
  // Cuts just the connections from a controller to this page; others on the same controller stay.
  for (TextController* controller : formControllers()) controller->disconnect(this);
  for (const auto& tab : tabs_) {
    try {
      if (tab->shellChannel) tab->shellChannel->close();
      // Closed directly and not through disconnectTab(), which would also look for an heir to the
      // extra clients; here all tabs go, so none is needed.
      if (tab->sshClient) closeClient(tab->sshClient);
      for (const auto& client : tab->extraSshClients) closeClient(client);
      if (tab->fileEditorSession) {
        QObject::disconnect(tab->fileEditorListener);
        tab->fileEditorSession->dispose();
      }
      if (std::shared_ptr<trel::MuxConnection> connection = tab->muxConnection) {
        // Detached, never killed: the session goes on in its daemon.
        runInBackground([connection]() -> asio::awaitable<void> { co_await connection->detach(); });
      }
    } catch (...) {
      // the next tab is released all the same
    }
  }
}

// ---------------------------------------------------------------------------
// The status chip

QString TernovaTerminalPage::statusChipText() const {
  std::shared_ptr<ConsoleTab> active = activeTab();
  if (!active) return QStringLiteral("Debug Console");
  if (active->type == ConsoleTabType::debug) {
    auto connected =
        std::count_if(tabs_.begin(), tabs_.end(), [](const auto& tab) { return tab->isConnected(); });
    // On the debug tab the chip sums up the whole page: with two connected tabs it reads "2 Active
    // Session(s)", with none just the console's name. Other tabs show their own status.
    if (connected == 0) return QStringLiteral("Debug Console");
    return QStringLiteral("%1 Active Session(s)").arg(connected);
  }
  return active->status;
}

QColor TernovaTerminalPage::statusChipColor() const {
  std::shared_ptr<ConsoleTab> active = activeTab();
  // Tested before the connecting state, so a tab for which both hold is shown as connected.
  if (active && active->isConnected()) return theme::kConnected;
  if (active && active->isConnecting) return theme::kConnecting;
  return theme::kIdle;
}

QWidget* TernovaTerminalPage::badge(const QString& text, const QColor& color, QWidget* parent) {
  return new Badge(text, color, parent);
}

void TernovaTerminalPage::runInBackground(std::function<asio::awaitable<void>()> work) {
  app_.runInBackground(std::move(work));
}

void closeClient(const std::shared_ptr<trel::SSHClient>& client) {
  // A null client is accepted, so callers can pass a tab's client without testing it.
  if (!client) return;
  try {
    // The keep-alive is stopped first, so it does not go on probing a connection that is being
    // closed. Failures stay in here, which lets the callers' loops reach the remaining clients.
    client->stopKeepAlive();
    client->close();
  } catch (...) {
    // closing goes on regardless
  }
}

}  // namespace ternova
