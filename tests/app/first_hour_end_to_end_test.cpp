// A new user's first hour with the program's window on a real X server, every
// step through the real widgets: a local terminal made in its dialog (HOME set
// in its shell), an SSH profile typed into the form with "ask" and saved,
// connected from its sidebar row with the host-key question answered, the file
// manager on two panes (this machine and the host), and a 2 MiB C++ file opened
// from it and typed into while it is being highlighted. Every dialog it meets is
// checked for legible text on the dark theme, and pictures of each dialog and
// of the window at each step go to first_hour/ among the screenshots.
// Run by app.first_hour_under_xvfb; skipped without a display or an sshd.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/page_fixture.h"
#include "app/qt_test_util.h"
#include "app/sidebar_test_util.h"
#include "bridge/dialog_service.h"
#include "config/credential_store.h"
#include "editor/code_editor.h"
#include "editor/file_editor_view.h"
#include "file_manager/orthodox_file_manager_view.h"
#include "main_host_window.h"
#include "page/connection_form.h"
#include "page/console_tab.h"
#include "page/file_manager_profile_dialog.h"
#include "page/local_profile_dialog.h"
#include "page/profile_sidebar.h"
#include "page/tab_strip.h"
#include "page/terminal_page.h"
#include "support/sshd_fixture.h"
#include "terminal/mux_manager.h"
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

/// Generous: a busy machine under the sanitizers is slow, and nothing here waits longer than it must.
constexpr auto kDeadline = 90s;

/// The size of the C++ file: just under 2 MiB of characters.
constexpr std::size_t kBigFileCharacters = 2 * 1024 * 1024 - 64;

