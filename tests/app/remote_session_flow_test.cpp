// The persistent remote session flow on its own, through a stand-in for the
// page, against a real sshd with the built daemon as the host's build: a new
// session without asking, the picker on the next attach (another tab's session
// brings that tab forward, "New Session" starts another), the shell's exit, a
// restart, the plain-shell answer when no daemon can be had, and a page that
// goes away while the picker is open.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/ssh_client.h"
#include "connection/channel.h"
#include "directory/trel_dir.h"
#include "page/console_tab.h"
#include "page/flows/remote_session_flow.h"
#include "qt_test_util.h"
#include "remote/remote_mux_host.h"
#include "support/accept_any_host_key.h"
#include "support/sshd_fixture.h"
#include "terminal/mux_connection.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "transport/transport.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::allText;
using testing_util::runCoroutine;
using testing_util::waitUntil;
using Outcome = RemoteSessionFlow::Outcome;

/// The page as the flow sees it, with every answer scripted and every call recorded.
class FakeSessionHost : public RemoteSessionFlow::Host {
 public:
  explicit FakeSessionHost(AppRuntime& app) : app_(app) {}

  bool alive() const override { return isAlive; }
  AppRuntime& runtime() override { return app_; }
  // Hands out a copy of the list. newTab() adds a tab here before attach() runs, so the flow also
  // sees the tab it is working on.
  std::vector<std::shared_ptr<ConsoleTab>> tabs() const override { return shownTabs; }
  void selectTab(const std::shared_ptr<ConsoleTab>& tab) override { selected = tab; }
  void tabsChanged() override { ++changes; }
  void log(const QString& line) override { lines.push_back(line); }
  void closeClient(const std::shared_ptr<trel::SSHClient>& client) override {
    if (client) client->close();
  }
  // Read afresh on each call, so a test can swap the builds between two attaches.
  std::map<std::string, fs::path> remoteAgents() const override { return agents; }
  std::optional<trel::MuxInitiator> muxInitiator() const override { return initiator; }
  std::optional<trel::MuxSessionStore> muxSessionStore() const override { return store; }
  // Never suspends: it records the offer, then answers from the script at once. With no script
  // set, the answer is the same as a cancelled picker.
  asio::awaitable<std::optional<RemoteSessionChoice>> pickSession(
      QString, SessionPickerDialog::OpenInTabTest isOpenInTab, std::vector<trel::MuxSessionInfo> sessions,
      std::string target) override {
    // Emptied first, so that `offered` describes the latest call alone. It stays empty while no
    // picker was ever asked for, which the first test relies on.
    offered.clear();
    for (const auto& session : sessions) offered[session.name] = isOpenInTab(session.name);
    pickerTarget = target;
    co_return picker ? picker(sessions) : std::nullopt;
  }
  asio::awaitable<bool> confirmRestart(std::shared_ptr<ConsoleTab>) override {
    ++restartQuestions;
    co_return restartAnswer;
  }
  // Counts the call and gives no channel. A test that expects no fallback checks that the counter
  // is still 0.
  asio::awaitable<std::shared_ptr<trel::SSHChannel>> startPlainShell(std::shared_ptr<ConsoleTab>,
                                                                     std::shared_ptr<trel::SSHClient>,
                                                                     QString, int, int) override {
    ++plainShells;
    co_return nullptr;
  }

  bool isAlive = true;
  std::vector<std::shared_ptr<ConsoleTab>> shownTabs;
  std::shared_ptr<ConsoleTab> selected;
  int changes = 0;
  std::vector<QString> lines;
  std::map<std::string, fs::path> agents;
  std::optional<trel::MuxInitiator> initiator;
  std::optional<trel::MuxSessionStore> store;
  /// Answers the picker; none: cancelled.
  std::function<std::optional<RemoteSessionChoice>(const std::vector<trel::MuxSessionInfo>&)> picker;
  /// What the picker offered last: each name and whether a tab shows it.
  std::map<std::string, bool> offered;
  std::string pickerTarget;
  bool restartAnswer = false;
  int restartQuestions = 0;
  int plainShells = 0;

