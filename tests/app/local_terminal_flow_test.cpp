// The local terminal flow on its own: a fake page around it that records what
// the flow shows, and the built session daemon under it. Opening, the exit of
// the shell, a stop the user asked for, the session picker, a refused
// session, no daemon at all, and a page or flow that goes while the flow waits.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>
#include <QTemporaryDir>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/trel_dir.h"
#include "page/console_tab.h"
#include "page/flows/local_terminal_flow.h"
#include "page/mux_terminal.h"
#include "qt_test_util.h"
#include "terminal/mux_connection.h"
#include "terminal/mux_manager.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::allText;
using testing_util::runCoroutine;
using testing_util::waitUntil;

/// Stands in for the page: keeps the tabs, records every line, message and
/// question, and answers the picker and the restart question from scripts.
class RecordingLocalHost final : public LocalTerminalFlow::Host {
 public:
  RecordingLocalHost(AppRuntime& runtime, std::shared_ptr<trel::MuxManager> manager)
      : runtime_(runtime), manager_(std::move(manager)) {}
  // Each tab is in one of the two lists, because closeTab() moves it from the first to the second,
  // so no view is deleted twice. Deleting a null pointer does nothing, which covers a view that
  // has already gone.
  ~RecordingLocalHost() override {
    for (const auto& tab : tabList) delete tab->terminal.data();
    for (const auto& tab : closedTabs) delete tab->terminal.data();
  }

  bool alive() const override { return isAlive; }
  AppRuntime& runtime() override { return runtime_; }
  std::shared_ptr<trel::MuxManager> muxManager() override { return manager_; }
  const std::vector<std::shared_ptr<ConsoleTab>>& tabs() const override { return tabList; }
  // The hook runs inside the call, before the flow gets control back. A test can use it to change
  // the world at the exact point between adding the tab and attaching its session.
  void addTab(std::shared_ptr<ConsoleTab> tab) override {
    tabList.push_back(tab);
    selected = tab;
    if (onTabAdded) onTabAdded(*tab);
  }
  void selectTab(const std::shared_ptr<ConsoleTab>& tab) override { selected = tab; }
  void log(const QString& line) override { lines << line; }
  void showFailure(const QString& text, int) override { failures << text; }
  void tabsChanged() override { ++changes; }
  void refreshLiveSessions() override { ++refreshes; }

  /// Like the page: the tab goes and its session is detached, never ended.
  asio::awaitable<void> closeTab(std::shared_ptr<ConsoleTab> tab) override {
    std::erase(tabList, tab);
    closedTabs.push_back(tab);
    // The callbacks are cleared before the detach starts, so what the closing connection still
    // delivers does not reach a tab that has been closed.
    clearTerminalCallbacks(tab->terminal);
    // The exchange empties the tab's pointer at once, while the background task keeps the
    // connection alive until the detach is done. closeTab() itself does not wait for it; a test
    // that needs the detach finished calls settled().
    if (std::shared_ptr<trel::MuxConnection> connection = std::exchange(tab->muxConnection, nullptr)) {
      runtime_.runInBackground([connection]() -> asio::awaitable<void> {
        asio::awaitable<void> detaching = connection->detach();
        co_await std::move(detaching);
      });
    }
    co_return;
  }

  asio::awaitable<std::optional<RemoteSessionChoice>> pickSession(
      QString, SessionPickerDialog::OpenInTabTest isOpenInTab, std::vector<trel::MuxSessionInfo> sessions,
      std::string target) override {
    // The offer is recorded before any answer is given, and isOpenInTab is asked for each session
    // here, so it reflects the tabs as they are when the picker opens.
    Offer offer{target, {}, {}};
    for (const trel::MuxSessionInfo& session : sessions) {
      offer.names.push_back(session.name);
      offer.openInTab.push_back(isOpenInTab(session.name));
    }
    offers.push_back(offer);
    // With no scripted pick left the answer is nullopt, the same as a user who cancels.
    std::optional<RemoteSessionChoice> choice;
    if (!picks.empty()) {
      choice = picks.front();
      picks.pop_front();
    }
    // What the user does while the picker shows; it may end this host.
    std::function<void()> meanwhile = std::exchange(whilePicking, nullptr);
    if (meanwhile) meanwhile();
    co_return choice;
  }

  asio::awaitable<bool> confirmRestart(std::shared_ptr<ConsoleTab>) override {
    ++restartQuestions;
    co_return restartAnswer;
  }

