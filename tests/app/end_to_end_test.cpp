// The app as a new user meets it, under a real X server: the host window with
// the app in a temporary home, a real sshd, and nothing but mouse clicks and
// key presses. Fill the form, save the host, pick it from the saved hosts,
// connect, trust the unknown host key in the real dialog, run a command,
// resize the window, and leave the shell. And a host whose password waits in
// the desktop's keyring, stored there by another program, logs in without it
// being typed. A persistent remote session outlives a cut connection and is
// picked again, with its output and its shell, after reconnecting; a local
// one outlives the program that opened it, run as a process of its own, and
// is picked again by the program's next run.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <array>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bridge/dialog_service.h"
#include "config/credential_store.h"
#include "main_host_window.h"
#include "page/connection_form.h"
#include "page/console_tab.h"
#include "page/directory_manager_sheet.h"
#include "page/profile_sidebar.h"
#include "page/session_picker.h"
#include "page/terminal_page.h"
#include "qt_test_util.h"
#include "sidebar_test_util.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "terminal/mux_manager.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "widgets/badge.h"
#include "widgets/elided_label.h"
#include "widgets/host_key_dialog.h"
#include "widgets/labeled_field.h"
#include "x11_support.h"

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

/// Whether the shell shows its prompt ("$ " or "# ") on the last line it wrote:
/// keys typed before it are echoed ahead of the prompt, and output then
/// shares the prompt's line.
bool showsPrompt(TerminalView* terminal) {
  if (terminal == nullptr) return false;
  QStringList lines = terminal->screenText().split(QLatin1Char('\n'));
  while (!lines.isEmpty() && lines.back().trimmed().isEmpty()) lines.removeLast();
  if (lines.isEmpty()) return false;
  const QString last = lines.back().trimmed();
  return last.endsWith(QLatin1Char('$')) || last.endsWith(QLatin1Char('#'));
}

