// Local persistent terminals with the built session daemon: what a profile
// makes of shell, label, group and title; opening, typing, re-opening through
// the session picker with the output replayed; stopping, restarting, the
// shell's exit and a daemon that dies under an attached tab; the new-profile
// dialog; the saved-profile rows; and what happens without a daemon at all.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/dialog_service.h"
#include "bridge/file_dialogs.h"
#include "page/console_tab.h"
#include "page/local_profile_dialog.h"
#include "page/local_terminal.h"
#include "page/mux_terminal.h"
#include "page/profile_sidebar.h"
#include "page/session_picker.h"
#include "page/tab_notice.h"
#include "page/terminal_page.h"
#include "page_fixture.h"
#include "qt_test_util.h"
#include "sidebar_test_util.h"
#include "terminal/mux_connection.h"
#include "terminal/mux_manager.h"
#include "terminal/mux_protocol.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "widgets/badge.h"
#include "widgets/elided_label.h"
#include "widgets/floating_message.h"
#include "widgets/labeled_field.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::allText;
using testing_util::runCoroutine;
using testing_util::waitUntil;

/// Sets an environment variable for the scope, restoring it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------
// Shell, label, group and title

struct PlanCase {
  const char* what;
  std::optional<LocalTerminalProfile> profile;
  const char* defaultShell;
  const char* shell;
  std::optional<std::string> workingDirectory;
  const char* label;
  const char* group;
  const char* hostTarget;
};

TEST(LocalTerminalPlan, ProfileNameShellAndDirectoryDecideLabelGroupAndTitle) {
  const std::vector<PlanCase> cases = {
      {"no profile", std::nullopt, "/bin/zsh", "/bin/zsh", std::nullopt, "local: zsh", "local:zsh",
       "/bin/zsh"},
      {"a blank profile shell", LocalTerminalProfile{"dev", "   ", ""}, "/bin/zsh", "/bin/zsh", std::nullopt,
       "dev", "dev", "/bin/zsh"},
      {"a blank working directory", LocalTerminalProfile{"dev", "/bin/sh", "  \t"}, "/bin/bash", "/bin/sh",
       std::nullopt, "dev", "dev", "/bin/sh"},
      {"a blank name", LocalTerminalProfile{"  ", "/usr/bin/fish", "/srv"}, "/bin/bash", "/usr/bin/fish",
       "/srv", "local: fish", "local:fish", "/usr/bin/fish (/srv)"},
      {"blanks around everything", LocalTerminalProfile{" proj ", " /bin/sh ", " /tmp/w "}, "/bin/bash",
       "/bin/sh", "/tmp/w", "proj", "proj", "/bin/sh (/tmp/w)"},
      {"a shell without a directory part", LocalTerminalProfile{"", "zsh", ""}, "/bin/bash", "zsh",
       std::nullopt, "local: zsh", "local:zsh", "zsh"},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    const LocalTerminalPlan plan = planLocalTerminal(c.profile, c.defaultShell);
    EXPECT_EQ(plan.shell, c.shell);
    EXPECT_EQ(plan.workingDirectory, c.workingDirectory);
    EXPECT_EQ(plan.label, QString::fromUtf8(c.label));
    EXPECT_EQ(plan.group, c.group);
    EXPECT_EQ(plan.hostTarget, QString::fromUtf8(c.hostTarget));
  }
  EXPECT_EQ(localTabTitle(QStringLiteral("local: zsh"), "AB12CD"), "local: zsh [AB12CD]");
}

TEST(LocalTerminalPlan, DefaultShellIsShellElseBash) {
  {
    ScopedEnv shell("SHELL", "/bin/zsh");
    EXPECT_EQ(TernovaTerminalPage::defaultShell(), "/bin/zsh");
    EXPECT_EQ(planLocalTerminal(std::nullopt, TernovaTerminalPage::defaultShell()).label, "local: zsh");
  }
  {
    ScopedEnv shell("SHELL", nullptr);
    EXPECT_EQ(TernovaTerminalPage::defaultShell(), "/bin/bash");
  }
}

// ---------------------------------------------------------------------------
// The page with (or without) the daemon

class LocalTerminalTest : public testing_util::PageFixture {
 protected:
  void SetUp() override { scriptDialogs(); }

  void TearDown() override {
    // No daemon of a test outlives it.
    killLocalSessions();
    closePage();
  }

  /// A page whose local daemon is the built one, or none at all.
  void openPage(bool withDaemon = true) {
    // Wide enough that no log line wraps.
    showPage(settingsHere(withDaemon ? std::string(TERNOVA_TEST_VARE) : std::string(testing_util::kNoDaemon)),
             QSize(2400, 800));
  }

  static LocalTerminalProfile profile(const std::string& name) {
    return LocalTerminalProfile{name, "/bin/sh", ""};
  }

  void open(std::optional<LocalTerminalProfile> p, std::optional<std::string> name = std::nullopt) {
    runCoroutine(app.uiExecutor(), page->openLocalTerminal(std::move(p), std::move(name)), 60s);
  }