  // One call of the picker; `names` and `openInTab` run in parallel, so entry i of both describes
  // the same session.
  struct Offer {
    std::string target;
    std::vector<std::string> names;
    std::vector<bool> openInTab;
  };

  bool isAlive = true;
  std::vector<std::shared_ptr<ConsoleTab>> tabList;
  // Closed tabs are kept so that a test can still read their terminals and the destructor can
  // delete the views.
  std::vector<std::shared_ptr<ConsoleTab>> closedTabs;
  std::shared_ptr<ConsoleTab> selected;
  QStringList lines;
  QStringList failures;
  int changes = 0;
  int refreshes = 0;
  std::vector<Offer> offers;
  std::deque<std::optional<RemoteSessionChoice>> picks;
  std::function<void()> whilePicking;
  std::function<void(ConsoleTab&)> onTabAdded;
  int restartQuestions = 0;
  bool restartAnswer = true;

 private:
  AppRuntime& runtime_;
  std::shared_ptr<trel::MuxManager> manager_;
};

class LocalTerminalFlowTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // The keys, the session store and the daemon's directory all lie under the temporary
    // directory, so a test does not meet the sessions of the user who runs it or of another test.
    trel::TrelDirectory trelDirectory(root() / "trel");
    trel::MuxManagerOptions options;
    options.initiator = trelDirectory.loadOrCreateMuxInitiatorSync();
    options.store = trelDirectory.openMuxSessionStore();
    // The store is copied out before the options are moved into the manager. One test uses this
    // copy to remove a session's entry behind the manager's back.
    store = options.store;
    manager =
        std::make_shared<trel::MuxManager>(app.uiExecutor(), root() / "trel" / "mux",
                                           std::vector<std::string>{TERNOVA_TEST_VARE}, std::move(options));
    makeFlow(manager);
  }

  // Sessions are killed through the manager and not through the host, because a test may have
  // destroyed the flow and its host by now. The flow goes next, then the tasks it left running are
  // finished while the app still exists. Events are sent in several rounds, since handling one may
  // post another.
  void TearDown() override {
    // No daemon of a test outlives it.
    for (const trel::MuxSessionInfo& session : manager->listSessionsSync()) {
      runCoroutine(app.uiExecutor(), manager->kill(session.name), 30s);
    }
    flow.reset();
    app.finishBackgroundTasks();
    for (int round = 0; round < 10; ++round) QCoreApplication::sendPostedEvents();
  }

  // The flow owns the host and `host` only points into it, so the pointer is good for as long as
  // this flow lives. Calling this again replaces both; the old host is destroyed when `flow` is
  // assigned.
  void makeFlow(std::shared_ptr<trel::MuxManager> sessions) {
    auto recording = std::make_unique<RecordingLocalHost>(app, std::move(sessions));
    host = recording.get();
    flow = std::make_shared<LocalTerminalFlow>(std::move(recording));
  }

  fs::path root() const { return dir.path().toStdString(); }

  static LocalTerminalProfile profile(const std::string& name) {
    return LocalTerminalProfile{name, "/bin/sh", ""};
  }

  // Runs the flow until its open() has finished, so a test sees the final state on the next line.
  // Without a name the flow decides between a new session and the picker; with one it goes
  // straight to that session.
  void open(std::optional<LocalTerminalProfile> p, std::optional<std::string> name = std::nullopt) {
    runCoroutine(app.uiExecutor(), flow->open(std::move(p), std::move(name)), 60s);
  }

  std::shared_ptr<ConsoleTab> lastTab() const { return host->tabList.back(); }
  static bool shows(const std::shared_ptr<ConsoleTab>& tab, const QString& text) {
    return waitUntil([&] { return allText(tab->terminal).contains(text); });
  }
  // The bytes are emitted as the view's own keyboard signal, so the view needs neither focus nor a
  // window. Enter is "\r", as a terminal sends it.
  static void type(const std::shared_ptr<ConsoleTab>& tab, const QByteArray& keys) {
    ASSERT_TRUE(tab->terminal);
    emit tab->terminal->keyboardOutput(keys);
  }
  /// Waits until the tasks the flow left running (detaches, reports) are done.
  bool settled() {
    return waitUntil([&] { return app.backgroundTasks() == 0; });
  }

  // Members are destroyed in reverse order, and that order matters: the flow's host holds a
  // reference to `app`, so the flow goes before it, and the directory goes last, after everything
  // that keeps files in it.
  QTemporaryDir dir;
  TernovaApp app;
  std::optional<trel::MuxSessionStore> store;
  std::shared_ptr<trel::MuxManager> manager;
  std::shared_ptr<LocalTerminalFlow> flow;
  RecordingLocalHost* host = nullptr;
};