/// Types a command into the terminal and presses Return.
void typeCommand(TerminalView* terminal, const QString& command) {
  QWidget* input = terminal->inputWidget();
  input->setFocus();
  QTest::keyClicks(input, command);
  QTest::keyClick(input, Qt::Key_Return);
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

/// A dialog of type `Dialog`, once it is on screen.
template <typename Dialog>
Dialog* openDialog() {
  for (QWidget* widget : QApplication::allWidgets()) {
    auto* dialog = qobject_cast<Dialog*>(widget);
    if (dialog != nullptr && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

/// A TCP relay on 127.0.0.1 to a port on 127.0.0.1, run by a thread of its
/// own. cut() drops every connection it carries, as a network that goes away
/// would; it goes on accepting new ones on the same port.
class LoopbackRelay {
 public:
  explicit LoopbackRelay(int targetPort) : targetPort_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe(wake_.data()) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackRelay() {
    stop_ = true;
    wake();
    thread_.join();
    dropAll();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  int port() const { return port_; }
  /// Drops the connections carried so far (done by the relay's thread, soon).
  void cut() {
    cut_ = true;
    wake();
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }
  void wake() { [[maybe_unused]] auto written = ::write(wake_[1], "x", 1); }
  void dropAll() {
    for (auto [a, b] : pairs_) {
      ::shutdown(a, SHUT_RDWR);
      ::shutdown(b, SHUT_RDWR);
      ::close(a);
      ::close(b);
    }
    pairs_.clear();
  }
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        char drain[64];
        [[maybe_unused]] auto read = ::read(wake_[0], drain, sizeof drain);
        if (cut_.exchange(false)) dropAll();
        continue;
      }
      std::vector<std::pair<int, int>> kept;
      for (std::size_t pair = 0; pair < pairs_.size(); ++pair) {
        const auto [a, b] = pairs_[pair];
        // An end that closes ends the connection: SSH needs no half-closed relay.
        if (pass(fds[2 + 2 * pair], b) && pass(fds[3 + 2 * pair], a)) {
          kept.emplace_back(a, b);
        } else {
          ::close(a);
          ::close(b);
        }
      }
      pairs_ = std::move(kept);
      if (fds[1].revents != 0) accept();
    }
  }
  /// Copies what `from` has to `to`; false once `from` has ended or failed.
  static bool pass(const pollfd& from, int to) {
    if (from.revents == 0) return true;
    char buffer[16384];
    const ssize_t got = ::read(from.fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t wrote = ::write(to, buffer + sent, static_cast<std::size_t>(got - sent));
      if (wrote <= 0) return false;
      sent += wrote;
    }
    return true;
  }
  void accept() {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(targetPort_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    pairs_.emplace_back(client, server);
  }

  int targetPort_;
  int port_ = 0;
  int listener_ = -1;
  std::array<int, 2> wake_{-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
};

class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
    beforeServer();
    server_.emplace();
    // The real dialogs, answered with the mouse.
    app_.setDialogService(std::make_unique<QtDialogService>());
    fs::create_directories(root() / "trel");
    PageSettings settings;
    settings.trelDirectory = root() / "trel";
    settings.ternovaDirectory = (root() / "ternova").string();
    settings.executableDir = root() / "exe";
    settings.ternovaVare = vare_;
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
    hosts_ = page_->findChild<ProfileSidebar*>();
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

  /// Runs before the server starts.
  virtual void beforeServer() {}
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

  /// Whether the sidebar shows the saved host `alias`.
  bool showsSavedHost(const QString& alias) const {
    return hosts_->isSettled() && hosts_->sshRow(alias).isValid();
  }

  /// Clicks the saved host `alias` in the sidebar.
  void selectSavedHost(const QString& alias) {
    ASSERT_TRUE(waitUntil([&] { return showsSavedHost(alias); }, kDeadline)) << alias.toStdString();
    testing_util::tapRow(*hosts_, hosts_->sshRow(alias));
    ASSERT_TRUE(waitUntil([&] { return page_->editingAlias() == alias.toStdString(); }, kDeadline));
  }

  void screenshot(const char* name) {
    EXPECT_TRUE(window_->grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/") + QLatin1String(name)));
  }

  bool useKeyring_ = false;
  std::string vare_ = "/nonexistent/trel-vare";
  QTemporaryDir dir_;
  std::optional<trel::testing::SshdServer> server_;
  TernovaApp app_;
  std::unique_ptr<MainHostWindow> window_;
  TernovaTerminalPage* page_ = nullptr;
  ConnectionForm* form_ = nullptr;
  ProfileSidebar* hosts_ = nullptr;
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
  ASSERT_TRUE(waitUntil([&] { return showsSavedHost(alias); }, kDeadline))
      << testing_util::shownScreenText(page_->debugTerminal()).toStdString();

  // Picked from the saved hosts and connected; the unknown key is trusted in the dialog.
  selectSavedHost(alias);
  const std::size_t tabsBefore = page_->tabs().size();
  ASSERT_TRUE(form_->connectButton()->isEnabled());
  QTest::mouseClick(form_->connectButton(), Qt::LeftButton);
  HostKeyDialog* question = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (question = openDialog<HostKeyDialog>()) != nullptr; }, kDeadline))
      << testing_util::shownScreenText(page_->debugTerminal()).toStdString();
  EXPECT_TRUE(question->grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/e2e_host_key_dialog.png")));
  QTest::mouseClick(question->trustButton(), Qt::LeftButton);

  ASSERT_TRUE(waitUntil(
      [&] { return page_->tabs().size() > tabsBefore && page_->tabs().back()->isConnected(); }, kDeadline))
      << testing_util::shownScreenText(page_->debugTerminal()).toStdString() << server_->log();
  const std::shared_ptr<ConsoleTab> tab = page_->tabs().back();
  TerminalView* terminal = tab->terminal;
  ASSERT_NE(terminal, nullptr);

  // A command typed into the session's terminal, once the shell asks for one.
  ASSERT_TRUE(waitUntil([&] { return showsPrompt(terminal); }, kDeadline)) << screenOf(terminal);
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
  // Looked for in all the terminal holds: after the resize the screen's rows cannot be told
  // from a dump whose lines were wrapped at the wider size.
  ASSERT_TRUE(waitUntil(
      [&] { return testing_util::allText(terminal).contains("[Session channel closed by remote host]"); },
      kDeadline))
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
  ASSERT_TRUE(waitUntil([&] { return showsSavedHost(alias); }, kDeadline))
      << testing_util::shownScreenText(page_->debugTerminal()).toStdString();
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
      << testing_util::shownScreenText(page_->debugTerminal()).toStdString() << server_->log();
  TerminalView* terminal = page_->tabs().back()->terminal;
  ASSERT_NE(terminal, nullptr);
  ASSERT_TRUE(waitUntil([&] { return showsPrompt(terminal); }, kDeadline)) << screenOf(terminal);
  QWidget* input = terminal->inputWidget();
  input->setFocus();
  QTest::keyClicks(input, QStringLiteral("echo from-keyring"));
  QTest::keyClick(input, Qt::Key_Return);
  EXPECT_TRUE(waitUntil([&] { return showsLine(terminal, QStringLiteral("from-keyring")); }, kDeadline))
      << screenOf(terminal);
}

/// A persistent remote session through a relay that can drop the connection,
/// on an account of this process (the sessions it leaves meet no other test).
class PersistentRemoteEndToEndTest : public EndToEndTest {
 protected:
  static constexpr char kAlias[] = "relayed-host";

  void SetUp() override {
    if (auto reason = trel::testing::testShellUnavailableReason(trel::testing::TestShell::sh))
      GTEST_SKIP() << *reason;
    // The build that the app uploads to a linux-x64 host: optimised and static. This
    // tree's own daemon carries the sanitizers and starts too slowly on a busy machine
    // for the agent's command time-out.
    vare_ = TERNOVA_TEST_VARE_LINUX_X64;
    EndToEndTest::SetUp();
  }
  void beforeServer() override {
    account_ = &trel::testing::testAccountWithShell(trel::testing::TestShell::sh);
  }
  void prepareHome() override {
    relay_.emplace(server_->port());
    std::ofstream config(root() / "trel" / "config");
    config << "Host " << kAlias << "\n"
           << "  HostName 127.0.0.1\n"
           << "  Port " << relay_->port() << "\n"
           << "  User " << account_->user << "\n"
           << "  StrictHostKeyChecking accept-new\n";
  }

  /// Picks the saved host, types its password and clicks "Connect".
  void connectToSavedHost() {
    selectSavedHost(QString::fromLatin1(kAlias));
    type(form_->passwordField(), QString::fromStdString(account_->password));
    QTest::mouseClick(form_->connectButton(), Qt::LeftButton);
  }

  std::string console() const { return testing_util::shownScreenText(page_->debugTerminal()).toStdString(); }

  const trel::testing::TestAccount* account_ = nullptr;
  std::optional<LoopbackRelay> relay_;
};

TEST_F(PersistentRemoteEndToEndTest, ACutConnectionLeavesTheSessionToReattachWithItsShell) {
  ASSERT_TRUE(waitUntil([&] { return showsSavedHost(QString::fromLatin1(kAlias)); }, kDeadline)) << console();
  const std::size_t tabsBefore = page_->tabs().size();
  connectToSavedHost();
  ASSERT_TRUE(waitUntil(
      [&] { return page_->tabs().size() > tabsBefore && page_->tabs().back()->status == "Running"; },
      kDeadline))
      << console() << server_->log();
  const std::shared_ptr<ConsoleTab> tab = page_->tabs().back();
  ASSERT_TRUE(tab->remoteSessionName.has_value());
  const std::string name = *tab->remoteSessionName;
  ASSERT_TRUE(waitUntil([&] { return showsPrompt(tab->terminal); }, kDeadline)) << screenOf(tab->terminal);
  typeCommand(tab->terminal, QStringLiteral("echo pid-$$; echo mark-1"));
  ASSERT_TRUE(waitUntil([&] { return showsLine(tab->terminal, QStringLiteral("mark-1")); }, kDeadline))
      << screenOf(tab->terminal);
  QString pid;
  for (const QString& line : tab->terminal->screenText().split(QLatin1Char('\n'))) {
    if (line.startsWith(QLatin1String("pid-"))) pid = line.trimmed();
  }
  ASSERT_FALSE(pid.isEmpty()) << screenOf(tab->terminal);

  // The network goes away under the session.
  relay_->cut();
  ASSERT_TRUE(waitUntil([&] { return tab->status == "Disconnected"; }, kDeadline))
      << tab->status.toStdString();
  EXPECT_FALSE(tab->isConnected());
  EXPECT_TRUE(waitUntil([&] { return tab->terminal->screenText().contains("Connection lost"); }, kDeadline))
      << screenOf(tab->terminal);
  EXPECT_TRUE(waitUntil(
      [&] {
        return QString::fromStdString(console()).contains(
            QString::fromStdString("Connection lost; remote session \"" + name + "\" keeps running."));
      },
      kDeadline))
      << console();

  // Connecting again offers the session as detached; a click on its row re-attaches it.
  const std::size_t tabsNow = page_->tabs().size();
  connectToSavedHost();
  SessionPickerDialog* picker = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (picker = openDialog<SessionPickerDialog>()) != nullptr; }, kDeadline))
      << console();
  QWidget* row = picker->rowFor(name);
  ASSERT_NE(row, nullptr);
  QStringList badges;
  for (Badge* badge : row->findChildren<Badge*>()) badges << badge->text();
  EXPECT_EQ(badges, QStringList{QStringLiteral("Detached")});
  QTest::mouseClick(row, Qt::LeftButton);
  ASSERT_TRUE(waitUntil(
      [&] { return page_->tabs().size() > tabsNow && page_->tabs().back()->status == "Re-attached"; },
      kDeadline))
      << console();
  const std::shared_ptr<ConsoleTab> again = page_->tabs().back();
  EXPECT_EQ(again->remoteSessionName, name);
  EXPECT_TRUE(waitUntil([&] { return showsLine(again->terminal, QStringLiteral("mark-1")); }, kDeadline))
      << screenOf(again->terminal);
  typeCommand(again->terminal, QStringLiteral("echo pid-$$-again"));
  EXPECT_TRUE(
      waitUntil([&] { return showsLine(again->terminal, pid + QStringLiteral("-again")); }, kDeadline))
      << pid.toStdString() << "\n"
      << screenOf(again->terminal);
  waitForTerminalPaint(again->terminal, again->terminal->grab().toImage());
  screenshot("e2e_reattached_tab.png");

  // The session ends with its shell.
  typeCommand(again->terminal, QStringLiteral("exit"));
  EXPECT_TRUE(waitUntil([&] { return again->status == "Exited"; }, kDeadline)) << again->status.toStdString();
}

