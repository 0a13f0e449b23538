// The file-manager and editor tabs of the main window on a real X server, as a
// new user meets them: a profile made in the real dialog with keys and clicks
// (this machine on the left, the sshd fixture on the right), the host key
// trusted in its question, a remote file opened with F4, typed into and saved
// with Ctrl+S, then edited again and closed through the unsaved-changes
// question. Every saved byte is checked on the host over a separate SSH login.
// Run by app.file_manager_tabs_under_xvfb; skipped without a display.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/page_fixture.h"
#include "app/qt_test_util.h"
#include "app/ssh_login.h"
#include "bridge/dialog_service.h"
#include "client/ssh_client.h"
#include "config/credential_store.h"
#include "editor/code_editor.h"
#include "editor/file_editor_session.h"
#include "editor/file_editor_view.h"
#include "file_manager/orthodox_file_manager_view.h"
#include "keys/keys.h"
#include "page/console_tab.h"
#include "page/file_manager_profile_dialog.h"
#include "page/tab_strip.h"
#include "page/terminal_page.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "widgets/host_key_dialog.h"
#include "widgets/labeled_field.h"
#include "widgets/unsaved_changes_dialog.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::allText;
using testing_util::runCoroutine;
using testing_util::waitUntil;
using testing_util::writeFile;

QString screenshotPath(const char* name) {
  QDir().mkpath(QStringLiteral(TERNOVA_SCREENSHOT_DIR));
  return QStringLiteral(TERNOVA_SCREENSHOT_DIR "/") + QString::fromUtf8(name);
}

/// The window with every dialog shown over it, where each one is on screen.
void saveScreen(QWidget* window, const char* name) {
  QPixmap picture = window->grab();
  QPainter painter(&picture);
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(widget);
    if (dialog == nullptr || !dialog->isVisible()) continue;
    painter.drawPixmap(window->mapFromGlobal(dialog->mapToGlobal(QPoint(0, 0))), dialog->grab());
  }
  painter.end();
  EXPECT_TRUE(picture.save(screenshotPath(name)));
}

class FileManagerTabsEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing_util::xServerMissing("app.file_manager_tabs_under_xvfb"))
      GTEST_SKIP() << *reason;
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
    key_.emplace(trel::Ed25519KeyPair::generate("ternova-e2e"));
    server_.emplace(testing_util::sshdLettingIn(*key_, "ternova-e2e"));

    // The host's files: one the user will edit.
    remoteDir_ = server_->account().home / ("fm-tabs-e2e-" + std::to_string(::getpid()));
    fs::remove_all(remoteDir_);
    writeFile(remoteDir_ / "settings.conf", "mode = old\n", fs::perms(0644));
    testing_util::giveToAccount(server_->account(), remoteDir_);
    writeFile(root() / "local" / "readme.txt", "here\n", fs::perms(0644));

    // The user's ~/.trel: the host under an alias, the key that logs in, no known host yet.
    const int port = server_->port();
    writeFile(trelDir() / "config",
              testing_util::hostSection("e2e-host", port, server_->account().user,
                                        "    StrictHostKeyChecking ask\n") +
                  testing_util::hostSection("e2e-broken", port, "nobody-" + std::to_string(::getpid()),
                                            "    StrictHostKeyChecking accept-new\n"));
    writeFile(trelDir() / "id_ed25519", key_->toOpenSSHPrivateKey());

    app_.setDialogService(std::make_unique<QtDialogService>());
    PageSettings settings = testing_util::pageSettingsIn(root());
    settings.credentialStore = std::make_shared<trel::InMemoryCredentialStore>();
    app_.setPageSettings(std::move(settings));
    page_.reset(static_cast<TernovaTerminalPage*>(app_.createRootView()));
    page_->setWindowTitle(QStringLiteral("Ternova"));
    page_->resize(1600, 1000);
    page_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page_.get()));
    activate(page_.get());
    ASSERT_TRUE(waitUntil([&] { return page_->hostAliases().size() == 2; }));
  }

  void TearDown() override {
    page_.reset();
    app_.finishBackgroundTasks();
    for (int round = 0; round < 10; ++round) QCoreApplication::sendPostedEvents();
    if (checker_) checker_->close();
    if (!remoteDir_.empty()) fs::remove_all(remoteDir_);
  }

  fs::path root() const { return dir_.path(); }
  fs::path trelDir() const { return root() / "trel"; }

  /// No window manager runs on the test's X server: a window takes the input
  /// focus itself, as a window manager would give it.
  static void activate(QWidget* window) {
    if (QApplication::activeWindow() == window) return;
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  }

  /// A key typed into whatever has the focus in `window`.
  static void key(QWidget* window, int keyCode, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    activate(window);
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    QTest::keyClick(focused, static_cast<Qt::Key>(keyCode), modifiers);
  }
  static void type(QWidget* window, const QString& text) {
    activate(window);
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    // Line breaks are the Return key.
    const QStringList lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
      if (i > 0) QTest::keyClick(focused, Qt::Key_Return);
      QTest::keyClicks(focused, lines[i]);
    }
  }

  template <typename D>
  D* shown() {
    return testing_util::settledWindow<D>();
  }

  /// The file as the host has it, read over a login of its own.
  std::string remoteBytes(const fs::path& path) {
    if (!checker_) checker_ = testing_util::loginWithPassword(app_.uiExecutor(), *server_);
    auto client = checker_;
    const std::string command = "cat '" + path.string() + "'";
    auto result =
        runCoroutine(app_.uiExecutor(), [client, command]() -> asio::awaitable<trel::SSHCommandResult> {
          co_return co_await client->execute(command);
        }());
    EXPECT_EQ(result.exitCode, 0);
    return trel::toText(result.output);
  }

  OrthodoxFileManagerView* managerView(const std::shared_ptr<ConsoleTab>& tab) const {
    for (auto* view : page_->findChildren<OrthodoxFileManagerView*>()) {
      if (view->objectName() == "fileManager_" + tab->id) return view;
    }
    return nullptr;
  }

  TabHeader* header(const std::shared_ptr<ConsoleTab>& tab) const {
    return qobject_cast<TabHeader*>(page_->tabStrip()->tabHeader(tab->id));
  }

  std::optional<trel::Ed25519KeyPair> key_;
  std::optional<trel::testing::SshdServer> server_;
  fs::path remoteDir_;
  trel::testing::TempDir dir_{"fm-tabs-e2e"};
  TernovaApp app_;
  std::unique_ptr<TernovaTerminalPage> page_;
  std::shared_ptr<trel::SSHClient> checker_;
};