TEST_F(LocalTerminalFlowTest, OpensARunningSessionThatTakesKeystrokesAndReportsTheShellsExit) {
  open(profile("dev"));
  ASSERT_EQ(host->tabList.size(), 1u);
  auto tab = lastTab();
  EXPECT_EQ(host->selected, tab);
  ASSERT_TRUE(tab->localSessionName.has_value());
  const std::string name = *tab->localSessionName;
  const QString shownName = QString::fromStdString(name);
  EXPECT_EQ(tab->type, ConsoleTabType::local);
  EXPECT_TRUE(tab->id.startsWith("local_"));
  EXPECT_EQ(tab->title, "dev [" + shownName + "]");
  EXPECT_EQ(tab->hostTarget, "/bin/sh");
  EXPECT_EQ(tab->localProfile, profile("dev"));
  EXPECT_EQ(tab->status, "Running");
  EXPECT_FALSE(tab->isConnecting);
  ASSERT_NE(tab->muxConnection, nullptr);
  EXPECT_GE(host->refreshes, 1);
  // The whole list is compared, so an extra line would fail as well as a missing one.
  EXPECT_EQ(host->lines, QStringList{"[Local: dev [" + shownName +
                                     "]] Started authenticated background session \"/bin/sh\"."});
  EXPECT_TRUE(host->offers.empty());
  std::vector<trel::MuxSessionInfo> grouped = manager->listSessionsSync("dev");
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped[0].name, name);

  // The shell does the sum, so the text looked for cannot come from the echo of the typed command:
  // that shows mark-$((40+2)), and only the output has mark-42.
  type(tab, "echo \"$TERM\" mark-$((40+2))\r");
  EXPECT_TRUE(shows(tab, "xterm-256color mark-42"));

  // The shell's end is reported once, and the closing connection after it is no lost connection.
  type(tab, "exit 3\r");
  EXPECT_TRUE(shows(tab, "[Local session ended, exit status 3]"));
  EXPECT_TRUE(waitUntil([&] { return tab->status == "Exited"; }));
  EXPECT_EQ(tab->muxConnection, nullptr);
  // The reports run in the background. Counting before they are done could miss a second report of
  // the same exit that arrives late.
  EXPECT_TRUE(settled());
  EXPECT_EQ(host->lines.count("[Local: dev [" + shownName + "]] Session ended (exit 3)."), 1);
  EXPECT_FALSE(allText(tab->terminal).contains("Connection lost"));
  EXPECT_EQ(tab->status, "Exited");
}

TEST_F(LocalTerminalFlowTest, AStopMarksEveryTabOfTheSessionStoppedAndReportsNoExit) {
  open(profile("dev"));
  auto first = lastTab();
  const std::string name = *first->localSessionName;
  // Naming a session that is alive attaches another tab to it, hence "Re-attached". KEEPME below
  // names none that exists, so it is created and reads "Running".
  open(profile("dev"), name);
  auto second = lastTab();
  ASSERT_EQ(second->status, "Re-attached");
  open(profile("dev"), "KEEPME");
  auto other = lastTab();
  ASSERT_EQ(other->status, "Running");

  // The stop is given a session name, not a tab, so it has to find both tabs of that session and
  // leave the third alone.
  runCoroutine(app.uiExecutor(), flow->stop(name), 60s);
  for (const auto& tab : {first, second}) {
    EXPECT_EQ(tab->status, "Stopped");
    EXPECT_FALSE(tab->isConnecting);
    EXPECT_EQ(tab->muxConnection, nullptr);
  }
  EXPECT_EQ(other->status, "Running");
  EXPECT_FALSE(manager->isAliveSync(name));
  EXPECT_TRUE(manager->isAliveSync("KEEPME"));
  EXPECT_TRUE(settled());
  EXPECT_EQ(host->lines.count("[Local] Stopped background session \"" + QString::fromStdString(name) + "\"."),
            1);
  // A stop the user asked for reads as one: no exit status, no lost connection.
  for (const auto& tab : {first, second}) {
    EXPECT_FALSE(allText(tab->terminal).contains("Local session ended"))
        << allText(tab->terminal).toStdString();
    EXPECT_FALSE(allText(tab->terminal).contains("Connection lost"));
    EXPECT_EQ(tab->status, "Stopped");
  }
  EXPECT_FALSE(host->lines.join('\n').contains("Session ended"));
}