  // Matches part of a line, and looks at every line since the list was last cleared, not just the
  // newest.
  bool logged(const QString& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.contains(text); });
  }

 private:
  AppRuntime& app_;
};

// One sshd serves the whole suite, while each test has its own app, home for keys and host.
// Sessions on the server would outlast a test, so TearDown ends them before the next one starts.
class RemoteSessionFlowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves `server_` null. SetUp then skips each test for the same reason, before anything uses
    // the server.
    if (trel::testing::sshdUnavailableReason()) return;
    server_ = std::make_unique<trel::testing::SshdServer>();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // The skip returns from here with `host` still null, and GoogleTest runs TearDown all the
    // same.
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
    host = std::make_shared<FakeSessionHost>(app);
    trel::TrelDirectory trel(fs::path(dir.path().toStdString()) / "trel");
    host->initiator = trel.loadOrCreateMuxInitiatorSync();
    host->store = trel.openMuxSessionStore();
    host->agents["linux-x64"] = TERNOVA_TEST_VARE;
  }

  void TearDown() override {
    // Null after a skipped SetUp: there is no server to log in to and nothing to end.
    if (!host) return;
    // Ending the sessions ends their connections, and with them the clients.
    try {
      // Must come while `host` still exists, since it takes the initiator and the store from
      // there. It can throw, for instance when the login fails; that is reported as a failure and
      // the rest of the cleanup still runs.
      killSessions();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "cleaning up: " << e.what();
    }
    // Includes the client that killSessions() just opened, because login() adds every client to
    // this list.
    for (const auto& client : clients) client->close();
    // The host refers to `app`, and its tabs point to views owned by `terminals`, so it is let go
    // before either of them is destroyed.
    host.reset();
    app.finishBackgroundTasks();
  }

  // The flow gets this string in attach() and killSessions() passes the same one as its scope, so
  // both name the same host in the session store.
  std::string target() const {
    return "ssh://" + server_->account().user + "@127.0.0.1:" + std::to_string(server_->port());
  }

  /// A logged-in client of the test account.
  std::shared_ptr<trel::SSHClient> login() {
    // The coroutine reads `this` through the closure, which does not live in the coroutine's own
    // frame. Keeping it in the local `run` holds it alive while runCoroutine() waits below.
    auto run = [this]() -> asio::awaitable<std::shared_ptr<trel::SSHClient>> {
      asio::any_io_executor executor = app.uiExecutor();
      std::string address = "127.0.0.1";
      const auto port = static_cast<std::uint16_t>(server_->port());
      trel::HostKeyVerifier verifier = trel::testing::acceptAnyHostKey();
      std::shared_ptr<trel::SSHClient> client =
          co_await trel::SSHClient::connect(executor, std::move(address), port, 10s, std::move(verifier));
      std::string user = server_->account().user;
      std::string password = server_->account().password;
      const bool authenticated = co_await client->authenticatePassword(std::move(user), std::move(password));
      // Reaches the test through runCoroutine(), which rethrows it on the calling side.
      if (!authenticated) throw std::runtime_error("test account refused");
      co_return client;
    };
    std::shared_ptr<trel::SSHClient> client = runCoroutine(app.uiExecutor(), run(), 30s);
    clients.push_back(client);
    return client;
  }

  /// A new session tab the host shows.
  std::shared_ptr<ConsoleTab> newTab() {
    terminals.push_back(std::make_unique<TerminalView>());
    // The number is the count of tabs shown now, not a running one. In the first test the tabs are
    // session_0 and session_1, and after the second is taken off the list the third is session_1
    // again.
    auto tab = std::make_shared<ConsoleTab>(QStringLiteral("session_%1").arg(host->shownTabs.size()),
                                            QStringLiteral("Connecting..."), terminals.back().get(),
                                            QStringLiteral("box"), ConsoleTabType::session);
    host->shownTabs.push_back(tab);
    return tab;
  }

  /// Attaches `tab` over a new client as the connect flow does.
  Outcome attach(const std::shared_ptr<ConsoleTab>& tab, std::shared_ptr<trel::SSHClient> client = nullptr) {
    // A test passes its own client when it wants to check afterwards whether the flow left it open
    // or closed it.
    if (!client) client = login();
    tab->sshClient = client;
    // The flow object lives for this call alone. What happens to the tab later, such as the
    // shell's exit in the first test, has to work after it is gone.
    RemoteSessionFlow flow(host);
    return runCoroutine(app.uiExecutor(), flow.attach(tab, client, QStringLiteral("box"), 80, 24, target()),
                        90s);
  }

  /// The names of this device's sessions on the host, as `tab`'s host lists them.
  std::set<std::string> sessionsOn(const std::shared_ptr<ConsoleTab>& tab) {
    // The tab must have been attached, as this uses its host without a null check. The pointer is
    // copied into the closure, so the listing does not go through the tab again.
    auto run = [muxHost = tab->remoteMuxHost]() -> asio::awaitable<std::set<std::string>> {
      std::vector<trel::MuxSessionInfo> sessions = co_await muxHost->listSessions();
      // A set makes comparisons independent of the order in which the host lists its sessions.
      std::set<std::string> names;
      for (const auto& session : sessions) names.insert(session.name);
      co_return names;
    };
    return runCoroutine(app.uiExecutor(), run(), 30s);
  }

  /// Ends every session of this device on the host, over a client of its own: a
  /// session's end closes the client of the tab that showed it.
  void killSessions() {
    std::shared_ptr<trel::SSHClient> client = login();
    auto run = [this, client]() -> asio::awaitable<void> {
      trel::RemoteMuxHost::AgentTable agents;
      // Names the working build directly instead of copying `host->agents`, which a test may have
      // replaced by an empty or unreadable one.
      agents["linux-x64"] = TERNOVA_TEST_VARE;
      // Copies, because deploy() is given them by move and the host's own must stay usable.
      std::optional<trel::MuxInitiator> initiator = host->initiator;
      std::optional<trel::MuxSessionStore> store = host->store;
      trel::RemoteMuxHost::ProgressCallback progress = [](const std::string&) {};
      std::string scope = target();
      trel::RemoteMuxHost muxHost = co_await trel::RemoteMuxHost::deploy(
          client, agents, std::move(initiator), std::move(progress), std::move(store), std::move(scope));
      std::vector<trel::MuxSessionInfo> sessions = co_await muxHost.listSessions();
      // Goes through the list fetched above, one kill at a time. A session started after the
      // listing would not be ended.
      for (const auto& session : sessions) {
        std::string name = session.name;
        co_await muxHost.kill(std::move(name));
      }
    };
    runCoroutine(app.uiExecutor(), run(), 60s);
  }

  static bool clientOpen(const std::shared_ptr<trel::SSHClient>& client) {
    // False for a null client, for one without a transport, and for one whose transport has
    // finished closing.
    return client && client->transport() && !client->transport()->closed().isCompleted();
  }
  static bool shows(const std::shared_ptr<ConsoleTab>& tab, const QString& text) {
    // Looks at the scroll-back too, so text that has left the screen still counts. Gives false
    // once waitUntil()'s default 30 seconds have passed.
    return waitUntil([&] { return allText(tab->terminal).contains(text); });
  }
  static void type(const std::shared_ptr<ConsoleTab>& tab, const QByteArray& text) {
    // Raises the view's signal directly, so no key events, focus or visible window are needed. A
    // "\r" at the end stands for the Enter key.
    emit tab->terminal->keyboardOutput(text);
  }

  static inline std::unique_ptr<trel::testing::SshdServer> server_;
  // Members are destroyed in reverse order, so the directory outlasts the app, and the app
  // outlasts the host, the views and the clients.
  QTemporaryDir dir;
  TernovaApp app;
  std::shared_ptr<FakeSessionHost> host;
  std::vector<std::unique_ptr<TerminalView>> terminals;
  std::vector<std::shared_ptr<trel::SSHClient>> clients;
};