  int tabCount() const { return static_cast<int>(page->tabs().size()); }
  static bool shows(const std::shared_ptr<ConsoleTab>& tab, const QString& text) {
    return waitUntil([&] { return allText(tab->terminal).contains(text); });
  }
  static void type(const std::shared_ptr<ConsoleTab>& tab, const QByteArray& keys) {
    ASSERT_TRUE(tab->terminal);
    emit tab->terminal->keyboardOutput(keys);
  }
  /// Waits until the tasks the page left running (detaches, reports) are done.
  bool settled() {
    return waitUntil([&] { return app.backgroundTasks() == 0; });
  }

  /// The next session picker chooses with `choose`; gives the sessions it listed.
  std::shared_ptr<std::vector<std::string>> answerPicker(std::function<void(SessionPickerDialog&)> choose) {
    auto listed = std::make_shared<std::vector<std::string>>();
    dialogs->enqueue([choose, listed](QDialog& dialog) {
      auto* picker = dynamic_cast<SessionPickerDialog*>(&dialog);
      if (picker == nullptr) return int(QDialog::Rejected);
      for (const trel::MuxSessionInfo& session : picker->sessions()) listed->push_back(session.name);
      choose(*picker);
      return picker->result();
    });
    return listed;
  }

  /// The next restart question is answered "Restart".
  void answerRestart() {
    dialogs->enqueue([](QDialog& dialog) {
      return dynamic_cast<RestartSessionDialog*>(&dialog) != nullptr ? int(QDialog::Accepted)
                                                                     : int(QDialog::Rejected);
    });
  }

  trel::MuxManager& manager() const { return *page->muxManager(); }

  /// The daemon's process id of a live session.
  pid_t daemonPid(const std::string& name) const {
    std::ifstream in(manager().pidPath(name));
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }
};

TEST_F(LocalTerminalTest, WithoutADaemonOnlyTheUnavailabilityIsReported) {
  openPage(false);
  ASSERT_EQ(page->muxManager(), nullptr);
  const int tabsBefore = tabCount();

  open(profile("dev"));
  EXPECT_TRUE(consoleShows(
      "[Error] Persistent local terminals are unavailable (POSIX desktop + trel-vare backend required)."));
  FloatingMessage* message = FloatingMessage::current(page.get());
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), "Persistent local terminals are unavailable here.");
  EXPECT_EQ(message->kind(), FloatingMessage::Kind::kFailure);
  EXPECT_EQ(tabCount(), tabsBefore);

  runCoroutine(app.uiExecutor(), page->newLocalProfileDialog());
  EXPECT_TRUE(consoleShows("[Error] Local terminals are only available on desktop (macOS, Linux, Windows)."));
  message = FloatingMessage::current(page.get());
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), "Local terminals are only available on desktop.");
  EXPECT_TRUE(dialogs->askedTitles().empty());
  EXPECT_EQ(tabCount(), tabsBefore);

  // Stopping is a no-op without a manager.
  runCoroutine(app.uiExecutor(), page->stopLocalSession("ABC123"));
  EXPECT_FALSE(console().contains("Stopped background session"));
}

TEST_F(LocalTerminalTest, AProfileOpensARunningSessionThatTakesKeystrokesAndReportsItsExit) {
  openPage();
  ScopedEnv shell("SHELL", "/bin/sh");
  open(profile("dev"));

  auto tab = lastTab();
  ASSERT_EQ(tab->type, ConsoleTabType::local);
  ASSERT_TRUE(tab->localSessionName.has_value());
  const std::string name = *tab->localSessionName;
  EXPECT_EQ(name.size(), 6u);
  EXPECT_EQ(tab->title, QString::fromStdString("dev [" + name + "]"));
  EXPECT_EQ(tab->status, "Running");
  EXPECT_FALSE(tab->isConnecting);
  EXPECT_EQ(tab->hostTarget, "/bin/sh");
  EXPECT_TRUE(tab->id.startsWith("local_"));
  EXPECT_EQ(page->activeTab(), tab);
  ASSERT_NE(tab->muxConnection, nullptr);
  EXPECT_TRUE(tab->localProfile.has_value());
  EXPECT_TRUE(
      consoleShows(QStringLiteral("[Local: dev [%1]] Started authenticated background session \"/bin/sh\".")
                       .arg(QString::fromStdString(name))));

  // The session is filed under the profile's group and listed live.
  std::vector<trel::MuxSessionInfo> grouped = manager().listSessionsSync("dev");
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped[0].name, name);
  EXPECT_TRUE(std::any_of(page->liveLocalSessions().begin(), page->liveLocalSessions().end(),
                          [&](const auto& s) { return s.name == name; }));

  // Keystrokes reach the shell, which runs with TERM set.
  type(tab, "echo \"$TERM\" mark-$((40+2))\r");
  EXPECT_TRUE(shows(tab, "xterm-256color mark-42"));

  // Its exit is reported once; the connection's end that follows is not a lost connection.
  type(tab, "exit 3\r");
  EXPECT_TRUE(shows(tab, "[Local session ended, exit status 3]"));
  EXPECT_TRUE(waitUntil([&] { return tab->status == "Exited"; }));
  EXPECT_EQ(tab->muxConnection, nullptr);
  EXPECT_TRUE(consoleShows(
      QStringLiteral("[Local: dev [%1]] Session ended (exit 3).").arg(QString::fromStdString(name))));
  EXPECT_TRUE(settled());
  EXPECT_FALSE(allText(tab->terminal).contains("Connection lost"));
  EXPECT_EQ(tab->status, "Exited");
}

