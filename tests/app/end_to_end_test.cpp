// The app as a new user meets it, under a real X server: the host window with
// the app in a temporary home, a real sshd, and nothing but mouse clicks and
// key presses. Fill the form, save the host, pick it from the saved hosts,
// connect, trust the unknown host key in the real dialog, run a command,
// resize the window, and leave the shell. And a host whose password waits in
// the desktop's keyring, stored there by another program, logs in without it
// being typed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "bridge/dialog_service.h"
#include "config/credential_store.h"
#include "main_host_window.h"
#include "page/connection_form.h"
#include "page/console_tab.h"
#include "page/saved_hosts_list.h"
#include "page/terminal_page.h"
#include "qt_test_util.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "widgets/host_key_dialog.h"
#include "widgets/labeled_field.h"

namespace ternova::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::waitUntil;

/// Generous: a busy machine under the sanitizers is slow, and nothing here waits longer than it must.
constexpr auto kDeadline = 60s;

/// Whether the terminal shows a row that is exactly `line`.
bool showsLine(TerminalView* terminal, const QString& line) {
  return terminal != nullptr && terminal->screenText().split(QLatin1Char('\n')).contains(line);
}

std::string screenOf(TerminalView* terminal) {
  return terminal != nullptr ? terminal->screenText().toStdString() : std::string("(no terminal)");
}

/// Waits (a little, without failing) for the terminal's display to show new
/// text: the emulator has it at once, the display redraws on a short timer of
/// its own, which a screenshot taken right away would miss.
void waitForTerminalPaint(TerminalView* terminal, const QImage& before) {
  waitUntil([&] { return terminal->grab().toImage() != before; }, std::chrono::seconds(5));
}