TEST_F(RemoteSessionFlowTest, NewSessionThenThePickerOffersItAndTheShellsExitIsReported) {
  auto first = newTab();
  ASSERT_EQ(attach(first), Outcome::attached);
  ASSERT_EQ(first->status, "Running");
  ASSERT_TRUE(first->remoteSessionName.has_value());
  const std::string name = *first->remoteSessionName;
  EXPECT_EQ(first->title, QString::fromStdString("box [" + name + "]"));
  EXPECT_EQ(first->connectLabel, std::optional<QString>("box"));
  EXPECT_EQ(first->remoteTarget, target());
  EXPECT_NE(first->muxConnection, nullptr);
  EXPECT_FALSE(first->notice.has_value());
  EXPECT_TRUE(host->offered.empty()) << "no session to offer, so no picker";
  EXPECT_TRUE(host->logged(QString::fromStdString("[Session: box [" + name +
                                                  "]] Started authenticated persistent session \"" + name +
                                                  "\" (keeps running if you disconnect).")));
  // The terminal echoes the typed line, but that holds "$((6*7))-mark". Only the shell's own
  // evaluation can produce "42-mark", so finding it proves that input and output both work.
  type(first, "echo $((6*7))-mark\r");
  EXPECT_TRUE(shows(first, "42-mark"));

  // Choosing the session the first tab shows brings that tab forward instead.
  host->picker = [&](const auto&) { return RemoteSessionChoice{name, false}; };
  auto second = newTab();
  EXPECT_EQ(attach(second), Outcome::cancelled);
  // True means that the flow's test found the session in a tab, here the first one.
  EXPECT_EQ(host->offered, (std::map<std::string, bool>{{name, true}}));
  EXPECT_EQ(host->pickerTarget, target());
  EXPECT_EQ(host->selected, first);
  EXPECT_EQ(second->muxConnection, nullptr);
  // Takes the second tab off the page again, so the third one joins the first alone.
  host->shownTabs.pop_back();

  // "New Session" starts another one beside it.
  host->picker = [](const auto&) { return RemoteSessionChoice{std::nullopt, true}; };
  auto third = newTab();
  ASSERT_EQ(attach(third), Outcome::attached);
  ASSERT_TRUE(third->remoteSessionName.has_value());
  EXPECT_NE(*third->remoteSessionName, name);
  EXPECT_EQ(third->status, "Running");
  // Both names must be there: starting the third tab's session left the first one running.
  EXPECT_EQ(sessionsOn(third), (std::set<std::string>{name, *third->remoteSessionName}));

  // The shell's exit: reported once, the connection and the client let go.
  type(third, "exit 3\r");
  const QString thirdName = QString::fromStdString(*third->remoteSessionName);
  EXPECT_TRUE(shows(third, "[Remote session " + thirdName + " ended, exit status 3]"));
  // The text and the status may arrive in different turns of the event loop, hence a second wait.
  // The two pointers below are checked without waiting, so they must be cleared by the time the
  // status reads "Exited".
  ASSERT_TRUE(waitUntil([&] { return third->status == "Exited"; }));
  EXPECT_EQ(third->muxConnection, nullptr);
  EXPECT_EQ(third->sshClient, nullptr);
  EXPECT_TRUE(host->logged("[Session: " + third->title + "] Remote session ended (exit 3)."));
}