/// WCAG's contrast ratio of two colours (1 to 21).
double contrast(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  double la = luminance(a);
  double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

/// The text a button shows: "&&" is one ampersand, a single one marks the shortcut and is not drawn.
QString shownText(QString text) {
  text.replace(QLatin1String("&&"), QStringLiteral("\x01"));
  text.remove(QLatin1Char('&'));
  return text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
}

/// A C++ source of just under 2 MiB: includes, a class and many functions.
std::string bigCppSource() {
  std::string text =
      "#include <cstdio>\n#include <string>\n\n// Generated for the first-hour test.\nnamespace demo {\n\n";
  for (int n = 0; text.size() + 200 < kBigFileCharacters; ++n) {
    text += "int function_" + std::to_string(n) + "(int value) {\n  const char* name = \"function " +
            std::to_string(n) + "\";\n  return value * " + std::to_string(n % 97) +
            " + static_cast<int>(name[0]);\n}\n\n";
  }
  text += "}  // namespace demo\n";
  while (text.size() < kBigFileCharacters) text += "//\n";
  text.resize(kBigFileCharacters - 1);
  text += '\n';
  return text;
}

class FirstHourEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing_util::xServerMissing("app.first_hour_under_xvfb")) GTEST_SKIP() << *reason;
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
    server_.emplace();

    // A new user: an empty home of their own, which the local shell inherits.
    fs::create_directories(home() / "project");
    if (const char* before = std::getenv("HOME")) savedHome_ = before;
    ::setenv("HOME", home().c_str(), 1);
    std::ofstream(home() / "project" / "big.cpp", std::ios::binary) << bigCppSource();
    std::ofstream(home() / "project" / "notes.txt") << "first hour\n";

    app_.setDialogService(std::make_unique<QtDialogService>());
    PageSettings settings = testing_util::pageSettingsIn(root(), std::string(TERNOVA_TEST_VARE));
    settings.credentialStore = std::make_shared<trel::InMemoryCredentialStore>();
    app_.setPageSettings(std::move(settings));

    QApplication::setQuitOnLastWindowClosed(false);
    window_ = std::make_unique<host::MainHostWindow>();
    window_->setGeometry(0, 0, 1500, 950);
    window_->attachApp(app_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    activate(window_.get());
    page_ = app_.page();
    ASSERT_NE(page_, nullptr);
    form_ = page_->findChild<ConnectionForm*>();
    sidebar_ = page_->findChild<ProfileSidebar*>();
    ASSERT_NE(form_, nullptr);
    ASSERT_NE(sidebar_, nullptr);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(root() / "trel" / "config"); }, kDeadline));
    QDir().mkpath(pictureDir());
  }

  void TearDown() override {
    if (page_ != nullptr) {
      for (const auto& tab : page_->tabs()) {
        if (tab->isConnected() && tab->type == ConsoleTabType::session) page_->disconnectTab(*tab);
      }
      if (trel::MuxManager* manager = page_->muxManager()) {
        for (const trel::MuxSessionInfo& session : manager->listSessionsSync())
          runCoroutine(app_.uiExecutor(), manager->kill(session.name), 30s);
      }
    }
    page_ = nullptr;
    window_.reset();
    app_.finishBackgroundTasks();
    for (int round = 0; round < 10; ++round) QCoreApplication::sendPostedEvents();
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
    QApplication::setQuitOnLastWindowClosed(true);
  }

  fs::path root() const { return dir_.path().toStdString(); }
  fs::path home() const { return root() / "home"; }
  static QString pictureDir() { return QStringLiteral(TERNOVA_SCREENSHOT_DIR "/first_hour"); }

  /// No window manager runs on the test's X server: a window takes the input
  /// focus itself, as a window manager would give it.
  static void activate(QWidget* window) {
    if (QApplication::activeWindow() == window) return;
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  }

  /// The top-level widget of type D, once it is settled on screen.
  template <typename D>
  static D* shown() {
    return testing_util::settledWindow<D>(kDeadline);
  }

  /// The window with every dialog and menu shown over it, and each dialog on its own.
  void picture(const char* name) {
    window_->repaint();
    QPixmap screen = window_->grab();
    QPainter painter(&screen);
    int dialogs = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget == window_.get() || !widget->isVisible()) continue;
      if (qobject_cast<QDialog*>(widget) == nullptr && qobject_cast<QMenu*>(widget) == nullptr) continue;
      QPixmap own = widget->grab();
      painter.drawPixmap(window_->mapFromGlobal(widget->mapToGlobal(QPoint(0, 0))), own);
      EXPECT_TRUE(own.save(pictureDir() + QStringLiteral("/%1_dialog%2.png").arg(name).arg(++dialogs)));
    }
    painter.end();
    EXPECT_TRUE(screen.save(pictureDir() + QStringLiteral("/%1.png").arg(name))) << name;
  }

  /// Every label and button of `dialog` legible on a dark background: a dark
  /// window, text with a contrast of at least 3:1 against what it is drawn on,
  /// and button texts that show their ampersands.
  static void expectLegibleOnDark(QWidget* dialog, const char* what) {
    const QColor window = dialog->palette().color(QPalette::Window);
    EXPECT_LT(window.lightness(), 100)
        << what << ": the dialog is light (" << window.name().toStdString() << ")";
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
      if (!label->isVisible() || label->text().trimmed().isEmpty()) continue;
      QColor text = label->palette().color(label->foregroundRole());
      QColor back = label->autoFillBackground() ? label->palette().color(label->backgroundRole()) : window;
      EXPECT_GE(contrast(text, back), 3.0)
          << what << ": label \"" << label->text().toStdString() << "\" is " << text.name().toStdString()
          << " on " << back.name().toStdString();
    }
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
      if (!button->isVisible() || button->text().isEmpty()) continue;
      QString raw = button->text();
      raw.replace(QLatin1String("&&"), QString());
      EXPECT_FALSE(raw.contains(QLatin1String("& ")) || raw.endsWith(QLatin1Char('&')))
          << what << ": button \"" << button->text().toStdString() << "\" shows as \""
          << shownText(button->text()).toStdString() << "\"";
      QColor text = button->palette().color(QPalette::ButtonText);
      QColor back = button->palette().color(QPalette::Button);
      EXPECT_GE(contrast(text, back), 3.0)
          << what << ": button \"" << shownText(button->text()).toStdString() << "\" is "
          << text.name().toStdString() << " on " << back.name().toStdString();
    }
  }

  /// Opens "+" and picks `entry` with the mouse; the menu's picture is `name`.
  void chooseNewProfile(const QString& entry, const char* name) {
    bool chosen = false;
    // The menu runs its own event loop from the button's press: it is answered from within it.
    std::function<void()> answer = [&] {
      QMenu* menu = sidebar_->newProfileMenu();
      if (!menu->isVisible()) {
        QTimer::singleShot(10, answer);
        return;
      }
      picture(name);
      expectLegibleOnDark(menu, name);
      for (QAction* action : menu->actions()) {
        if (action->text() == entry) {
          QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
          chosen = true;
        }
      }
      if (!chosen) menu->close();
    };
    QTimer::singleShot(0, answer);
    QTest::mouseClick(sidebar_->newProfileButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return chosen && !sidebar_->newProfileMenu()->isVisible(); }, kDeadline))
        << "no entry \"" << entry.toStdString() << "\" in the + menu";
  }

  /// Clicks into a field and types `text` over what it holds.
  static void type(LabeledField* field, const QString& text) {
    QLineEdit* edit = field->lineEdit();
    QTest::mouseClick(edit, Qt::LeftButton);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
    EXPECT_EQ(edit->text(), text);
  }

  /// Types a command into a terminal and presses Return.
  static void typeCommand(TerminalView* terminal, const QString& command) {
    QWidget* input = terminal->inputWidget();
    input->setFocus();
    QTest::keyClicks(input, command);
    QTest::keyClick(input, Qt::Key_Return);
  }

  /// Waits (a little, without failing) for the terminal's display to show what
  /// its emulator holds: it redraws on a short timer of its own, which a picture
  /// taken right away would miss. (Reading all a terminal holds selects it, so
  /// waits read the screen and only failure messages read everything.)
  static void waitForPaint(TerminalView* terminal) {
    const QImage before = terminal->grab().toImage();
    waitUntil([&] { return terminal->grab().toImage() != before; }, 5s);
  }

  std::string console() const { return allText(page_->debugTerminal()).toStdString(); }

  OrthodoxFileManagerView* managerView(const std::shared_ptr<ConsoleTab>& tab) const {
    for (auto* view : page_->findChildren<OrthodoxFileManagerView*>()) {
      if (view->objectName() == "fileManager_" + tab->id) return view;
    }
    return nullptr;
  }

  std::optional<trel::testing::SshdServer> server_;
  std::optional<std::string> savedHome_;
  QTemporaryDir dir_;
  TernovaApp app_;
  std::unique_ptr<host::MainHostWindow> window_;
  TernovaTerminalPage* page_ = nullptr;
  ConnectionForm* form_ = nullptr;
  ProfileSidebar* sidebar_ = nullptr;
};