TEST_F(LocalTerminalTest, NoProfileUsesTheDefaultShellAndItsGroup) {
  openPage();
  ScopedEnv shell("SHELL", "/bin/sh");
  open(std::nullopt);
  auto tab = lastTab();
  ASSERT_TRUE(tab->localSessionName.has_value());
  EXPECT_EQ(tab->title, QString::fromStdString("local: sh [" + *tab->localSessionName + "]"));
  EXPECT_EQ(tab->status, "Running");
  std::vector<trel::MuxSessionInfo> grouped = manager().listSessionsSync("local:sh");
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped[0].group, "local:sh");

  // A blank profile shell takes SHELL; a blank working directory leaves the shell where the daemon starts it.
  open(LocalTerminalProfile{"blank", "  ", "  "});
  auto blank = lastTab();
  EXPECT_EQ(blank->status, "Running");
  EXPECT_EQ(blank->hostTarget, "/bin/sh");
  // The directory the profile names is where the shell starts.
  const fs::path work = root() / "work dir";
  fs::create_directories(work);
  open(LocalTerminalProfile{"there", "/bin/sh", "  " + work.string() + " "});
  auto there = lastTab();
  EXPECT_EQ(there->hostTarget, QString::fromStdString("/bin/sh (" + work.string() + ")"));
  type(there, "echo \"at:$(pwd)\"\r");
  EXPECT_TRUE(shows(there, QString::fromStdString("at:" + work.string())));
}

// The shell starts with the app's own environment, TERM set on top: HOME, USER, PATH
// and the locale are there, and `cd` goes home.
TEST_F(LocalTerminalTest, TheShellGetsTheAppsEnvironmentWithItsOwnTerm) {
  const fs::path home = root() / "home";
  fs::create_directories(home);
  ScopedEnv homeVariable("HOME", home.c_str());
  ScopedEnv user("USER", "tess");
  ScopedEnv path("PATH", "/usr/bin:/bin:/opt/tp");
  ScopedEnv lang("LANG", "C.UTF-8");
  ScopedEnv term("TERM", "dumb");
  openPage();
  open(profile("env"));
  auto tab = lastTab();
  ASSERT_EQ(tab->status, "Running");
  type(tab, "cd / && cd && echo \"at:$(pwd)\"\r");
  EXPECT_TRUE(shows(tab, QString::fromStdString("at:" + home.string())));
  type(tab, "echo \"u:$USER l:$LANG t:$TERM p:$PATH\"\r");
  EXPECT_TRUE(shows(tab, "u:tess l:C.UTF-8 t:xterm-256color p:/usr/bin:/bin:/opt/tp"));
}

TEST_F(LocalTerminalTest, ReopeningOffersTheGroupsSessionsAndReplaysTheChosenOne) {
  openPage();
  open(profile("dev"));
  auto first = lastTab();
  const std::string name = *first->localSessionName;
  type(first, "echo replay-$((2+3))\r");
  ASSERT_TRUE(shows(first, "replay-5"));

  // A session of another group is never offered.
  open(profile("other"));
  const std::string otherName = *lastTab()->localSessionName;

  // While attached in a tab, choosing the session switches to that tab.
  page->selectTab(page->tabs().front());
  auto listed = answerPicker([&](SessionPickerDialog& picker) { picker.chooseSession(name); });
  const int tabsBefore = tabCount();
  open(profile("dev"));
  EXPECT_EQ(*listed, std::vector<std::string>{name});
  EXPECT_EQ(tabCount(), tabsBefore);
  EXPECT_EQ(page->activeTab(), first);

  // Closed, the tab detaches: the session keeps running.
  runCoroutine(app.uiExecutor(),
               page->closeTab(static_cast<int>(std::find(page->tabs().begin(), page->tabs().end(), first) -
                                               page->tabs().begin())));
  EXPECT_TRUE(manager().isAliveSync(name));
  EXPECT_TRUE(consoleShows(QStringLiteral("[Local: dev [%1]] Detached (still running in background).")
                               .arg(QString::fromStdString(name))));

  // Re-opened through the picker: the same session, its output replayed.
  listed = answerPicker([&](SessionPickerDialog& picker) { picker.chooseSession(name); });
  open(profile("dev"));
  EXPECT_EQ(*listed, std::vector<std::string>{name});
  auto again = lastTab();
  ASSERT_NE(again, first);
  EXPECT_EQ(again->localSessionName, name);
  EXPECT_EQ(again->status, "Re-attached");
  EXPECT_TRUE(shows(again, "replay-5"));
  EXPECT_TRUE(
      consoleShows(QStringLiteral("[Local: dev [%1]] Re-attached to authenticated background session.")
                       .arg(QString::fromStdString(name))));
  EXPECT_FALSE(again->notice.has_value());

  // "New Session" takes a name no live session and no local tab has.
  answerPicker([](SessionPickerDialog& picker) { picker.chooseNew(); });
  open(profile("dev"));
  auto fresh = lastTab();
  ASSERT_NE(fresh, again);
  EXPECT_NE(fresh->localSessionName, name);
  EXPECT_NE(fresh->localSessionName, otherName);
  EXPECT_EQ(fresh->status, "Running");

  // Cancelling the picker opens nothing.
  const int beforeCancel = tabCount();
  dialogs->enqueue([](QDialog&) { return int(QDialog::Rejected); });
  open(profile("dev"));
  EXPECT_EQ(tabCount(), beforeCancel);
  EXPECT_EQ(dialogs->askedTitles().size(), 4u);
}