/// The host-key question, once it is on screen.
HostKeyDialog* openHostKeyDialog() {
  for (QWidget* widget : QApplication::allWidgets()) {
    auto* dialog = qobject_cast<HostKeyDialog*>(widget);
    if (dialog != nullptr && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
    server_.emplace();
    // The real dialogs, answered with the mouse.
    app_.setDialogService(std::make_unique<QtDialogService>());
    fs::create_directories(root() / "trel");
    PageSettings settings;
    settings.trelDirectory = root() / "trel";
    settings.ternovaDirectory = (root() / "ternova").string();
    settings.executableDir = root() / "exe";
    settings.ternovaVare = std::string("/nonexistent/trel-vare");
    // The desktop's keyring where a test asks for it, else passwords stay in memory.
    settings.credentialStore = useKeyring_ ? PageSettings::fromEnvironment().credentialStore
                                           : std::make_shared<trel::InMemoryCredentialStore>();
    prepareHome();
    app_.setPageSettings(std::move(settings));

    // The test ends the window itself; the application goes on to the next test.
    QApplication::setQuitOnLastWindowClosed(false);
    window_ = std::make_unique<MainHostWindow>();
    window_->setGeometry(40, 40, 1280, 820);
    window_->attachApp(app_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    page_ = app_.page();
    ASSERT_NE(page_, nullptr);
    form_ = page_->findChild<ConnectionForm*>();
    hosts_ = page_->findChild<SavedHostsList*>();
    ASSERT_NE(form_, nullptr);
    ASSERT_NE(hosts_, nullptr);
    // The loader writes the sample config at start; saving edits it afterwards.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(root() / "trel" / "config"); }, kDeadline));
    QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  }

  void TearDown() override {
    if (page_ != nullptr) {
      for (const auto& tab : page_->tabs()) {
        if (tab->isConnected()) page_->disconnectTab(*tab);
      }
    }
    page_ = nullptr;
    window_.reset();
    app_.finishBackgroundTasks();
    for (int round = 0; round < 10; ++round) QCoreApplication::sendPostedEvents();
  }

  fs::path root() const { return dir_.path().toStdString(); }

  /// Runs before the app starts, with the directories in place.
  virtual void prepareHome() {}

  /// Clicks into a field and types `text` over what it holds.
  static void type(LabeledField* field, const QString& text) {
    QLineEdit* edit = field->lineEdit();
    QTest::mouseClick(edit, Qt::LeftButton);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
    EXPECT_EQ(edit->text(), text);
  }

  /// Opens the advanced part and picks `policy` in its drop-down with the arrow keys.
  void choosePolicy(const QString& policy) {
    if (!form_->advancedToggle()->isChecked()) QTest::mouseClick(form_->advancedToggle(), Qt::LeftButton);
    ASSERT_TRUE(form_->advancedToggle()->isChecked());
    QComboBox* box = form_->policyBox();
    const int wanted = box->findText(policy);
    ASSERT_GE(wanted, 0) << policy.toStdString();
    box->setFocus();
    while (box->currentIndex() != wanted) {
      const int before = box->currentIndex();
      QTest::keyClick(box, before < wanted ? Qt::Key_Down : Qt::Key_Up);
      ASSERT_NE(box->currentIndex(), before);
    }
  }

  /// Clicks the saved host `alias` in the list of saved hosts.
  void selectSavedHost(const QString& alias) {
    QListWidget* list = hosts_->list();
    const auto items = list->findItems(alias, Qt::MatchExactly);
    ASSERT_EQ(items.size(), 1) << alias.toStdString();
    list->scrollToItem(items.front());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(items.front()).center());
    ASSERT_TRUE(waitUntil([&] { return page_->editingAlias() == alias.toStdString(); }, kDeadline));
  }

  void screenshot(const char* name) {
    EXPECT_TRUE(window_->grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/") + QLatin1String(name)));
  }

  bool useKeyring_ = false;
  QTemporaryDir dir_;
  std::optional<trel::testing::SshdServer> server_;
  TernovaApp app_;
  std::unique_ptr<MainHostWindow> window_;
  TernovaTerminalPage* page_ = nullptr;
  ConnectionForm* form_ = nullptr;
  SavedHostsList* hosts_ = nullptr;
};

TEST_F(EndToEndTest, SaveSelectConnectTrustTypeResizeAndExit) {
  const auto& account = server_->account();
  const QString alias = QStringLiteral("e2e-host");

  // A new host, typed in and saved with its password.
  type(form_->aliasField(), alias);
  type(form_->hostField(), QStringLiteral("127.0.0.1"));
  type(form_->portField(), QString::number(server_->port()));
  type(form_->userField(), QString::fromStdString(account.user));
  type(form_->passwordField(), QString::fromStdString(account.password));
  if (!form_->savePasswordBox()->isChecked()) QTest::mouseClick(form_->savePasswordBox(), Qt::LeftButton);
  ASSERT_TRUE(form_->savePasswordBox()->isChecked());
  choosePolicy(QStringLiteral("ask (Prompt on new)"));
  ASSERT_TRUE(form_->saveButton()->isEnabled());
  QTest::mouseClick(form_->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(
      waitUntil([&] { return !hosts_->list()->findItems(alias, Qt::MatchExactly).isEmpty(); }, kDeadline))
      << page_->debugTerminal()->screenText().toStdString();

  // Picked from the saved hosts and connected; the unknown key is trusted in the dialog.
  selectSavedHost(alias);
  const std::size_t tabsBefore = page_->tabs().size();
  ASSERT_TRUE(form_->connectButton()->isEnabled());
  QTest::mouseClick(form_->connectButton(), Qt::LeftButton);
  HostKeyDialog* question = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (question = openHostKeyDialog()) != nullptr; }, kDeadline))
      << page_->debugTerminal()->screenText().toStdString();
  EXPECT_TRUE(question->grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/e2e_host_key_dialog.png")));
  QTest::mouseClick(question->trustButton(), Qt::LeftButton);

  ASSERT_TRUE(waitUntil(
      [&] { return page_->tabs().size() > tabsBefore && page_->tabs().back()->isConnected(); }, kDeadline))
      << page_->debugTerminal()->screenText().toStdString() << server_->log();
  const std::shared_ptr<ConsoleTab> tab = page_->tabs().back();
  TerminalView* terminal = tab->terminal;
  ASSERT_NE(terminal, nullptr);

  // A command typed into the session's terminal.
  QWidget* input = terminal->inputWidget();
  input->setFocus();
  QTest::keyClicks(input, QStringLiteral("echo hi"));
  QTest::keyClick(input, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return showsLine(terminal, QStringLiteral("hi")); }, kDeadline))
      << screenOf(terminal);
  screenshot("e2e_live_tab.png");

  // A smaller window gives the shell a smaller terminal.
  const int columns = terminal->columns();
  const int rows = terminal->rows();
  window_->resize(960, 640);
  ASSERT_TRUE(
      waitUntil([&] { return terminal->columns() != columns && terminal->rows() != rows; }, kDeadline))
      << terminal->columns() << "x" << terminal->rows();
  const QString size = QStringLiteral("%1 %2").arg(terminal->rows()).arg(terminal->columns());
  QTest::keyClicks(input, QStringLiteral("stty size"));
  QTest::keyClick(input, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return showsLine(terminal, size); }, kDeadline))
      << "expected " << size.toStdString() << "\n"
      << screenOf(terminal);

  // Leaving the shell ends the session.
  QTest::keyClicks(input, QStringLiteral("exit"));
  QTest::keyClick(input, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return tab->status == QStringLiteral("Disconnected"); }, kDeadline))
      << screenOf(terminal);
  EXPECT_FALSE(tab->isConnected());
  ASSERT_TRUE(waitUntil(
      [&] { return terminal->screenText().contains("[Session channel closed by remote host]"); }, kDeadline))
      << screenOf(terminal);
  waitForTerminalPaint(terminal, terminal->grab().toImage());
  window_->repaint();
  screenshot("e2e_closed_tab.png");
}