TEST_F(LocalTerminalFlowTest, ReopeningOffersTheGroupsSessionsAndTheChoiceDecides) {
  open(profile("dev"));
  auto first = lastTab();
  const std::string name = *first->localSessionName;
  // A second group with a live session of its own: its name must not turn up in the offers for
  // "dev" below.
  open(profile("other"));
  const std::string otherName = *lastTab()->localSessionName;

  struct PickCase {
    const char* what;
    std::optional<RemoteSessionChoice> choice;
    bool opensATab;
  };
  // The two fields of a choice are the name of an existing session and whether to start a new one;
  // nullopt in place of a choice is a cancelled picker.
  const std::vector<PickCase> cases = {
      {"the session open in a tab switches to that tab", RemoteSessionChoice{name, false}, false},
      {"cancelling opens nothing", std::nullopt, false},
      {"a new session takes a name no session and no tab has", RemoteSessionChoice{std::nullopt, true}, true},
  };
  for (const PickCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The newest tab is selected first. In the switching case that is the tab of the other group,
    // so a selection of `first` afterwards must come from the flow.
    host->selected = host->tabList.back();
    host->offers.clear();
    host->picks.push_back(c.choice);
    const std::size_t tabsBefore = host->tabList.size();
    open(profile("dev"));
    ASSERT_EQ(host->offers.size(), 1u);
    // Only the group's sessions, the live one marked as open in a tab.
    EXPECT_EQ(host->offers[0].target, "local");
    EXPECT_EQ(host->offers[0].names, std::vector<std::string>{name});
    EXPECT_EQ(host->offers[0].openInTab, std::vector<bool>{true});
    // For example, with two tabs before, switching and cancelling leave two, and a new session
    // makes three.
    EXPECT_EQ(host->tabList.size(), tabsBefore + (c.opensATab ? 1 : 0));
    if (c.choice && c.choice->name) {
      EXPECT_EQ(host->selected, first);
    }
    if (c.opensATab) {
      auto fresh = lastTab();
      EXPECT_NE(fresh->localSessionName, name);
      EXPECT_NE(fresh->localSessionName, otherName);
      EXPECT_EQ(fresh->status, "Running");
      // Stopped again, so that the next case finds the group as before.
      runCoroutine(app.uiExecutor(), flow->stop(*fresh->localSessionName), 60s);
    }
  }
}

TEST_F(LocalTerminalFlowTest, RestartEndsTheSessionAndOpensANewOneForTheSameProfile) {
  open(profile("dev"));
  auto tab = lastTab();
  const std::string oldName = *tab->localSessionName;

  // Declining comes first and must leave the same session running, so that the second round starts
  // from an untouched tab.
  host->restartAnswer = false;
  runCoroutine(app.uiExecutor(), flow->restart(tab), 60s);
  EXPECT_EQ(host->restartQuestions, 1);
  EXPECT_EQ(tab->status, "Running");
  EXPECT_TRUE(manager->isAliveSync(oldName));

  host->restartAnswer = true;
  runCoroutine(app.uiExecutor(), flow->restart(tab), 60s);
  EXPECT_EQ(host->restartQuestions, 2);
  EXPECT_FALSE(manager->isAliveSync(oldName));
  // One tab in the list, and a different one, means that the old tab was closed and not just left
  // beside the new one. `tab` and the host's closed list still hold the old one, so its terminal
  // can be read at the end.
  ASSERT_EQ(host->tabList.size(), 1u);
  auto fresh = lastTab();
  ASSERT_NE(fresh, tab);
  ASSERT_TRUE(fresh->localSessionName.has_value());
  EXPECT_NE(*fresh->localSessionName, oldName);
  EXPECT_EQ(fresh->localProfile, profile("dev"));
  EXPECT_EQ(fresh->status, "Running");
  EXPECT_TRUE(host->offers.empty());
  EXPECT_FALSE(allText(tab->terminal).contains("Local session ended"));
}