TEST_F(LocalTerminalTest, AnOlderBackendIsNoticedOnReattach) {
  openPage();
  open(profile("dev"));
  auto first = lastTab();
  const std::string name = *first->localSessionName;
  runCoroutine(app.uiExecutor(), page->closeTab(tabCount() - 1));
  // The session now runs "another" build than the app's daemon executable.
  {
    std::ofstream build(manager().buildPath(name), std::ios::trunc);
    build << std::string(64, '0') << "\n";
  }
  open(profile("dev"), name);
  auto tab = lastTab();
  EXPECT_EQ(tab->status, "Re-attached");
  EXPECT_TRUE(consoleShows(
      QStringLiteral("[Local: dev [%1]] Session is running an older backend from a previous Ternova version.")
          .arg(QString::fromStdString(name))));
  ASSERT_TRUE(tab->notice.has_value());
  EXPECT_EQ(*tab->notice,
            "This session was started by an older version of Ternova and still runs its backend. Restart the "
            "session to pick up fixes from this version.");
  EXPECT_FALSE(tab->noticeIsError);
  EXPECT_TRUE(page->tabNotice()->isVisible());
  EXPECT_TRUE(page->tabNotice()->restartButton()->isVisible());
}

TEST_F(LocalTerminalTest, ASessionWithoutAPinFailsAuthenticationAndOpensNoShell) {
  openPage();
  open(profile("dev"));
  const std::string name = *lastTab()->localSessionName;
  runCoroutine(app.uiExecutor(), page->closeTab(tabCount() - 1));
  ASSERT_TRUE(page->muxSessionStore().has_value());
  trel::MuxSessionStore store = *page->muxSessionStore();
  store.removeSync("local", name);

  open(profile("dev"), name);
  auto tab = lastTab();
  EXPECT_EQ(tab->status, "Auth Failed");
  EXPECT_FALSE(tab->isConnecting);
  EXPECT_EQ(tab->muxConnection, nullptr);
  const QString warning =
      QStringLiteral("[Security Warning] Local background session \"%1\" failed authentication: ")
          .arg(QString::fromStdString(name));
  EXPECT_TRUE(shows(tab, warning));
  EXPECT_TRUE(consoleShows(warning));
  ASSERT_TRUE(tab->notice.has_value());
  EXPECT_TRUE(tab->notice->startsWith("Session authentication failed: Background session \""));
  EXPECT_TRUE(tab->noticeIsError);
}

TEST_F(LocalTerminalTest, StoppingMarksEveryTabOfTheSessionAndEndsTheDaemon) {
  openPage();
  open(profile("dev"));
  auto first = lastTab();
  const std::string name = *first->localSessionName;
  // A second tab on the same session, and one on another session that stays.
  open(profile("dev"), name);
  auto second = lastTab();
  ASSERT_EQ(second->status, "Re-attached");
  open(profile("dev"), "KEEPME");
  auto other = lastTab();
  const pid_t pid = daemonPid(name);
  ASSERT_GT(pid, 0);

  runCoroutine(app.uiExecutor(), page->stopLocalSession(name));
  for (const auto& tab : {first, second}) {
    EXPECT_EQ(tab->status, "Stopped");
    EXPECT_EQ(tab->muxConnection, nullptr);
  }
  EXPECT_EQ(other->status, "Running");
  EXPECT_FALSE(manager().isAliveSync(name));
  EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_FALSE(std::any_of(page->liveLocalSessions().begin(), page->liveLocalSessions().end(),
                           [&](const auto& s) { return s.name == name; }));
  EXPECT_TRUE(settled());
  const QString line =
      QStringLiteral("[Local] Stopped background session \"%1\".").arg(QString::fromStdString(name));
  EXPECT_EQ(console().count(line), 1);
  // A deliberate stop is no lost connection, and typing into a stopped tab reaches nothing.
  EXPECT_FALSE(allText(first->terminal).contains("Connection lost"));
  EXPECT_FALSE(allText(second->terminal).contains("Connection lost"));
  EXPECT_EQ(first->status, "Stopped");
}

TEST_F(LocalTerminalTest, AKilledDaemonLeavesTheTabDisconnectedNotRunning) {
  openPage();
  open(profile("dev"));
  auto tab = lastTab();
  const std::string name = *tab->localSessionName;
  ASSERT_EQ(tab->status, "Running");
  const pid_t pid = daemonPid(name);
  ASSERT_GT(pid, 0);

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(waitUntil([&] { return tab->status == "Disconnected"; })) << tab->status.toStdString();
  EXPECT_TRUE(
      shows(tab, QStringLiteral("[Connection lost \u2014 session %1]").arg(QString::fromStdString(name))));
  EXPECT_EQ(tab->muxConnection, nullptr);
  EXPECT_FALSE(tab->isConnected());
  EXPECT_TRUE(
      consoleShows(QStringLiteral("[Local: dev [%1]] Connection lost").arg(QString::fromStdString(name))));
  EXPECT_FALSE(std::any_of(page->liveLocalSessions().begin(), page->liveLocalSessions().end(),
                           [&](const auto& s) { return s.name == name; }));
  EXPECT_FALSE(allText(tab->terminal).contains("Local session ended"));
}