TEST_F(RemoteSessionFlowTest, RestartEndsTheSessionOnlyWhenConfirmed) {
  auto tab = newTab();
  ASSERT_EQ(attach(tab), Outcome::attached);
  const std::string name = *tab->remoteSessionName;
  // Set so that the check after the confirmed restart can show that a restart clears it.
  tab->notice = QStringLiteral("note");

  RemoteSessionFlow flow(host);
  host->restartAnswer = false;
  runCoroutine(app.uiExecutor(), flow.restart(tab), 60s);
  EXPECT_EQ(host->restartQuestions, 1);
  // After a refusal the same session must still be attached, under the same name.
  EXPECT_EQ(tab->remoteSessionName, name);
  EXPECT_NE(tab->muxConnection, nullptr);

  host->restartAnswer = true;
  runCoroutine(app.uiExecutor(), flow.restart(tab), 90s);
  EXPECT_EQ(host->restartQuestions, 2);
  ASSERT_TRUE(tab->remoteSessionName.has_value());
  EXPECT_NE(*tab->remoteSessionName, name);
  EXPECT_EQ(tab->status, "Running");
  EXPECT_FALSE(tab->notice.has_value());
  EXPECT_NE(tab->muxConnection, nullptr);
  EXPECT_TRUE(shows(tab, "[Session restarted]"));
  EXPECT_EQ(host->plainShells, 0);
  // The new name alone: the old session was really ended on the host, not just left behind.
  EXPECT_EQ(sessionsOn(tab), std::set<std::string>{*tab->remoteSessionName});
  // As with "42-mark" above, the echoed input cannot match; "after-2" comes from the restarted
  // shell.
  type(tab, "echo after-$((1+1))\r");
  EXPECT_TRUE(shows(tab, "after-2"));
}