TEST_F(FirstHourEndToEnd, LocalTerminalSshProfileFileManagerAndABigSourceFile) {
  picture("01_start");

  // 1. A local terminal from "+": its dialog, then Save & Launch; the shell has HOME.
  chooseNewProfile(QStringLiteral("New Local Terminal"), "02_plus_menu");
  auto* local = shown<LocalProfileDialog>();
  ASSERT_NE(local, nullptr);
  activate(local);
  type(local->nameField(), QStringLiteral("first shell"));
  type(local->shellField(), QStringLiteral("/bin/sh"));
  picture("03_new_local_terminal");
  expectLegibleOnDark(local, "New Local Terminal");
  EXPECT_EQ(shownText(local->saveAndLaunchButton()->text()), "Save & Launch");
  const std::size_t tabsBefore = page_->tabs().size();
  QTest::mouseClick(local->saveAndLaunchButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return page_->tabs().size() > tabsBefore; }, kDeadline)) << console();
  const std::shared_ptr<ConsoleTab> localTab = page_->tabs().back();
  ASSERT_EQ(localTab->type, ConsoleTabType::local);
  ASSERT_TRUE(waitUntil([&] { return localTab->status == "Running"; }, kDeadline))
      << localTab->status.toStdString() << "\n"
      << console();
  typeCommand(localTab->terminal, QStringLiteral("echo \"home=[$HOME]\""));
  const QString homeLine = QStringLiteral("home=[%1]").arg(QString::fromStdString(home().string()));
  EXPECT_TRUE(waitUntil([&] { return localTab->terminal->screenText().contains(homeLine); }, kDeadline))
      << allText(localTab->terminal).toStdString();
  waitForPaint(localTab->terminal);
  EXPECT_EQ(page_->localProfiles().size(), 1u);
  picture("04_local_terminal");

  // 2. An SSH profile typed into the form with "ask", its password kept, saved.
  chooseNewProfile(QStringLiteral("New SSH Profile"), "05_plus_menu");
  const auto& account = server_->account();
  const QString alias = QStringLiteral("first-host");
  type(form_->aliasField(), alias);
  type(form_->hostField(), QStringLiteral("127.0.0.1"));
  type(form_->portField(), QString::number(server_->port()));
  type(form_->userField(), QString::fromStdString(account.user));
  type(form_->passwordField(), QString::fromStdString(account.password));
  if (!form_->savePasswordBox()->isChecked()) QTest::mouseClick(form_->savePasswordBox(), Qt::LeftButton);
  if (!form_->advancedToggle()->isChecked()) QTest::mouseClick(form_->advancedToggle(), Qt::LeftButton);
  QComboBox* policy = form_->policyBox();
  const int ask = policy->findText(QStringLiteral("ask (Prompt on new)"));
  ASSERT_GE(ask, 0);
  policy->setFocus();
  while (policy->currentIndex() != ask) {
    const int before = policy->currentIndex();
    QTest::keyClick(policy, before < ask ? Qt::Key_Down : Qt::Key_Up);
    ASSERT_NE(policy->currentIndex(), before);
  }
  picture("06_connection_form_filled");
  ASSERT_TRUE(form_->saveButton()->isEnabled());
  QTest::mouseClick(form_->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return sidebar_->sshRow(alias).isValid(); }, kDeadline)) << console();
  picture("07_connection_form_saved");
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QDialog*>(widget); box != nullptr && box->isVisible())
      expectLegibleOnDark(box, "after saving the profile");
  }
  {
    std::ifstream in(root() / "trel" / "config");
    const std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto section = config.find("Host first-host\n");
    ASSERT_NE(section, std::string::npos) << config;
    EXPECT_NE(config.find("StrictHostKeyChecking ask", section), std::string::npos) << config;
  }

  // 3. Connected from the sidebar row: the unknown host key is asked about and trusted.
  const std::size_t tabsBeforeSsh = page_->tabs().size();
  ASSERT_TRUE(
      testing_util::clickRowButton(*sidebar_, sidebar_->sshRow(alias), QStringLiteral("connectButton")));
  auto* question = shown<HostKeyDialog>();
  ASSERT_NE(question, nullptr) << "no host-key question under \"ask\"\n" << console();
  picture("08_host_key_question");
  expectLegibleOnDark(question, "host-key question");
  QTest::mouseClick(question->trustButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil(
      [&] { return page_->tabs().size() > tabsBeforeSsh && page_->tabs().back()->isConnected(); }, kDeadline))
      << console() << server_->log();
  const std::shared_ptr<ConsoleTab> sshTab = page_->tabs().back();
  EXPECT_TRUE(sshTab->title.startsWith(alias)) << sshTab->title.toStdString();
  typeCommand(sshTab->terminal, QStringLiteral("echo first-hour-$((6*7))"));
  ASSERT_TRUE(waitUntil([&] { return sshTab->terminal->screenText().contains("first-hour-42"); }, kDeadline))
      << allText(sshTab->terminal).toStdString();
  waitForPaint(sshTab->terminal);
  {
    std::ifstream in(root() / "trel" / "known_hosts");
    const std::string known((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(known.empty()) << "the trusted key was not kept";
  }
  picture("09_ssh_session");

  // 4. The file manager on two panes: this machine's project on the left, the host on the right.
  chooseNewProfile(QStringLiteral("New File Manager"), "10_plus_menu");
  auto* manager = shown<FileManagerProfileDialog>();
  ASSERT_NE(manager, nullptr);
  activate(manager);
  type(manager->nameField(), QStringLiteral("project files"));
  type(manager->pathField(0), QString::fromStdString((home() / "project").string()));
  QComboBox* right = manager->endpointBox(1);
  const int host = right->findData(alias);
  ASSERT_GE(host, 0);
  right->setFocus();
  while (right->currentIndex() != host) {
    const int before = right->currentIndex();
    QTest::keyClick(right, before < host ? Qt::Key_Down : Qt::Key_Up);
    ASSERT_NE(right->currentIndex(), before);
  }
  type(manager->pathField(1), QString::fromStdString(account.home.string()));
  picture("11_new_file_manager");
  expectLegibleOnDark(manager, "New Orthodox File Manager");
  EXPECT_EQ(shownText(manager->saveAndLaunchButton()->text()), "Save & Launch");
  QTest::mouseClick(manager->saveAndLaunchButton(), Qt::LeftButton);
  ASSERT_TRUE(
      waitUntil([&] { return page_->tabs().back()->type == ConsoleTabType::fileManager; }, kDeadline));
  const std::shared_ptr<ConsoleTab> fmTab = page_->tabs().back();
  ASSERT_TRUE(waitUntil([&] { return fmTab->status == "Ready"; }, kDeadline))
      << allText(fmTab->terminal).toStdString();
  OrthodoxFileManagerView* view = managerView(fmTab);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(waitUntil([&] { return !view->leftPane().loading && !view->rightPane().loading; }, kDeadline));
  EXPECT_EQ(view->leftPane().path, (home() / "project").string());
  EXPECT_EQ(view->rightPane().path, account.home.string());
  activate(window_.get());
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == view; }, kDeadline));
  picture("12_file_manager");

  // 5. F4 on the 2 MiB C++ file, typed into at once while it is being highlighted.
  ASSERT_EQ(view->activeIndex(), 0);
  QTest::keyClick(view, Qt::Key_Home);
  for (int i = 0; i < 5 && view->activePane().focusedEntry()->name != "big.cpp"; ++i)
    QTest::keyClick(view, Qt::Key_Down);
  ASSERT_EQ(view->activePane().focusedEntry()->name, "big.cpp");
  QTest::keyClick(view, Qt::Key_F4);
  ASSERT_TRUE(waitUntil([&] { return page_->tabs().back()->type == ConsoleTabType::fileEditor; }, kDeadline))
      << console();
  const std::shared_ptr<ConsoleTab> editorTab = page_->tabs().back();
  EXPECT_EQ(editorTab->title, "big.cpp");
  FileEditorView* editor = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (auto* candidate : page_->findChildren<FileEditorView*>()) {
          if (candidate->isVisible() && candidate->codeEditor() != nullptr) editor = candidate;
        }
        return editor != nullptr;
      },
      kDeadline));
  CodeEditor* code = editor->codeEditor();
  // Typed at once, perhaps while the text still goes into the editor a slice per
  // turn: the keys wait for it and go in where they were typed.
  QTest::mouseClick(code->viewport(), Qt::LeftButton);
  QTest::keyClick(code, Qt::Key_Home, Qt::ControlModifier);
  const QString typed = QStringLiteral("// typed at once");
  QTest::keyClicks(code, typed);
  QTest::keyClick(code, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return code->document()->firstBlock().text() == typed; }, kDeadline))
      << code->document()->firstBlock().text().toStdString();
  ASSERT_TRUE(waitUntil([&] { return editorTab->isDirtyFile(); }, kDeadline));
  EXPECT_TRUE(waitUntil([&] { return editorTab->status == "Modified"; }, kDeadline))
      << editorTab->status.toStdString();
  picture("13_editor_typed");
  // The visible lines get colours (the include line among them), though the file is large:
  // it is just under the highlighter's limit of 2,097,152 characters.
  auto includeColoured = [&] {
    QTextBlock include = code->document()->findBlockByNumber(1);
    return include.text().startsWith("#include") && include.layout() != nullptr &&
           !include.layout()->formats().isEmpty();
  };
  EXPECT_TRUE(waitUntil(includeColoured, kDeadline))
      << "the visible lines of the C++ file were never highlighted";
  QTest::keyClicks(code, QStringLiteral("int answer = 42;"));
  QTest::keyClick(code, Qt::Key_Return);
  EXPECT_EQ(code->document()->findBlockByNumber(1).text(), "int answer = 42;");
  EXPECT_EQ(code->document()->findBlockByNumber(2).text(), "#include <cstdio>");
  picture("14_editor_highlighted");

  // 6. Closing the edited file asks first; Don't Save leaves the file as it was.
  auto* header = qobject_cast<TabHeader*>(page_->tabStrip()->tabHeader(editorTab->id));
  ASSERT_NE(header, nullptr);
  QTest::mouseClick(header->closeButton(), Qt::LeftButton);
  auto* unsaved = shown<UnsavedChangesDialog>();
  ASSERT_NE(unsaved, nullptr);
  picture("15_unsaved_changes");
  expectLegibleOnDark(unsaved, "unsaved changes");
  QTest::mouseClick(unsaved->findChild<QPushButton*>("dontSaveButton"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil(
      [&] { return std::find(page_->tabs().begin(), page_->tabs().end(), editorTab) == page_->tabs().end(); },
      kDeadline));
  EXPECT_EQ(fs::file_size(home() / "project" / "big.cpp"), kBigFileCharacters);
  picture("16_end");
}

}  // namespace
}  // namespace ternova