TEST_F(LocalTerminalTest, RestartEndsTheSessionAndOpensANewOneForTheSameProfile) {
  openPage();
  open(profile("dev"));
  auto tab = lastTab();
  const std::string oldName = *tab->localSessionName;
  const int tabsBefore = tabCount();

  answerRestart();
  runCoroutine(app.uiExecutor(), page->restartLocalSession(tab));
  ASSERT_EQ(dialogs->askedTitles().size(), 1u);
  EXPECT_EQ(dialogs->askedTitles()[0], "Restart session?");
  EXPECT_FALSE(manager().isAliveSync(oldName));
  EXPECT_EQ(std::find(page->tabs().begin(), page->tabs().end(), tab), page->tabs().end());
  EXPECT_EQ(tabCount(), tabsBefore);
  auto fresh = lastTab();
  ASSERT_TRUE(fresh->localSessionName.has_value());
  EXPECT_NE(*fresh->localSessionName, oldName);
  EXPECT_EQ(fresh->status, "Running");
  EXPECT_EQ(fresh->localProfile, profile("dev"));
  EXPECT_EQ(fresh->title, QString::fromStdString("dev [" + *fresh->localSessionName + "]"));
  EXPECT_TRUE(consoleShows(
      QStringLiteral("[Local] Stopped background session \"%1\".").arg(QString::fromStdString(oldName))));

  // Declining keeps everything as it is.
  dialogs->enqueue([](QDialog&) { return int(QDialog::Rejected); });
  runCoroutine(app.uiExecutor(), page->restartLocalSession(fresh));
  EXPECT_EQ(fresh->status, "Running");
  EXPECT_TRUE(manager().isAliveSync(*fresh->localSessionName));
}

TEST_F(LocalTerminalTest, TheNoticeBannersRestartRestartsALocalSession) {
  openPage();
  open(profile("dev"));
  auto tab = lastTab();
  const std::string oldName = *tab->localSessionName;
  tab->notice = QStringLiteral("check");
  page->tabsChanged();
  ASSERT_TRUE(page->tabNotice()->restartButton()->isVisible());

  answerRestart();
  page->tabNotice()->restartButton()->click();
  EXPECT_TRUE(waitUntil([&] {
    auto last = lastTab();
    return last != tab && last->localSessionName != oldName && last->status == "Running";
  }));
  EXPECT_FALSE(manager().isAliveSync(oldName));
}

TEST_F(LocalTerminalTest, APinStoreThatCannotBeReadFailsARestartButNotAStop) {
  openPage();
  open(profile("dev"));
  auto stopping = lastTab();
  const std::string stoppingName = *stopping->localSessionName;
  open(profile("dev"), "RESTRT");
  auto restarting = lastTab();
  const int tabsBefore = tabCount();

  // Ending a session drops its pin and a new one stores one: make the store unreadable.
  const fs::path store = trelDir() / "mux_sessions.json";
  ASSERT_TRUE(fs::is_regular_file(store));
  fs::remove(store);
  fs::create_directory(store);
  struct RestoreStore {
    fs::path path;
    ~RestoreStore() { fs::remove_all(path); }
  } restore{store};
  const QString unreadable = QStringLiteral("cannot read file: Is a directory");

  // Stop, as the profile row's button starts it: the session ends, and the pin left
  // behind is no failure of the stop.
  page->startStopLocalSession(stoppingName);
  EXPECT_TRUE(consoleShows(
      QStringLiteral("[Local] Stopped background session \"%1\".").arg(QString::fromStdString(stoppingName))))
      << console().toStdString();
  EXPECT_FALSE(manager().isAliveSync(stoppingName));
  // The pin left behind is reported as a warning, never as a failure of the stop.
  ASSERT_TRUE(waitUntil([&] { return console().contains(unreadable); })) << console().toStdString();
  for (const QString& line : console().split(QLatin1Char('\n'))) {
    if (line.contains(unreadable)) {
      EXPECT_TRUE(line.contains(QStringLiteral("[Warning]"))) << line.toStdString();
    }
  }

  // Restart, from the notice banner: the old session ends, and the new one cannot store
  // its pin, which the console reports with the file's name.
  restarting->notice = QStringLiteral("check");
  page->tabsChanged();
  answerRestart();
  page->tabNotice()->restartButton()->click();
  EXPECT_TRUE(waitUntil([&] {
    return console().contains(
        QStringLiteral("[Error] Failed to start local session \"/bin/sh\": filesystem error: ") + unreadable +
        QStringLiteral(" [") + QString::fromStdString(store.string()) + QStringLiteral("]"));
  })) << console().toStdString();
  EXPECT_EQ(dialogs->askedTitles(), std::vector<QString>{QStringLiteral("Restart session?")});
  EXPECT_TRUE(settled());
  EXPECT_EQ(tabCount(), tabsBefore);
  EXPECT_FALSE(manager().isAliveSync("RESTRT"));
}