TEST_F(RemoteSessionFlowTest, WithoutADaemonBuildTheCallerOpensAPlainShell) {
  struct Case {
    const char* name;
    std::map<std::string, fs::path> agents;
    // Whether the user hears about it. Having no build is silent, while a build that is listed but
    // fails gives a message in the terminal and a line in the log.
    bool told;
  };
  const std::vector<Case> cases = {
      {"no build at all", {}, false},
      {"a build that cannot be read", {{"linux-x64", "/nonexistent/trel-vare"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->agents = c.agents;
    // The host is shared by both cases, so lines of an earlier one would otherwise count here.
    host->lines.clear();
    auto tab = newTab();
    std::shared_ptr<trel::SSHClient> client = login();
    EXPECT_EQ(attach(tab, client), Outcome::unavailable);
    EXPECT_EQ(tab->muxConnection, nullptr);
    EXPECT_FALSE(tab->remoteSessionName.has_value());
    EXPECT_TRUE(clientOpen(client)) << "the caller opens its shell on the same client";
    if (c.told) {
      EXPECT_TRUE(shows(tab, "Persistent session unavailable ("));
      EXPECT_TRUE(shows(tab, "opening a regular shell."));
      EXPECT_TRUE(host->logged("[Notice] box: persistent session unavailable: "));
    } else {
      EXPECT_TRUE(host->lines.empty());
      // Trimmed, so that blanks and line ends of an empty screen do not count as output.
      EXPECT_TRUE(allText(tab->terminal).trimmed().isEmpty());
    }
  }
}

TEST_F(RemoteSessionFlowTest, PageGoneWhileThePickerIsOpenEndsQuietlyAndKeepsTheSession) {
  auto first = newTab();
  ASSERT_EQ(attach(first), Outcome::attached);
  const std::string name = *first->remoteSessionName;
  // The page goes away while the user still looks at the picker.
  std::size_t linesBefore = 0;
  host->picker = [&](const auto&) {
    // Counted at this moment, because the flow may have logged on its way to the picker; only
    // lines added after the page is gone matter.
    linesBefore = host->lines.size();
    // The picker still answers "New Session" below, so the cancelled outcome can only come from
    // the flow noticing the page is gone once the answer is in.
    host->isAlive = false;
    return RemoteSessionChoice{std::nullopt, true};
  };
  auto second = newTab();
  std::shared_ptr<trel::SSHClient> client = login();
  EXPECT_EQ(attach(second, client), Outcome::cancelled);
  EXPECT_EQ(second->muxConnection, nullptr);
  EXPECT_FALSE(second->remoteSessionName.has_value());
  EXPECT_EQ(host->selected, nullptr);
  EXPECT_EQ(host->lines.size(), linesBefore);
  // Nobody is left to use this client, so the flow has to close it. The close completes while
  // events are processed, hence the wait.
  EXPECT_TRUE(waitUntil([&] { return !clientOpen(client); }));
  host->isAlive = true;
  // The first session survives, and the late answer started no second one.
  EXPECT_EQ(sessionsOn(first), std::set<std::string>{name});
}

}  // namespace
}  // namespace ternova