/// With gnome-keyring on a private session bus (tests/support/private_session.sh),
/// which the test run starts for this test alone.
class EndToEndKeyringTest : public EndToEndTest {
 protected:
  static constexpr char kAlias[] = "keyring-host";

  void SetUp() override {
    if (std::getenv("TERNOVA_E2E_KEYRING") == nullptr)
      GTEST_SKIP() << "runs under tests/support/private_session.sh only";
    useKeyring_ = true;
    EndToEndTest::SetUp();
  }

  /// The host in the config file, and its password stored by secret-tool
  /// under the attributes the app looks up.
  void prepareHome() override {
    std::ofstream config(root() / "trel" / "config");
    config << "Host " << kAlias << "\n"
           << "  HostName 127.0.0.1\n"
           << "  Port " << server_->port() << "\n"
           << "  User " << server_->account().user << "\n"
           << "  StrictHostKeyChecking no\n";
    config.close();
    const auto stored = trel::testing::runProcess(
        {"secret-tool", "store", "--label=stored by secret-tool", "application", "ternova", "alias", kAlias},
        server_->account().password);
    ASSERT_EQ(stored.exitCode, 0) << stored.errors;
  }
};

TEST_F(EndToEndKeyringTest, StoredPasswordLogsInWithoutTypingIt) {
  const QString alias = QString::fromLatin1(kAlias);
  ASSERT_TRUE(
      waitUntil([&] { return !hosts_->list()->findItems(alias, Qt::MatchExactly).isEmpty(); }, kDeadline))
      << page_->debugTerminal()->screenText().toStdString();
  selectSavedHost(alias);

  // The form knows there is a saved password and never holds it.
  ASSERT_TRUE(waitUntil([&] { return form_->savedPasswordApplies(); }, kDeadline));
  EXPECT_TRUE(form_->passwordField()->lineEdit()->text().isEmpty());
  EXPECT_EQ(form_->passwordField()->lineEdit()->placeholderText(),
            QString::fromLatin1(ConnectionForm::kSavedPasswordHint));

  const std::size_t tabsBefore = page_->tabs().size();
  QTest::mouseClick(form_->connectButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil(
      [&] { return page_->tabs().size() > tabsBefore && page_->tabs().back()->isConnected(); }, kDeadline))
      << page_->debugTerminal()->screenText().toStdString() << server_->log();
  TerminalView* terminal = page_->tabs().back()->terminal;
  ASSERT_NE(terminal, nullptr);
  QWidget* input = terminal->inputWidget();
  input->setFocus();
  QTest::keyClicks(input, QStringLiteral("echo from-keyring"));
  QTest::keyClick(input, Qt::Key_Return);
  EXPECT_TRUE(waitUntil([&] { return showsLine(terminal, QStringLiteral("from-keyring")); }, kDeadline))
      << screenOf(terminal);
}

}  // namespace
}  // namespace ternova::host