TEST_F(LocalTerminalTest, ATabClosedWhileAttachingDetachesAndKeepsTheSession) {
  openPage();
  // The tab is closed the moment it appears, while its session is still being started.
  std::optional<std::string> name;
  QMetaObject::Connection closer =
      QObject::connect(page.get(), &TernovaTerminalPage::rebuilt, page.get(), [&] {
        auto tab = page->tabs().back();
        if (name || tab->type != ConsoleTabType::local || tab->status != "Attaching...") return;
        name = tab->localSessionName;
        page->closeTabById(tab->id);
      });
  open(profile("dev"));
  QObject::disconnect(closer);
  ASSERT_TRUE(name.has_value());
  EXPECT_TRUE(std::none_of(page->tabs().begin(), page->tabs().end(),
                           [](const auto& tab) { return tab->type == ConsoleTabType::local; }));
  EXPECT_TRUE(settled());
  EXPECT_TRUE(manager().isAliveSync(*name));
  EXPECT_FALSE(console().contains("Started authenticated background session"));
  EXPECT_FALSE(console().contains("[Error]"));

  // Nothing holds the session: it is offered and re-attached as any detached one.
  answerPicker([&](SessionPickerDialog& picker) { picker.chooseSession(*name); });
  open(profile("dev"));
  EXPECT_EQ(lastTab()->localSessionName, name);
  EXPECT_EQ(lastTab()->status, "Re-attached");
}

TEST_F(LocalTerminalTest, TheFramesOfOneReadReachTheTerminalInOrderBeforeTheEnd) {
  // One read holding many output frames, the last ending inside a character; then the stream ends.
  auto chunks = std::make_shared<std::deque<trel::Bytes>>();
  trel::Bytes chunk;
  QStringList expected;
  auto addFrame = [&](trel::ByteView payload) {
    const trel::Bytes frame = trel::MuxFrame::encode(trel::MuxFrame::kOutput, payload);
    chunk.insert(chunk.end(), frame.begin(), frame.end());
  };
  for (int i = 0; i < 40; ++i) {
    const std::string line = "line-" + std::to_string(i);
    addFrame(trel::asBytes(line + "\r\n"));
    expected << QString::fromStdString(line);
  }
  addFrame(trel::asBytes("end\xE2\x82"));
  expected << QStringLiteral("end\uFFFD");
  chunks->push_back(std::move(chunk));
  trel::MuxConnection::ChunkSource source = [chunks]() -> asio::awaitable<std::optional<trel::Bytes>> {
    if (chunks->empty()) co_return std::nullopt;
    trel::Bytes next = std::move(chunks->front());
    chunks->pop_front();
    co_return next;
  };
  trel::MuxConnection::CloseFunction close = []() -> asio::awaitable<void> { co_return; };
  std::shared_ptr<trel::MuxConnection> connection =
      trel::MuxConnection::overStream(app.uiExecutor(), close, source, [](trel::Bytes) {});

  TerminalView terminal;
  wireMuxTerminal(QPointer<TerminalView>(&terminal), connection);
  ASSERT_TRUE(waitUntil([&] { return allText(&terminal).contains(expected.last()); }))
      << allText(&terminal).toStdString();
  QStringList shown;
  for (const QString& line : allText(&terminal).split(QLatin1Char('\n'))) {
    if (!line.trimmed().isEmpty()) shown << line.trimmed();
  }
  EXPECT_EQ(shown, expected);
}

TEST_F(LocalTerminalTest, AFailingStreamEndsWithItsErrorInRed) {
  // The session's transport fails after some output: the output stays and the error follows.
  auto reads = std::make_shared<int>(0);
  trel::MuxConnection::ChunkSource source = [reads]() -> asio::awaitable<std::optional<trel::Bytes>> {
    if ((*reads)++ == 0)
      co_return trel::MuxFrame::encode(trel::MuxFrame::kOutput, trel::asBytes("before\r\n"));
    throw std::runtime_error("Connection reset by peer");
  };
  trel::MuxConnection::CloseFunction close = []() -> asio::awaitable<void> { co_return; };
  std::shared_ptr<trel::MuxConnection> connection =
      trel::MuxConnection::overStream(app.uiExecutor(), close, source, [](trel::Bytes) {});
  TerminalView terminal;
  wireMuxTerminal(QPointer<TerminalView>(&terminal), connection);
  ASSERT_TRUE(waitUntil([&] {
    return allText(&terminal).contains("[Error] stream: Connection reset by peer");
  })) << allText(&terminal).toStdString();
  EXPECT_LT(allText(&terminal).indexOf("before"), allText(&terminal).indexOf("[Error] stream:"));
  EXPECT_EQ(connection->streamError(), std::optional<std::string>("Connection reset by peer"));
}

TEST_F(LocalTerminalTest, AFloodOfOutputEndsWithItsLastLine) {
  openPage();
  open(profile("dev"));
  auto tab = lastTab();
  // Far more than the terminal takes at once: reading pauses and resumes until all is shown.
  type(tab, "head -c 2000000 /dev/zero | tr '\\0' x | fold -w 100; echo; echo flood-$((6*7))\r");
  EXPECT_TRUE(waitUntil([&] { return tab->terminal->screenText().contains("flood-42"); }, 120s));
  EXPECT_EQ(tab->status, "Running");
  ASSERT_NE(tab->muxConnection, nullptr);
  EXPECT_FALSE(tab->muxConnection->readingPaused());
}