TEST_F(LocalTerminalFlowTest, WithoutASessionManagerOnlyTheUnavailabilityIsReported) {
  // Only the flow gets no manager. The fixture's own one stays set, because TearDown() lists the
  // sessions through it.
  makeFlow(nullptr);
  open(profile("dev"));
  EXPECT_TRUE(host->tabList.empty());
  EXPECT_EQ(host->lines, QStringList{"[Error] Persistent local terminals are unavailable (POSIX desktop + "
                                     "trel-vare backend required)."});
  EXPECT_EQ(host->failures, QStringList{"Persistent local terminals are unavailable here."});
  // A stop without a manager is silent: the count below stays at the one line from the failed
  // open.
  runCoroutine(app.uiExecutor(), flow->stop("ABC123"), 60s);
  EXPECT_EQ(host->lines.size(), 1);
}

TEST_F(LocalTerminalFlowTest, ASessionWithoutItsPinFailsAuthenticationAndOpensNoShell) {
  open(profile("dev"));
  const std::string name = *lastTab()->localSessionName;
  // Closing detaches and leaves the session running, so there is something to attach to again. The
  // detach must be finished before the stored entry is removed, or the two steps would overlap.
  runCoroutine(app.uiExecutor(), host->closeTab(lastTab()));
  ASSERT_TRUE(settled());
  ASSERT_TRUE(store.has_value());
  // Entries are kept by host and session name, with "local" as the host of these sessions. Once it
  // is gone, the client has nothing to check the running session against.
  store->removeSync("local", name);

  open(profile("dev"), name);
  auto tab = lastTab();
  EXPECT_EQ(tab->status, "Auth Failed");
  EXPECT_FALSE(tab->isConnecting);
  EXPECT_EQ(tab->muxConnection, nullptr);
  // Only the fixed beginning is compared, as the reason after the colon comes from the failed
  // authentication itself.
  const QString warning = "[Security Warning] Local background session \"" + QString::fromStdString(name) +
                          "\" failed authentication: ";
  EXPECT_TRUE(shows(tab, warning));
  ASSERT_FALSE(host->lines.isEmpty());
  EXPECT_TRUE(host->lines.last().startsWith(warning));
  ASSERT_TRUE(tab->notice.has_value());
  EXPECT_TRUE(tab->notice->startsWith("Session authentication failed: "));
  EXPECT_TRUE(tab->noticeIsError);
}

TEST_F(LocalTerminalFlowTest, APageDisposedWhileAttachingShowsNothingAndKeepsTheSession) {
  std::optional<std::string> name;
  // The host stops being alive inside addTab(), when the tab exists but the attach has not
  // finished. The flow must notice this when it continues, so the tab keeps the status it was
  // added with.
  host->onTabAdded = [&](ConsoleTab& tab) {
    name = tab.localSessionName;
    host->isAlive = false;
  };
  open(profile("dev"));
  ASSERT_TRUE(name.has_value());
  auto tab = lastTab();
  EXPECT_EQ(tab->status, "Attaching...");
  EXPECT_EQ(tab->muxConnection, nullptr);
  EXPECT_TRUE(host->lines.isEmpty());
  EXPECT_TRUE(settled());
  // The session outlives the page: leaving a page detaches from it and does not end it.
  EXPECT_TRUE(manager->isAliveSync(*name));
}

TEST_F(LocalTerminalFlowTest, AFlowGoneWhileThePickerWaitsOpensNothing) {
  open(profile("dev"));
  const std::string name = *lastTab()->localSessionName;
  // The scripted pick asks for a new session, so a flow that went on after its page had gone would
  // leave a second one in the list below.
  host->picks.push_back(RemoteSessionChoice{std::nullopt, true});
  // The page, and with it its flow and host, goes while the picker shows.
  host->whilePicking = [&] {
    // The pointer is cleared before the reset, because destroying the flow destroys the host it
    // points to.
    host = nullptr;
    flow.reset();
  };
  LocalTerminalFlow* running = flow.get();
  runCoroutine(app.uiExecutor(), running->open(profile("dev")), 60s);
  // This shows that the callback really ran; if the picker had never been asked, the single
  // session below would prove nothing.
  EXPECT_EQ(flow, nullptr);
  // Only the first session exists: nothing was attached for the flow that went.
  std::vector<trel::MuxSessionInfo> sessions = manager->listSessionsSync();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].name, name);
}

}  // namespace
}  // namespace ternova