TEST_F(FileManagerTabsEndToEnd, ANewUserMakesAProfileEditsARemoteFileAndClosesIt) {
  // "New Orthodox File Manager", filled in with the keyboard.
  page_->startNewFileManagerProfileDialog();
  auto* dialog = shown<FileManagerProfileDialog>();
  ASSERT_NE(dialog, nullptr);
  activate(dialog);
  ASSERT_TRUE(waitUntil([&] { return dialog->nameField()->lineEdit()->hasFocus(); }));
  type(dialog, QStringLiteral("site files"));
  key(dialog, Qt::Key_Tab);  // the left endpoint: this machine
  ASSERT_EQ(QApplication::focusWidget(), dialog->endpointBox(0));
  key(dialog, Qt::Key_Tab);
  type(dialog, QString::fromStdString((root() / "local").string()));
  key(dialog, Qt::Key_Tab);  // the right endpoint: the host
  ASSERT_EQ(QApplication::focusWidget(), dialog->endpointBox(1));
  key(dialog, Qt::Key_Down);
  EXPECT_EQ(dialog->endpoint(1), "e2e-host");
  EXPECT_FALSE(dialog->browseButton(1)->isVisible());
  EXPECT_TRUE(dialog->browseButton(0)->isVisible());
  key(dialog, Qt::Key_Tab);
  type(dialog, QString::fromStdString(remoteDir_.string()));
  QTest::mouseClick(dialog->saveAndLaunchButton(), Qt::LeftButton);

  // Opening: the host's key is new, and the user is asked about it.
  auto* question = shown<HostKeyDialog>();
  ASSERT_NE(question, nullptr);
  auto tab = page_->tabs().back();
  EXPECT_EQ(tab->title, "site files");
  EXPECT_EQ(tab->status, "Opening...");
  EXPECT_TRUE(allText(tab->terminal).contains("[Right] Connecting to "));
  saveScreen(page_.get(), "file_manager_tab_opening.png");
  QTest::mouseClick(question->trustButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return tab->status == "Ready"; }, 60s)) << allText(tab->terminal).toStdString();
  OrthodoxFileManagerView* view = managerView(tab);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(waitUntil([&] { return !view->leftPane().loading && !view->rightPane().loading; }));
  EXPECT_EQ(view->rightPane().path, remoteDir_.string());
  EXPECT_EQ(view->leftPane().path, (root() / "local").string());
  EXPECT_EQ(page_->fileManagerProfiles().size(), 1u);
  activate(page_.get());
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == view; }));
  saveScreen(page_.get(), "file_manager_tab_ready.png");

  // F4 on the remote file.
  key(page_.get(), Qt::Key_Tab);
  ASSERT_EQ(view->activeIndex(), 1);
  key(page_.get(), Qt::Key_Home);
  for (int i = 0; i < 5 && view->activePane().focusedEntry()->name != "settings.conf"; ++i)
    key(page_.get(), Qt::Key_Down);
  ASSERT_EQ(view->activePane().focusedEntry()->name, "settings.conf");
  key(page_.get(), Qt::Key_F4);
  ASSERT_TRUE(waitUntil([&] { return page_->tabs().back()->type == ConsoleTabType::fileEditor; }));
  auto editorTab = page_->tabs().back();
  EXPECT_EQ(editorTab->title, "settings.conf");
  EXPECT_EQ(editorTab->status, "Editing");
  EXPECT_EQ(page_->activeTab(), editorTab);

  // Type at the end and save with Ctrl+S.
  FileEditorView* editor = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (auto* candidate : page_->findChildren<FileEditorView*>()) {
      if (candidate->isVisible()) editor = candidate;
    }
    return editor != nullptr && editor->codeEditor() != nullptr;
  }));
  QTest::mouseClick(editor->codeEditor()->viewport(), Qt::LeftButton);
  key(page_.get(), Qt::Key_End, Qt::ControlModifier);
  type(page_.get(), QStringLiteral("user = web\n"));
  ASSERT_TRUE(waitUntil([&] { return editorTab->isDirtyFile(); }));
  key(page_.get(), Qt::Key_S, Qt::ControlModifier);
  ASSERT_TRUE(waitUntil([&] { return !editorTab->isDirtyFile(); }, 60s)) << "Ctrl+S did not save";
  EXPECT_EQ(remoteBytes(remoteDir_ / "settings.conf"), "mode = old\nuser = web\n");

  // Edit again and close the tab: Cancel keeps it, Save writes and closes.
  type(page_.get(), QStringLiteral("port = 8080\n"));
  ASSERT_TRUE(waitUntil([&] { return editorTab->isDirtyFile() && editorTab->status == "Modified"; }));
  ASSERT_TRUE(waitUntil([&] {
    return header(editorTab) != nullptr &&
           header(editorTab)->titleText().startsWith(QString::fromUtf8("\u25cf "));
  }));
  saveScreen(page_.get(), "editor_tab_dirty.png");
  QTest::mouseClick(header(editorTab)->closeButton(), Qt::LeftButton);
  auto* unsaved = shown<UnsavedChangesDialog>();
  ASSERT_NE(unsaved, nullptr);
  EXPECT_EQ(unsaved->windowTitle(), "Save changes to settings.conf?");
  saveScreen(page_.get(), "editor_tab_close_question.png");
  QTest::mouseClick(unsaved->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !unsaved->isVisible(); }));
  testing_util::pump(100ms);
  EXPECT_NE(std::find(page_->tabs().begin(), page_->tabs().end(), editorTab), page_->tabs().end());
  EXPECT_EQ(remoteBytes(remoteDir_ / "settings.conf"), "mode = old\nuser = web\n");

  QTest::mouseClick(header(editorTab)->closeButton(), Qt::LeftButton);
  unsaved = shown<UnsavedChangesDialog>();
  ASSERT_NE(unsaved, nullptr);
  QTest::mouseClick(unsaved->findChild<QPushButton*>("saveButton"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil(
      [&] { return std::find(page_->tabs().begin(), page_->tabs().end(), editorTab) == page_->tabs().end(); },
      60s));
  EXPECT_EQ(remoteBytes(remoteDir_ / "settings.conf"), "mode = old\nuser = web\nport = 8080\n");
}

TEST_F(FileManagerTabsEndToEnd, AHostThatRefusesTheLoginLeavesAFailedTab) {
  page_->startOpenFileManager(
      FileManagerProfile{"broken", FileManagerPaneConfig{FileManagerPaneType::kLocal, "", ""},
                         FileManagerPaneConfig{FileManagerPaneType::kSsh, "e2e-broken", ""}});
  ASSERT_TRUE(waitUntil([&] { return page_->tabs().size() == 2; }));
  auto tab = page_->tabs().back();
  ASSERT_TRUE(waitUntil([&] { return tab->status == "Failed"; }, 60s));
  // The terminal shows what it was given once its emulator has read it.
  EXPECT_TRUE(waitUntil([&] {
    return allText(tab->terminal).contains("[Error] Bad state: Authentication failed for \"e2e-broken\"");
  }));
  testing_util::pump(200ms);
  saveScreen(page_.get(), "file_manager_tab_failed.png");
}

}  // namespace
}  // namespace ternova