// ---------------------------------------------------------------------------
// The new-profile dialog, with the real dialogs

class LocalProfileDialogTest : public LocalTerminalTest {
 protected:
  void SetUp() override { app.setDialogService(std::make_unique<QtDialogService>()); }

  /// Starts the dialog and waits until it shows.
  LocalProfileDialog* startDialog() {
    done = false;
    asio::co_spawn(app.uiExecutor(), page->newLocalProfileDialog(),
                   [this](std::exception_ptr) { done = true; });
    LocalProfileDialog* dialog = nullptr;
    waitUntil([&] {
      dialog = page->findChild<LocalProfileDialog*>();
      return dialog != nullptr && dialog->isVisible();
    });
    return dialog;
  }

  bool finished() {
    return waitUntil([&] { return done; }, 60s);
  }

  bool done = false;
};

TEST_F(LocalProfileDialogTest, ItsFieldsHintsAndButtons) {
  openPage();
  ScopedEnv shell("SHELL", "/bin/sh");
  LocalProfileDialog* dialog = startDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "New Local Terminal");
  EXPECT_EQ(dialog->width(), 380);
  EXPECT_EQ(dialog->nameField()->label(), "Profile Name");
  EXPECT_EQ(dialog->nameField()->lineEdit()->placeholderText(), "e.g. project-shell");
  EXPECT_EQ(dialog->shellField()->label(), "Shell");
  EXPECT_EQ(dialog->shell(), "/bin/sh");
  EXPECT_EQ(dialog->shellField()->lineEdit()->placeholderText(), "/bin/sh");
  EXPECT_EQ(dialog->workingDirectoryField()->label(), "Working Directory (optional)");
  EXPECT_EQ(dialog->workingDirectoryField()->lineEdit()->placeholderText(), "defaults to home");
  EXPECT_EQ(dialog->browseButton()->toolTip(), "Browse for directory");
  EXPECT_EQ(dialog->cancelButton()->text(), "Cancel");
  EXPECT_EQ(dialog->saveButton()->text(), "Save");
  // The doubled ampersand shows as one, not as a shortcut marker.
  EXPECT_EQ(dialog->saveAndLaunchButton()->text(), "Save && Launch");
  EXPECT_TRUE(waitUntil([&] { return dialog->nameField()->lineEdit()->hasFocus(); }));

  // "Browse for directory" puts the picked directory into the field.
  app.channels().setHandler(file_dialog_channel::kName,
                            [](const QString& method, const QVariantMap&) -> asio::awaitable<QVariant> {
                              if (method == file_dialog_channel::kGetDirectoryPath)
                                co_return QVariant("/srv/picked");
                              co_return QVariant();
                            });
  dialog->browseButton()->click();
  EXPECT_TRUE(waitUntil([&] { return dialog->workingDirectory() == "/srv/picked"; }));

  // Cancel saves nothing.
  dialog->cancelButton()->click();
  ASSERT_TRUE(finished());
  EXPECT_TRUE(page->localProfiles().empty());
}

TEST_F(LocalProfileDialogTest, SaveStoresTheProfileAndSaveAndLaunchAlsoOpensIt) {
  openPage();
  const int tabsBefore = tabCount();

  LocalProfileDialog* dialog = startDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->nameField()->lineEdit()->setText(" proj ");
  dialog->shellField()->lineEdit()->setText("/bin/sh ");
  dialog->saveButton()->click();
  ASSERT_TRUE(finished());
  ASSERT_EQ(page->localProfiles().size(), 1u);
  EXPECT_EQ(page->localProfiles()[0], (LocalTerminalProfile{"proj", "/bin/sh", ""}));
  EXPECT_TRUE(consoleShows("[Info] Saved local profile \"proj\" to ~/.ternova/profiles.json"));
  EXPECT_EQ(tabCount(), tabsBefore);

  dialog = startDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->nameField()->lineEdit()->setText("launched");
  dialog->shellField()->lineEdit()->setText("/bin/sh");
  dialog->setWorkingDirectory(QString::fromStdString(root().string()));
  dialog->saveAndLaunchButton()->click();
  ASSERT_TRUE(finished());
  ASSERT_EQ(page->localProfiles().size(), 2u);
  EXPECT_EQ(page->localProfiles()[1], (LocalTerminalProfile{"launched", "/bin/sh", root().string()}));
  ASSERT_EQ(tabCount(), tabsBefore + 1);
  EXPECT_TRUE(lastTab()->title.startsWith("launched ["));
  EXPECT_EQ(lastTab()->status, "Running");
}

TEST_F(LocalProfileDialogTest, ANameAndAShellAreRequired) {
  openPage();
  for (const char* field : {"name", "shell"}) {
    SCOPED_TRACE(field);
    LocalProfileDialog* dialog = startDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->nameField()->lineEdit()->setText(std::string(field) == "name" ? "  " : "named");
    dialog->shellField()->lineEdit()->setText(std::string(field) == "shell" ? " " : "/bin/sh");
    dialog->saveAndLaunchButton()->click();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(consoleShows("[Error] Local profile needs a name and a shell."));
    FloatingMessage* message = FloatingMessage::current(page.get());
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), "Local profile needs a name and a shell.");
    EXPECT_TRUE(page->localProfiles().empty());
  }
}