/// The program run twice over the same private home, as a user runs it twice
/// (`make run`, then again): each run is local_session_driver, the host window
/// and app as `ternova` starts them with a user inside the process who clicks
/// and types and reports what the window showed. Between the runs nothing of
/// the first process is left but its session.
class LocalEndToEndTest : public testing::Test {
 protected:
  static constexpr char kProfile[] = "dev";

  /// What one run reported and how it ended.
  struct Run {
    bool finished = false;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int exitCode = -1;
    /// The "<key> <value>" lines it printed, the last value of each key.
    std::map<std::string, std::string> seen;
    std::string output;

    /// The value reported for `key`, or "(not reported)".
    std::string value(const std::string& key) const {
      const auto found = seen.find(key);
      return found != seen.end() ? found->second : std::string("(not reported)");
    }
  };

  void SetUp() override {
    ASSERT_TRUE(display_.isOpen()) << "no X display; run under xvfb-run";
    ASSERT_TRUE(home_.isValid());
    fs::create_directories(home() / ".ternova");
    std::ofstream(home() / ".ternova" / "profiles.json")
        << R"({"profiles": [{"name": ")" << kProfile << R"(", "shell": "/bin/sh", "workingDirectory": ""}]})";
    QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  }

  void TearDown() override {
    // No session of a test outlives it: its daemons and the shell go.
    asio::io_context context;
    trel::MuxManager sessions(context.get_executor(), home() / ".trel" / "mux", {TERNOVA_TEST_VARE});
    if (fs::exists(sessions.dir())) {
      for (const std::string& id : sessions.liveSessionIdsSync()) {
        std::ifstream file(sessions.pidPathById(id));
        long pid = 0;
        if (file >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
    if (shellPid_ > 0) ::kill(shellPid_, SIGKILL);
  }

  fs::path home() const { return home_.path().toStdString(); }

  /// Runs the driver with `arguments` until it is ready, closes its window as
  /// a window manager does, and waits for the process to end.
  Run runProgram(const QStringList& arguments) {
    Run run;
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home_.path());
    environment.insert(QStringLiteral("TERNOVA_VARE"), QStringLiteral(TERNOVA_TEST_VARE));
    environment.remove(QStringLiteral("TREL_HOME"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.setReadChannel(QProcess::StandardOutput);
    QObject::connect(&program, &QProcess::readyReadStandardError, [&] {
      const QByteArray errors = program.readAllStandardError();
      std::fwrite(errors.data(), 1, static_cast<std::size_t>(errors.size()), stderr);
    });
    QObject::connect(&program, &QProcess::readyReadStandardOutput, [&] {
      while (program.canReadLine()) {
        const std::string line = program.readLine().trimmed().toStdString();
        run.output += line + "\n";
        const auto space = line.find(' ');
        run.seen[line.substr(0, space)] = space == std::string::npos ? std::string() : line.substr(space + 1);
      }
    });
    program.start(QStringLiteral(TERNOVA_LOCAL_SESSION_DRIVER), arguments);
    if (!program.waitForStarted(10000)) return run;
    const bool ready =
        waitUntil([&] { return run.seen.count("ready") != 0 || program.state() == QProcess::NotRunning; },
                  2 * kDeadline);
    if (ready && run.seen.count("ready") != 0) {
      unsigned long window = 0;
      if (waitUntil([&] { return (window = display_.findWindow("Ternova")) != 0; }, kDeadline)) {
        display_.requestClose(window);
      }
    }
    run.finished = waitUntil([&] { return program.state() == QProcess::NotRunning; }, kDeadline);
    if (!run.finished) {
      program.kill();
      program.waitForFinished(10000);
      return run;
    }
    run.exitStatus = program.exitStatus();
    run.exitCode = program.exitCode();
    return run;
  }

  x11::Connection display_;
  QTemporaryDir home_;
  pid_t shellPid_ = 0;
};

TEST_F(LocalEndToEndTest, ASessionOutlivesTheProgramAndTheNextRunPicksItWithItsShell) {
  // First run: open the profile, leave a mark, close the window.
  const Run first = runProgram({QStringLiteral("open"), QString::fromLatin1(kProfile)});
  ASSERT_TRUE(first.finished) << "the program kept running after its window closed\n" << first.output;
  EXPECT_EQ(first.exitStatus, QProcess::NormalExit);
  EXPECT_EQ(first.exitCode, 0) << first.output;
  ASSERT_EQ(first.seen.count("error"), 0u) << first.output;
  EXPECT_EQ(first.value("status"), "Running");
  EXPECT_EQ(first.value("shown"), "mark-1");
  ASSERT_EQ(first.seen.count("session"), 1u) << first.output;
  ASSERT_EQ(first.seen.count("pid"), 1u) << first.output;
  const std::string name = first.value("session");
  const std::string pid = first.value("pid");
  shellPid_ = static_cast<pid_t>(std::stol(pid));
  // The program is gone; its shell is not.
  EXPECT_EQ(::kill(shellPid_, 0), 0) << "shell " << pid << " ended with the program";

  // Second run: open the profile again and pick the session in the picker.
  const Run second = runProgram({QStringLiteral("pick"), QString::fromLatin1(kProfile),
                                 QString::fromStdString(name), QStringLiteral(TERNOVA_SCREENSHOT_DIR)});
  ASSERT_TRUE(second.finished) << "the program kept running after its window closed\n" << second.output;
  EXPECT_EQ(second.exitStatus, QProcess::NormalExit);
  EXPECT_EQ(second.exitCode, 0) << second.output;
  ASSERT_EQ(second.seen.count("error"), 0u) << second.output;
  // The picker as the program shows it: in the app's dark theme.
  EXPECT_EQ(second.value("picker-background"), "#1e1e2e");
  EXPECT_EQ(second.value("badges"), "Detached");
  EXPECT_EQ(second.value("status"), "Re-attached");
  EXPECT_EQ(second.value("replayed"), "mark-1");
  EXPECT_EQ(second.value("pid"), pid) << "another shell answered in the picked session";
  EXPECT_EQ(::kill(shellPid_, 0), 0) << "shell " << pid << " ended with the second run";
}

// ---------------------------------------------------------------------------
// The profile sidebar and the directory manager sheet.

/// Reads a whole file.
std::string fileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SidebarEndToEndTest : public EndToEndTest {
 protected:
  /// A picture of one widget as the window shows it.
  void picture(QWidget* widget, const char* name) {
    ASSERT_NE(widget, nullptr) << name;
    widget->repaint();
    EXPECT_TRUE(widget->grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/") + QLatin1String(name)))
        << name;
  }

  /// A picture of one sidebar row as the list draws it.
  void rowPicture(const QModelIndex& row, const char* name) {
    ASSERT_TRUE(row.isValid()) << name;
    EXPECT_TRUE(testing_util::rowPicture(*hosts_, row)
                    .save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/") + QLatin1String(name)))
        << name;
  }

  /// Clicks the button `name` of a sidebar row.
  void clickRowButton(const QModelIndex& row, const char* name) {
    ASSERT_TRUE(row.isValid()) << name;
    ASSERT_TRUE(testing_util::clickRowButton(*hosts_, row, QString::fromLatin1(name))) << name;
  }

  bool settled() const { return hosts_->isSettled(); }
  std::string console() const { return testing_util::shownScreenText(page_->debugTerminal()).toStdString(); }
};

TEST_F(SidebarEndToEndTest, SaveConnectFromTheRowAndSetAGlobalKeepAlive) {
  // A fresh home: no profile yet.
  ASSERT_TRUE(
      waitUntil([&] { return settled() && hosts_->countLabel()->text() == "Profiles (0)"; }, kDeadline));
  EXPECT_TRUE(hosts_->emptyLabel()->isVisible());
  picture(hosts_, "sidebar_empty.png");

  // 1. The form filled in and saved: the row appears.
  const auto& account = server_->account();
  const QString alias = QStringLiteral("row-host");
  type(form_->aliasField(), alias);
  type(form_->hostField(), QStringLiteral("127.0.0.1"));
  type(form_->portField(), QString::number(server_->port()));
  type(form_->userField(), QString::fromStdString(account.user));
  type(form_->passwordField(), QString::fromStdString(account.password));
  if (!form_->savePasswordBox()->isChecked()) QTest::mouseClick(form_->savePasswordBox(), Qt::LeftButton);
  ASSERT_TRUE(form_->savePasswordBox()->isChecked());
  QTest::mouseClick(form_->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return showsSavedHost(alias); }, kDeadline)) << console();
  EXPECT_EQ(hosts_->countLabel()->text(), "Profiles (1)");
  QModelIndex row = hosts_->sshRow(alias);
  EXPECT_EQ(row.data(ProfileListModel::SubtitleRole).toString(),
            QStringLiteral("%1@127.0.0.1:%2").arg(QString::fromStdString(account.user)).arg(server_->port()));

  // 2. Connected from the row's play button (the form's password is used).
  const std::size_t tabsBefore = page_->tabs().size();
  clickRowButton(row, "connectButton");
  ASSERT_TRUE(waitUntil(
      [&] { return page_->tabs().size() > tabsBefore && page_->tabs().back()->isConnected(); }, kDeadline))
      << console() << server_->log();
  EXPECT_EQ(page_->tabs().back()->title, alias);
  EXPECT_EQ(page_->editingAlias(), alias.toStdString());
  // The host key was stored on the way: the row now says "known".
  ASSERT_TRUE(waitUntil(
      [&] {
        return settled() &&
               hosts_->sshRow(alias).data(ProfileListModel::BadgesRole).toStringList().contains("known");
      },
      kDeadline))
      << console();
  picture(hosts_, "sidebar_ssh_row_selected.png");

  // 3. The manager sheet from the app bar; "30s (max 3)" sets the global keep-alive.
  QTest::mouseClick(page_->directoryManagerButton(), Qt::LeftButton);
  DirectoryManagerSheet* sheet = page_->trelManager();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(waitUntil(
      [&] { return sheet->isVisible() && sheet->panel()->y() + sheet->panel()->height() <= sheet->height(); },
      kDeadline));
  ASSERT_TRUE(waitUntil(
      [&] { return sheet->label("knownHostsCount")->text() == "Known Hosts: 1 hosts saved"; }, kDeadline));
  QPushButton* preset = sheet->button(QStringLiteral("30s (max 3)"));
  ASSERT_NE(preset, nullptr);
  QTest::mouseClick(preset, Qt::LeftButton);
  ASSERT_TRUE(waitUntil(
      [&] {
        return QString::fromStdString(console()).contains(
            "[Info] Configured global keepalive: 30s / 3 tries (Host *) in ~/.trel/config");
      },
      kDeadline))
      << console();
  const std::string config = fileText(root() / "trel" / "config");
  EXPECT_NE(config.find("Host *\n    ServerAliveInterval 30\n    ServerAliveCountMax 3\n"), std::string::npos)
      << config;
  EXPECT_NE(config.find("StrictHostKeyChecking accept-new"), std::string::npos) << config;
  // All of the sheet shows above the window's bottom edge.
  auto bottomOfLastButton = [&] {
    QPushButton* last = sheet->button(QStringLiteral("60s (max 3)"));
    return last != nullptr && last->isVisible() ? last->mapTo(window_.get(), QPoint(0, last->height())).y()
                                                : 1 << 20;
  };
  EXPECT_TRUE(waitUntil([&] { return bottomOfLastButton() <= window_->height(); }, kDeadline))
      << bottomOfLastButton() << " " << window_->height() << " panel " << sheet->panel()->y() << "+"
      << sheet->panel()->height() << " hint " << sheet->panel()->sizeHint().height() << " sheet "
      << sheet->height();
  screenshot("sheet_directory_manager.png");

  // Escape closes it.
  QTest::keyClick(sheet, Qt::Key_Escape);
  EXPECT_TRUE(waitUntil([&] { return page_->trelManager() == nullptr; }, kDeadline));
}

/// Every kind of row, with a live local session: the daemon is found.
class SidebarRowsEndToEndTest : public SidebarEndToEndTest {
 protected:
  void SetUp() override {
    vare_ = TERNOVA_TEST_VARE;
    SidebarEndToEndTest::SetUp();
  }
  void prepareHome() override {
    std::ofstream(root() / "trel" / "config")
        << "Host web *.prod\n    HostName 10.0.0.5\n    User deploy\n    IdentityFile ~/.trel/id_ed25519\n";
    fs::create_directories(root() / "ternova");
    std::ofstream(root() / "ternova" / "profiles.json")
        << R"({"profiles": [{"name": "dev", "shell": "/bin/sh", "workingDirectory": ""}]})";
    std::ofstream(root() / "ternova" / "file_managers.json")
        << R"({"fileManagers": [{"name": "sync", "left": {"type": "ssh", "sshProfileAlias": "web", "initialPath": ""},)"
        << R"( "right": {"type": "local", "sshProfileAlias": "", "initialPath": ""}}]})";
  }
};

TEST_F(SidebarRowsEndToEndTest, EveryRowKindAndTheLiveBadge) {
  ASSERT_TRUE(waitUntil([&] { return settled() && hosts_->rows().size() == 3; }, kDeadline)) << console();
  EXPECT_EQ(hosts_->countLabel()->text(), "Profiles (3)");
  EXPECT_TRUE(hosts_->sshRow("web").isValid());
  EXPECT_TRUE(hosts_->sshRow("web").data(ProfileListModel::BadgesRole).toStringList().contains("key"));

  // A click on the local row's play button starts a background session.
  clickRowButton(hosts_->localProfileRow("dev"), "openLocalProfileButton");
  ASSERT_TRUE(waitUntil([&] { return page_->tabs().back()->status == "Running"; }, kDeadline)) << console();
  ASSERT_TRUE(waitUntil(
      [&] {
        return settled() &&
               hosts_->localProfileRow("dev").data(ProfileListModel::LiveSessionsRole).toInt() > 0;
      },
      kDeadline))
      << console();
  QModelIndex dev = hosts_->localProfileRow("dev");
  EXPECT_EQ(dev.data(ProfileListModel::LiveSessionsRole).toInt(), 1);
  EXPECT_EQ(testing_util::rowButtonToolTip(*hosts_, dev, "stopLocalProfileButton"),
            "Stop background session");
  picture(hosts_, "sidebar_all_row_kinds.png");
  // Two moments of the pulse: dim, then bright.
  PulsingDot::setClockForTesting(0);
  rowPicture(dev, "sidebar_pulsing_dot_dim.png");
  PulsingDot::setClockForTesting(1100);
  rowPicture(dev, "sidebar_pulsing_dot_bright.png");
  PulsingDot::setClockForTesting(std::nullopt);
  const QImage dim(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/sidebar_pulsing_dot_dim.png"));
  const QImage bright(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/sidebar_pulsing_dot_bright.png"));
  EXPECT_NE(dim, bright);

  // The stop button ends the session; the badge goes.
  clickRowButton(dev, "stopLocalProfileButton");
  ASSERT_TRUE(waitUntil(
      [&] {
        const QModelIndex now = hosts_->localProfileRow("dev");
        return settled() && now.isValid() && now.data(ProfileListModel::LiveSessionsRole).toInt() == 0;
      },
      kDeadline))
      << console();
  // The stop ends once the daemon is gone, which can come after the badge went.
  EXPECT_TRUE(waitUntil(
      [&] { return QString::fromStdString(console()).contains("[Local] Stopped background session"); },
      kDeadline))
      << console();
}

}  // namespace
}  // namespace ternova::host