TEST_F(LocalProfileDialogTest, TheDirectoryPickerReportsItsFailure) {
  openPage();
  // No file-dialog service is registered.
  std::optional<QString> picked = runCoroutine(app.uiExecutor(), page->pickDirectory());
  EXPECT_FALSE(picked.has_value());
  EXPECT_TRUE(consoleShows("[Error] Could not open directory picker: "));
}

// ---------------------------------------------------------------------------
// The saved-profile rows

TEST_F(LocalTerminalTest, AStopGoesOnAfterThePageIsGone) {
  // A shell that notes the hang-up and stays until it is killed, so the stop is still
  // waiting for its daemon when the page goes.
  const fs::path hungUp = root() / "hung-up";
  const fs::path shell = root() / "stubborn-shell";
  {
    std::ofstream script(shell);
    script << "#!/bin/sh\ntrap 'echo > " << hungUp.string() << "' HUP\nwhile :; do sleep 5 & wait $!; done\n";
  }
  fs::permissions(shell, fs::perms::owner_all);
  openPage();
  open(LocalTerminalProfile{"dev", shell.string(), ""}, "GOING");
  ASSERT_TRUE(waitUntil([&] { return lastTab()->status == "Running"; }));
  page->startStopLocalSession("GOING");
  ASSERT_TRUE(waitUntil([&] { return fs::exists(hungUp); }));
  page.reset();
  trel::MuxManager fresh(app.uiExecutor(), trelDir() / "mux", {std::string(TERNOVA_TEST_VARE)}, {});
  EXPECT_TRUE(waitUntil([&] { return fresh.listSessionsSync().empty(); }));
  EXPECT_TRUE(settled());
}

TEST_F(LocalTerminalTest, ProfileRowsOpenStopAndCountLiveSessions) {
  fs::create_directories(root() / "ternova");
  {
    std::ofstream out(root() / "ternova" / "profiles.json");
    out << R"({"profiles": [{"name": "dev", "shell": "/bin/sh", "workingDirectory": ""},)"
        << R"( {"name": "ops", "shell": "/bin/zsh", "workingDirectory": "/srv"}]})";
  }
  openPage();
  auto* list = page->findChild<ProfileSidebar*>();
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(waitUntil([&] { return list->isSettled() && list->localProfileRows().size() == 2; }));
  QModelIndex dev = list->localProfileRow("dev");
  ASSERT_TRUE(dev.isValid());
  EXPECT_EQ(dev.data(ProfileListModel::SubtitleRole).toString(), "sh");
  EXPECT_EQ(list->localProfileRow("ops").data(ProfileListModel::SubtitleRole).toString(), "zsh \u2022 /srv");
  EXPECT_FALSE(list->rowButton(dev, "stopLocalProfileButton").has_value());
  EXPECT_EQ(testing_util::rowButtonToolTip(*list, dev, "openLocalProfileButton"),
            "Open local terminal \"dev\"");

  // The open button opens the profile.
  const int tabsBefore = tabCount();
  ASSERT_TRUE(testing_util::clickRowButton(*list, dev, "openLocalProfileButton"));
  ASSERT_TRUE(waitUntil([&] { return tabCount() == tabsBefore + 1 && lastTab()->status == "Running"; }));
  const std::string firstName = lastTab()->localSessionName.value_or("");
  open(profile("dev"), "SECOND");
  ASSERT_TRUE(waitUntil([&] { return list->liveSessionCount("dev") == 2; }));
  ASSERT_TRUE(waitUntil([&] { return list->isSettled(); }));
  dev = list->localProfileRow("dev");
  ASSERT_TRUE(dev.isValid());
  EXPECT_EQ(dev.data(ProfileListModel::LiveSessionsRole).toInt(), 2);
  EXPECT_EQ(testing_util::rowButtonToolTip(*list, dev, "stopLocalProfileButton"),
            "Stop all 2 background sessions");
  EXPECT_EQ(testing_util::rowButtonToolTip(*list, dev, "openLocalProfileButton"),
            "Choose or start session for \"dev\"");

  // Stop ends both, in turn.
  ASSERT_TRUE(testing_util::clickRowButton(*list, dev, "stopLocalProfileButton"));
  EXPECT_TRUE(waitUntil([&] { return list->liveSessionCount("dev") == 0; }));
  EXPECT_TRUE(waitUntil([&] {
    const QModelIndex row = list->localProfileRow("dev");
    return row.isValid() && !list->rowButton(row, "stopLocalProfileButton").has_value();
  }));
  EXPECT_TRUE(consoleShows("[Local] Stopped background session \"SECOND\"."));
  // Each stop ends once its daemon is gone (which ends every client with its exit frame).
  EXPECT_TRUE(consoleShows(
      QStringLiteral("[Local] Stopped background session \"%1\".").arg(QString::fromStdString(firstName))));
  EXPECT_TRUE(settled());

  // "+" offers a new local terminal.
  QStringList entries;
  for (QAction* action : list->newProfileMenu()->actions()) entries << action->text();
  EXPECT_TRUE(entries.contains("New Local Terminal"));
  EXPECT_TRUE(entries.contains("New SSH Profile"));
  EXPECT_EQ(list->newProfileButton()->toolTip(), "New Profile");
}

}  // namespace
}  // namespace ternova
