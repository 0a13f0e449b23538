// File-manager and editor tabs of the main page, against a real sshd with
// scripted dialogs: how many connections a profile's panes make, failures
// that close what was connected, host keys, pane switches, editor tabs opened
// from the file manager with F3 and F4, what becomes of the SSH clients when
// tabs close, closing a dirty editor, F9, and the profile dialog.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bridge/dialog_service.h"
#include "client/ssh_client.h"
#include "config/credential_store.h"
#include "editor/file_editor_session.h"
#include "file_manager/orthodox_file_manager_view.h"
#include "fs/local_file_system_backend.h"
#include "fs/ssh_file_system_backend.h"
#include "keys/keys.h"
#include "page/console_tab.h"
#include "page/file_manager_profile_dialog.h"
#include "page/file_manager_tabs.h"
#include "page/local_profile_dialog.h"
#include "page/terminal_page.h"
#include "page_fixture.h"
#include "qt_test_util.h"
#include "ssh_login.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "terminal/mux_manager.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "widgets/floating_message.h"
#include "widgets/host_key_dialog.h"
#include "widgets/labeled_field.h"
#include "widgets/unsaved_changes_dialog.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::allText;
using testing_util::keyLine;
using testing_util::occurrences;
using testing_util::runCoroutine;
using testing_util::waitUntil;
using testing_util::writeFile;
using trel::testing::readFile;

/// TCP connections to or from `port` on this machine that are established
/// (each one counts on both of its ends).
int establishedConnections(int port) {
  // Reads the kernel's socket tables directly, so it sees the server's end of a connection as well
  // as the client's. The IPv6 table is needed too, because a socket listening on IPv6 lists its
  // IPv4 peers there.
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of the table holds column titles; parsing it as a socket would hand text
    // without a hexadecimal port to std::stoi, which throws.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      auto portOf = [](const std::string& address) {
        // Addresses are written as hexadecimal IP, colon, hexadecimal port, so "0100007F:0016"
        // gives "0016", which is port 22. Searching from the right finds the port separator in
        // both tables.
        return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16);
      };
      // State 01 is ESTABLISHED; listening sockets and those in TIME_WAIT are left out. One
      // loopback connection adds 2, one row for each end, so callers compare with an earlier count
      // instead of expecting a fixed number.
      if (state == "01" && (portOf(local) == port || portOf(remote) == port)) ++count;
    }
  }
  return count;
}

// Looks at the client's own transport state, not at the server. The tests check it straight after
// the closing coroutine has returned, without waiting.
bool isClosed(const std::shared_ptr<trel::SSHClient>& client) {
  return client->transport()->state() == trel::SSHTransportState::closed;
}

// An empty path leaves the choice of directory to the file manager; the first test shows that this
// ends up in the account's home.
FileManagerPaneConfig sshPane(const std::string& alias, const std::string& path = {}) {
  return FileManagerPaneConfig{FileManagerPaneType::kSsh, alias, path};
}

FileManagerPaneConfig localPane(const std::string& path = {}) {
  return FileManagerPaneConfig{FileManagerPaneType::kLocal, "", path};
}

// One sshd and one key pair serve the whole suite, while page, directories and credentials belong
// to a single test. The server's log and its connections therefore carry over between tests, and
// tests must measure differences from a value taken at their start.
class FileManagerTabsTest : public testing_util::PageFixture {
 protected:
  static void SetUpTestSuite() {
    // Leaves server_ and key_ null when no sshd can run. SetUp then skips each test for the same
    // reason, so no test body gets to port() or account(), which dereference server_ unchecked.
    if (trel::testing::sshdUnavailableReason()) return;
    key_ = std::make_unique<trel::Ed25519KeyPair>(trel::Ed25519KeyPair::generate("ternova-fm-test"));
    // The key has to exist first, because the server is configured to accept it.
    server_ =
        std::make_unique<trel::testing::SshdServer>(testing_util::sshdLettingIn(*key_, "ternova-fm-test"));
  }
  static void TearDownTestSuite() {
    server_.reset();
    key_.reset();
  }

  void SetUp() override {
    // Must stay ahead of the lines below, which dereference key_. GoogleTest still runs TearDown
    // after a skip, so TearDown has to cope with a page that was never opened.
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
    scriptDialogs();
    fs::create_directories(trelDir());
    // The key the server lets in is the trel directory's default identity.
    writeFile(trelDir() / "id_ed25519", key_->toOpenSSHPrivateKey());
    // No daemon is needed for SSH panes or for browsing local files. The test that opens a local
    // terminal calls openPage again with a different argument.
    openPage(testing_util::kNoDaemon);
  }

  // May be called a second time within a test to get a page with other settings. Both pages then
  // share the fixture's credential store.
  void openPage(std::string vare) {
    PageSettings s = settingsHere(std::move(vare));
    s.credentialStore = credentials;
    showPage(std::move(s), QSize(2400, 900));
    waitForSampleConfig();
  }

  void TearDown() override {
    killLocalSessions();
    // The page goes first, so that whatever its destruction cancels or posts is still handled by
    // the steps below, while `app` is alive. Draining before the reset would leave those
    // completions behind.
    page.reset();
    app.finishBackgroundTasks();
    drainNetwork();
    // Repeated because handling one event may post another. The number of rounds is fixed, so
    // events that keep reposting themselves cannot hang the teardown.
    for (int round = 0; round < 10; ++round) QCoreApplication::sendPostedEvents();
  }

  /// Lets the completions of what was cancelled (keep-alive timers of closed
  /// clients) arrive: a timer that expires at once completes after them.
  void drainNetwork() {
    // A completion may start another step that finishes a round later, hence more than one round.
    for (int round = 0; round < 3; ++round) {
      runCoroutine(app.uiExecutor(), []() -> asio::awaitable<void> {
        // The timer takes the executor the coroutine runs on, which is the UI executor, so its
        // completion queues up behind those already waiting there. The lambda captures nothing, so
        // it does not matter that the closure is a temporary.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
        co_await timer.async_wait(asio::use_awaitable);
      }());
    }
  }

  static int port() { return server_->port(); }
  static const trel::testing::TestAccount& account() { return server_->account(); }

  /// Host sections for the test server: "one" and "two" let the key in,
  /// "stranger" names a user that does not exist.
  void writeConfig(const std::string& policy = "accept-new") {
    // The policy goes into all three sections, so a test cannot give the hosts different host-key
    // rules through this helper.
    auto section = [&](const std::string& alias, const std::string& user) {
      return testing_util::hostSection(alias, port(), user, "    StrictHostKeyChecking " + policy + "\n");
    };
    // The process id makes it unlikely that the user name matches an account on the machine. Tests
    // that check the login error build the same name again from getpid(), so the prefix must match
    // theirs.
    writeFile(trelDir() / "config", section("one", account().user) + section("two", account().user) +
                                        section("stranger", "nobody-here-" + std::to_string(::getpid())));
    // Makes the page read the new file before the helper returns, so a test can use the aliases on
    // its next line.
    runCoroutine(app.uiExecutor(), page->loadTrelData());
  }

  // Replaces the whole file; an empty string leaves a file in which no host is known.
  void writeKnownHosts(const std::string& text) { writeFile(trelDir() / "known_hosts", text); }
  std::string knownHostsKeyFor(const fs::path& publicKey) const {
    return "[127.0.0.1]:" + std::to_string(port()) + " " + keyLine(publicKey) + "\n";
  }

  /// Logins the server accepted so far.
  static int logins() { return occurrences(server_->log(), "Accepted publickey for "); }

  void openManager(const FileManagerProfile& profile) {
    // Returns when opening has ended, in success or in failure, so tests read the tab's final
    // status without waiting. Dialogs that come up meanwhile must have been scripted before the
    // call. The directory listings may still be loading; see settled().
    runCoroutine(app.uiExecutor(), page->openFileManager(profile), 90s);
  }

  /// The file manager shown in a tab's body, once there is one.
  OrthodoxFileManagerView* viewOf(const std::shared_ptr<ConsoleTab>& tab) const {
    // Tab bodies are matched by object name, "tab_slot_" plus the tab's id. The result is null
    // both when there is no such body and when the body holds no file manager, as after a failed
    // opening.
    for (int i = 0; i < page->tabBodies()->count(); ++i) {
      QWidget* body = page->tabBodies()->widget(i);
      if (body->objectName() == "tab_slot_" + tab->id) return body->findChild<OrthodoxFileManagerView*>();
    }
    return nullptr;
  }

  static bool settled(OrthodoxFileManagerView* view) {
    // Listings arrive asynchronously, so keys, paths and cursor positions mean something only once
    // this holds. It can also be true just before a requested switch begins, so a test of a switch
    // needs a further condition.
    return !view->leftPane().loading && !view->rightPane().loading && !view->busyMessage();
  }

  /// Puts the active pane's cursor on `name`.
  static void cursorTo(OrthodoxFileManagerView* view, const std::string& name) {
    OfmPaneState& pane = view->activePane();
    // The cursor is an index into the visible entries, so the position must be looked up in that
    // list.
    const auto& entries = pane.visibleEntries();
    auto it =
        std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.name == name; });
    // A fatal assertion leaves only this helper, not the calling test; the test is marked failed
    // but goes on with the cursor where it was.
    ASSERT_NE(it, entries.end()) << name;
    pane.cursor = static_cast<int>(it - entries.begin());
  }

  int tabsOfType(ConsoleTabType type) const {
    return static_cast<int>(std::count_if(page->tabs().begin(), page->tabs().end(),
                                          [type](const auto& tab) { return tab->type == type; }));
  }

  /// A session of a file read through `backend`, as the file manager makes one.
  std::shared_ptr<FileEditorSession> sessionFor(std::shared_ptr<trel::FileSystemBackend> backend,
                                                const std::string& path, bool readOnly,
                                                std::optional<std::string> alias) {
    // The coroutine reaches `backend` and `path` through the closure, so the closure has to
    // outlive it. It does, since `read` is a local variable and runCoroutine waits for the end.
    // Starting the coroutine without waiting would leave it with dangling captures.
    auto read = [backend, path]() -> asio::awaitable<std::pair<trel::FsEntry, trel::Bytes>> {
      std::optional<trel::FsEntry> entry = co_await backend->stat(path);
      trel::Bytes bytes = co_await backend->readFile(path);
      // The entry is dereferenced unchecked, so the file must exist before sessionFor is called.
      co_return std::make_pair(*entry, std::move(bytes));
    };
    auto [entry, bytes] = runCoroutine(app.uiExecutor(), read());
    return FileEditorSession::fromBytes(backend, std::move(bytes), std::move(entry), readOnly,
                                        std::move(alias), false);
  }

  static inline std::unique_ptr<trel::testing::SshdServer> server_;
  static inline std::unique_ptr<trel::Ed25519KeyPair> key_;

  // GoogleTest builds a new fixture object for each test, so a password stored by one test is not
  // there in the next.
  std::shared_ptr<trel::InMemoryCredentialStore> credentials =
      std::make_shared<trel::InMemoryCredentialStore>();
};

// ---------------------------------------------------------------------------
// Opening

TEST_F(FileManagerTabsTest, OneAliasOnBothPanesMakesOneConnection) {
  writeConfig();
  // The log already holds the logins of earlier tests, so only the difference is checked below.
  const int before = logins();
  openManager(FileManagerProfile{"prod", sshPane("one"), sshPane("one", "/tmp")});

  auto tab = lastTab();
  EXPECT_EQ(page->activeTab(), tab);
  EXPECT_TRUE(tab->id.startsWith("fm_"));
  EXPECT_EQ(tab->title, "prod");
  EXPECT_EQ(tab->type, ConsoleTabType::fileManager);
  EXPECT_EQ(tab->status, "Ready");
  EXPECT_FALSE(tab->isConnecting);
  EXPECT_EQ(tab->hostTarget, QString::fromUtf8("one \u2194 one"));
  ASSERT_TRUE(tab->leftEndpoint && tab->rightEndpoint);
  EXPECT_EQ(tab->leftEndpoint->sshAlias, "one");
  EXPECT_EQ(tab->rightEndpoint->sshAlias, "one");
  EXPECT_EQ(tab->leftEndpoint->initialPath, "");
  EXPECT_EQ(tab->rightEndpoint->initialPath, "/tmp");
  // One client for two panes: the tab keeps a connection once, however many panes use it.
  ASSERT_EQ(tab->extraSshClients.size(), 1u);
  auto* left = dynamic_cast<trel::SshFileSystemBackend*>(tab->leftEndpoint->backend.get());
  auto* right = dynamic_cast<trel::SshFileSystemBackend*>(tab->rightEndpoint->backend.get());
  ASSERT_TRUE(left && right);
  // The two backends are separate objects with their own initial paths but hold the same client,
  // compared here by pointer.
  EXPECT_EQ(left->client(), right->client());
  EXPECT_EQ(left->label(), "one");
  EXPECT_EQ(logins() - before, 1);

  // The banner and the progress stay in the terminal; the file manager is shown.
  const QString shown = allText(tab->terminal);
  EXPECT_TRUE(shown.contains(QString::fromUtf8("=== Ternova File Manager: prod (one \u2194 one) ===")));
  EXPECT_TRUE(shown.contains(QStringLiteral("[Left] Connecting to %1@127.0.0.1:%2...")
                                 .arg(QString::fromStdString(account().user))
                                 .arg(port())));
  // The right pane reuses the left one's client, so it has no progress lines of its own.
  EXPECT_FALSE(shown.contains("[Right] Connecting"));
  EXPECT_TRUE(consoleShows(QString::fromUtf8("[FileManager: prod] Opening one \u2194 one...")));
  EXPECT_TRUE(consoleShows(QString::fromUtf8("[FileManager: prod] Ready (one \u2194 one).")));
  OrthodoxFileManagerView* view = viewOf(tab);
  ASSERT_NE(view, nullptr);
  // The paths below are checked after the wait because they belong to the loaded listings. The
  // left pane was given no path and shows the account's home; the right one keeps "/tmp".
  EXPECT_TRUE(waitUntil([&] { return settled(view); }));
  EXPECT_EQ(view->rightPane().path, "/tmp");
  EXPECT_EQ(view->leftPane().path, account().home.string());
  EXPECT_TRUE(view->isVisible());
  EXPECT_FALSE(tab->terminal->isVisible());
}

TEST_F(FileManagerTabsTest, TwoAliasesMakeTwoConnectionsLoggedLeftThenRight) {
  writeConfig();
  const int before = logins();
  openManager(FileManagerProfile{"pair", sshPane("one"), sshPane("two")});
  auto tab = lastTab();
  EXPECT_EQ(tab->status, "Ready");
  EXPECT_EQ(tab->extraSshClients.size(), 2u);
  EXPECT_EQ(logins() - before, 2);
  const QString log = console();
  // indexOf gives -1 for a missing text. With leftAt at 0 or more, rightAt being greater proves
  // both that the right pane's line exists and that it comes later.
  const int leftAt = log.indexOf("[FileManager: pair] [Left] Connecting to ");
  const int rightAt = log.indexOf("[FileManager: pair] [Right] Connecting to ");
  EXPECT_GE(leftAt, 0);
  EXPECT_GT(rightAt, leftAt);
  EXPECT_TRUE(log.contains(QStringLiteral("[FileManager: pair] [Right] Authenticating as \"%1\"...")
                               .arg(QString::fromStdString(account().user))));
  EXPECT_TRUE(allText(tab->terminal).contains("[Right] Connecting to "));
}

TEST_F(FileManagerTabsTest, ALocalPaneNeedsNoConnection) {
  writeConfig();
  const int before = logins();
  openManager(FileManagerProfile{"mixed", localPane(root().string()), sshPane("one")});
  auto tab = lastTab();
  EXPECT_EQ(tab->status, "Ready");
  EXPECT_EQ(tab->hostTarget, QString::fromUtf8("Local \u2194 one"));
  // A local pane has no alias at all in its endpoint, although localPane() fills the profile's
  // alias with an empty string.
  EXPECT_FALSE(tab->leftEndpoint->sshAlias.has_value());
  EXPECT_EQ(tab->leftEndpoint->backend->label(), "Local");
  EXPECT_TRUE(tab->leftEndpoint->backend->isLocal());
  EXPECT_EQ(tab->extraSshClients.size(), 1u);
  EXPECT_EQ(logins() - before, 1);
}

TEST_F(FileManagerTabsTest, ARightPaneThatCannotLogInClosesTheLeftPanesClientToo) {
  writeConfig();
  // The left pane's client is the first connection after this point.
  const std::string logBefore = server_->log();
  // A baseline instead of zero, because connections of earlier tests to the shared server may
  // still be counted.
  const int openBefore = establishedConnections(port());
  openManager(FileManagerProfile{"broken", sshPane("one"), sshPane("stranger")});
  auto tab = lastTab();
  EXPECT_EQ(tab->status, "Failed");
  EXPECT_FALSE(tab->isConnecting);
  EXPECT_TRUE(tab->extraSshClients.empty());
  // The left endpoint had a working login, yet it is cleared along with the client; a failed tab
  // keeps neither half of the pair.
  EXPECT_FALSE(tab->leftEndpoint);
  EXPECT_EQ(viewOf(tab), nullptr);
  const QString expected =
      QStringLiteral(
          "Bad state: Authentication failed for \"stranger\" (nobody-here-%1@127.0.0.1:%2). "
          "Configure an identity key or saved password in ~/.trel.")
          .arg(::getpid())
          .arg(port());
  EXPECT_TRUE(allText(tab->terminal).contains("[Error] " + expected)) << allText(tab->terminal).toStdString();
  EXPECT_TRUE(consoleShows("[Error] [FileManager: broken] " + expected));
  // The left pane had logged in; its connection is gone again.
  EXPECT_EQ(occurrences(server_->log().substr(logBefore.size()), "Accepted publickey for "), 1);
  // Waits because the server closes its end a little after the client, and both ends are counted.
  EXPECT_TRUE(waitUntil([&] { return establishedConnections(port()) == openBefore; }));
}

TEST_F(FileManagerTabsTest, AChangedHostKeyFailsWithTheSecurityWarning) {
  writeConfig();
  // Records the RSA key for this host and port, while the server identifies itself with its
  // ed25519 key, as the next test shows. The policy here is accept-new, which takes unknown hosts
  // without asking; a known host with another key must still be refused.
  writeKnownHosts(knownHostsKeyFor(trel::testing::testHostKeys().rsa.string() + ".pub"));
  openManager(FileManagerProfile{"guarded", localPane(), sshPane("one")});
  auto tab = lastTab();
  EXPECT_EQ(tab->status, "Failed");
  const QString terminal = allText(tab->terminal);
  EXPECT_TRUE(
      terminal.contains("[Error] Bad state: [Security Warning] WARNING: REMOTE HOST IDENTIFICATION HAS "
                        "CHANGED!"))
      << terminal.toStdString();
  EXPECT_TRUE(consoleShows("[Error] [FileManager: guarded] Bad state: [Security Warning] "));
  EXPECT_TRUE(tab->extraSshClients.empty());
}

TEST_F(FileManagerTabsTest, AskShowsTheHostKeyQuestion) {
  writeConfig("ask");
  struct Case {
    bool trust;
    const char* status;
  };
  for (const Case c : {Case{false, "Failed"}, Case{true, "Ready"}}) {
    SCOPED_TRACE(c.trust ? "trusted" : "refused");
    // Emptied for each case, so that the question comes up again whatever the case before it
    // stored.
    writeKnownHosts("");
    QString askedTarget;
    dialogs->enqueue([&askedTarget, trust = c.trust](QDialog& dialog) {
      auto* question = dynamic_cast<HostKeyDialog*>(&dialog);
      // Any other dialog is refused and leaves askedTarget empty, so the comparison below fails
      // instead of passing on the wrong question.
      if (question == nullptr) return int(QDialog::Rejected);
      askedTarget = question->findChild<QLabel*>("hostKeyTarget")->text();
      return trust ? HostKeyDialog::kTrust : int(QDialog::Rejected);
    });
    openManager(FileManagerProfile{"asked", sshPane("one"), localPane()});
    auto tab = lastTab();
    EXPECT_EQ(tab->status, c.status);
    EXPECT_EQ(askedTarget, QStringLiteral("127.0.0.1:%1").arg(port()));
    const std::string known = readFile(trelDir() / "known_hosts");
    // One check covers both cases: the key must be in the file after trusting it and must be
    // absent after refusing it.
    EXPECT_EQ(
        known.find(keyLine(trel::testing::testHostKeys().ed25519.string() + ".pub")) != std::string::npos,
        c.trust);
    if (!c.trust) {
      EXPECT_TRUE(
          allText(tab->terminal)
              .contains(
                  QStringLiteral(
                      "Bad state: [Security Warning] Host key for 127.0.0.1:%1 is not in known_hosts file.")
                      .arg(port())));
    }
  }
}

TEST_F(FileManagerTabsTest, ASavedPasswordLogsInWhenNoKeyIs) {
  writeConfig();
  // With the identity file gone, the key the server accepts is no longer available and the stored
  // password has to do the work.
  fs::remove(trelDir() / "id_ed25519");
  credentials->store("one", account().password);
  openManager(FileManagerProfile{"by password", sshPane("one"), localPane()});
  EXPECT_EQ(lastTab()->status, "Ready");
  // The second opening differs from the first in nothing but the missing password, so its failure
  // proves that the password had let the first one in.
  credentials->remove("one");
  openManager(FileManagerProfile{"no password", sshPane("one"), localPane()});
  EXPECT_EQ(lastTab()->status, "Failed");
}

TEST_F(FileManagerTabsTest, ATabClosedWhileOpeningClosesWhatItConnected) {
  writeConfig("ask");
  writeKnownHosts("");
  // The user closes the tab while the left pane's host-key question is open,
  // then trusts the key: the close is queued before the login's first reply.
  std::shared_ptr<ConsoleTab> tab;
  dialogs->enqueue([&](QDialog&) {
    // The tab is in the page's list while it is still connecting, and as the newest it is the last
    // one. The copied pointer keeps it alive, so it can be examined after the page has dropped it.
    tab = page->tabs().back();
    page->closeTabById(tab->id);
    return HostKeyDialog::kTrust;
  });
  const int openBefore = establishedConnections(port());
  openManager(FileManagerProfile{"short-lived", sshPane("one"), sshPane("two")});
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->title, "short-lived");
  EXPECT_EQ(std::find(page->tabs().begin(), page->tabs().end(), tab), page->tabs().end());
  EXPECT_TRUE(tab->extraSshClients.empty());
  EXPECT_FALSE(tab->leftEndpoint);
  EXPECT_TRUE(consoleShows("[FileManager: short-lived] Closed."));
  // The left pane's client was closed; the right pane never connected.
  EXPECT_FALSE(console().contains("[Right]"));
  EXPECT_TRUE(waitUntil([&] { return establishedConnections(port()) == openBefore; }));
}

// ---------------------------------------------------------------------------
// Pane switches, F9

TEST_F(FileManagerTabsTest, SwitchingAPaneToItsOwnAliasConnectsAgain) {
  writeConfig();
  openManager(FileManagerProfile{"switch", sshPane("one"), localPane()});
  auto tab = lastTab();
  OrthodoxFileManagerView* view = viewOf(tab);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(waitUntil([&] { return settled(view); }));
  // Taken after the first opening, so the difference below counts just the login made by the
  // switch.
  const int before = logins();
  auto oldBackend = view->leftPane().backend;
  view->switchEndpoint(view->leftPane(), std::string("one"));
  // settled() alone could already be true before the switch has started, so the wait also asks for
  // a new backend.
  ASSERT_TRUE(waitUntil([&] { return view->leftPane().backend != oldBackend && settled(view); }));
  EXPECT_EQ(logins() - before, 1);
  // The client of the first opening stays with the tab beside the new one; it is not closed by the
  // switch.
  EXPECT_EQ(tab->extraSshClients.size(), 2u);
  EXPECT_TRUE(consoleShows("[FileManager: switch] Connecting to "));

  // A switch that fails shows in the pane, and keeps no client.
  view->switchEndpoint(view->rightPane(), std::string("stranger"));
  ASSERT_TRUE(waitUntil([&] { return view->rightPane().error.has_value(); }));
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this message.
  EXPECT_EQ(view->rightPane().error->rfind("Bad state: Authentication failed for \"stranger\"", 0), 0u)
      << *view->rightPane().error;
  EXPECT_EQ(tab->extraSshClients.size(), 2u);

  // Closing the tab closes both.
  auto clients = tab->extraSshClients;
  runCoroutine(app.uiExecutor(), page->closeTab(static_cast<int>(page->tabs().size()) - 1));
  // Goes through a copy of the list taken before closing, so it does not depend on what the tab
  // still holds. No wait is needed, since closeTab has finished by now.
  for (const auto& client : clients) EXPECT_TRUE(isClosed(client));
  EXPECT_TRUE(consoleShows("[FileManager: switch] Closed."));
}

TEST_F(FileManagerTabsTest, F9InAnSshPaneOpensASessionOfItsAlias) {
  writeConfig();
  openManager(FileManagerProfile{"ops", localPane(), sshPane("one", "/tmp")});
  auto tab = lastTab();
  OrthodoxFileManagerView* view = viewOf(tab);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(waitUntil([&] { return settled(view); }));
  // F9 acts on the active pane, so the focus moves from the local pane on the left to the SSH
  // pane, index 1, first.
  QTest::keyClick(view, Qt::Key_Tab);
  ASSERT_EQ(view->activeIndex(), 1);
  QTest::keyClick(view, Qt::Key_F9);
  ASSERT_TRUE(waitUntil([&] { return tabsOfType(ConsoleTabType::session) == 1; }));
  auto session = lastTab();
  EXPECT_EQ(session->title, "one");
  // The tab appears before its login is done, hence a second, longer wait before the status is
  // read.
  ASSERT_TRUE(waitUntil([&] { return !page->isConnecting(); }, 60s));
  EXPECT_EQ(session->status, "Connected");
  EXPECT_TRUE(consoleShows("[Session: one] Shell session ready."));
  runCoroutine(app.uiExecutor(), page->closeTab(static_cast<int>(page->tabs().size()) - 1));
}

TEST_F(FileManagerTabsTest, F9InALocalPaneOpensALocalTerminalNamedAfterTheTabInItsDirectory) {
  // Replaces the page from SetUp, which has no daemon; the local terminal opened below needs the
  // multiplexer, as the next check makes sure. No host configuration is written, because both
  // panes are local.
  openPage(std::string(TERNOVA_TEST_VARE));
  ASSERT_NE(page->muxManager(), nullptr);
  // The space in the name checks that the directory reaches the shell as one path and is not split
  // into words.
  const fs::path here = root() / "work dir";
  fs::create_directories(here);
  openManager(FileManagerProfile{"ops", localPane(here.string()), localPane()});
  auto tab = lastTab();
  OrthodoxFileManagerView* view = viewOf(tab);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(waitUntil([&] { return settled(view); }));
  ASSERT_EQ(view->activeIndex(), 0);
  QTest::keyClick(view, Qt::Key_F9);
  // The order matters: until a local tab exists, lastTab() is still the file manager, whose state
  // says nothing about the terminal.
  ASSERT_TRUE(
      waitUntil([&] { return tabsOfType(ConsoleTabType::local) == 1 && !lastTab()->isConnecting; }, 60s));
  auto local = lastTab();
  ASSERT_TRUE(local->localProfile.has_value());
  EXPECT_EQ(local->localProfile->name, "ops");
  EXPECT_EQ(local->localProfile->workingDirectory, here.string());
  EXPECT_EQ(local->localProfile->shell, TernovaTerminalPage::defaultShell());
  EXPECT_TRUE(local->title.startsWith("ops ["));
  EXPECT_EQ(local->hostTarget,
            QString::fromStdString(TernovaTerminalPage::defaultShell() + " (" + here.string() + ")"));
  // The shell runs there.
  emit local->terminal->keyboardOutput("pwd\n");
  // The output comes back from another process, so the text is polled for.
  EXPECT_TRUE(
      waitUntil([&] { return allText(local->terminal).contains(QString::fromStdString(here.string())); }));
}

// ---------------------------------------------------------------------------
// Editor tabs

TEST_F(FileManagerTabsTest, F3ThenF4OpensOneTabThatBecomesEditable) {
  writeConfig();
  const fs::path here = root() / "files";
  writeFile(here / "notes.txt", "hello\n", fs::perms(0644));
  openManager(FileManagerProfile{"local", localPane(here.string()), localPane(here.string())});
  auto managerTab = lastTab();
  OrthodoxFileManagerView* view = viewOf(managerTab);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(waitUntil([&] { return settled(view); }));
  cursorTo(view, "notes.txt");

  QTest::keyClick(view, Qt::Key_F3);
  // The file is read before its tab appears, so the key press does not open the tab at once.
  ASSERT_TRUE(waitUntil([&] { return tabsOfType(ConsoleTabType::fileEditor) == 1; }));
  auto editor = lastTab();
  EXPECT_EQ(page->activeTab(), editor);
  EXPECT_TRUE(editor->id.startsWith("file_"));
  EXPECT_EQ(editor->title, "notes.txt");
  EXPECT_EQ(editor->status, "Viewing");
  // Editor tabs have no terminal, so code that walks over all tabs must check the pointer before
  // using it.
  EXPECT_EQ(editor->terminal, nullptr);
  EXPECT_EQ(editor->hostTarget,
            QString::fromUtf8("Local \u2022 ") + QString::fromStdString((here / "notes.txt").string()));
  auto* session = qobject_cast<FileEditorSession*>(editor->fileEditorSession.get());
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->readOnly());
  EXPECT_TRUE(consoleShows(
      QStringLiteral("[Editor] Opened %1 (").arg(QString::fromStdString((here / "notes.txt").string()))));
  EXPECT_TRUE(console().contains(", View)."));
  ASSERT_TRUE(editor->fileEditorOnSaved);

  // F3 again: the same tab is selected.
  page->selectTab(managerTab);
  QTest::keyClick(view, Qt::Key_F3);
  // Waits for the selection and not for the number of tabs, which is already 1 and would be
  // satisfied before the key had any effect.
  ASSERT_TRUE(waitUntil([&] { return page->activeTab() == editor; }));
  EXPECT_EQ(tabsOfType(ConsoleTabType::fileEditor), 1);

  // F4: the same tab, now editable.
  page->selectTab(managerTab);
  QTest::keyClick(view, Qt::Key_F4);
  // `session` is the object found after F3, so this shows that F4 unlocks the open session and
  // does not replace it with a second one.
  ASSERT_TRUE(waitUntil([&] { return page->activeTab() == editor && !session->readOnly(); }));
  EXPECT_EQ(tabsOfType(ConsoleTabType::fileEditor), 1);
  EXPECT_TRUE(waitUntil([&] { return editor->status == "Editing"; }));

  // Typing marks it modified.
  session->document()->setPlainText("changed\n");
  EXPECT_TRUE(waitUntil([&] { return editor->status == "Modified" && editor->isDirtyFile(); }));
}

TEST_F(FileManagerTabsTest, NamesFromDiskAreShownOnOneLine) {
  writeConfig();
  const fs::path here = root() / "odd";
  // Linux allows newlines and escape characters in file names. Shown unchanged, this one would
  // break the title over two lines and carry a terminal colour sequence.
  const std::string name = "two\nlines\x1b[31m.txt";
  writeFile(here / name, "x\n", fs::perms(0644));
  auto session = sessionFor(std::make_shared<trel::LocalFileSystemBackend>(), (here / name).string(), true,
                            std::nullopt);
  page->openFileEditorTab({}, session);
  auto tab = lastTab();
  EXPECT_FALSE(tab->title.contains('\n'));
  EXPECT_FALSE(tab->title.contains(QChar(0x1b)));
  // The newline and the escape character each become one U+FFFD. The "[31m" stays, being ordinary
  // text once the escape character is gone.
  EXPECT_EQ(tab->title, QString::fromUtf8("two\uFFFDlines\uFFFD[31m.txt"));
  EXPECT_FALSE(tab->hostTarget->contains('\n'));
  // Tabs and the Unicode line separator U+2028 are replaced as well, one mark for one character,
  // so the text keeps its length.
  EXPECT_EQ(oneLineText(QStringLiteral("a\tb\u2028c")), QString::fromUtf8("a\uFFFDb\uFFFDc"));
}

TEST_F(FileManagerTabsTest, ClosingTheFileManagerKeepsItsClientsForARemoteEditor) {
  writeConfig();
  const fs::path remote = account().home / ("fm-tabs-" + std::to_string(::getpid()) + ".txt");
  writeFile(remote, "first\n", fs::perms(0644));
  const passwd* pw = ::getpwnam(account().user.c_str());
  ASSERT_NE(pw, nullptr);
  // The test process created the file, but the save below runs on the server as the test account.
  // With mode 0644 that account must own the file to write to it.
  ASSERT_EQ(::chown(remote.c_str(), pw->pw_uid, pw->pw_gid), 0);

  openManager(FileManagerProfile{"hand-over", sshPane("one"), localPane()});
  auto managerTab = lastTab();
  ASSERT_EQ(managerTab->status, "Ready");
  auto client = managerTab->extraSshClients.at(0);
  // The session uses the manager's own backend, so it depends on a client that belongs to another
  // tab. That dependence is what the rest of the test is about.
  auto session = sessionFor(managerTab->leftEndpoint->backend, remote.string(), false, std::string("one"));
  int saved = 0;
  page->openFileEditorTab([&saved] { ++saved; }, session);
  auto editor = lastTab();
  EXPECT_EQ(editor->hostTarget,
            QString::fromUtf8("SSH: one \u2022 ") + QString::fromStdString(remote.string()));

  // The file manager goes; its client stays with the editor, whose save still works.
  auto index = std::find(page->tabs().begin(), page->tabs().end(), managerTab) - page->tabs().begin();
  // The editor is now the last tab, so the manager's position had to be searched for. Ownership of
  // the client must pass to the editor during this close; otherwise the save below would meet a
  // closed connection.
  runCoroutine(app.uiExecutor(), page->closeTab(static_cast<int>(index)));
  ASSERT_EQ(editor->extraSshClients.size(), 1u);
  EXPECT_EQ(editor->extraSshClients[0], client);
  EXPECT_FALSE(isClosed(client));
  session->document()->setPlainText("second\n");
  runCoroutine(app.uiExecutor(), session->save());
  EXPECT_EQ(readFile(remote), "second\n");

  // The editor goes (clean): nobody else needs the client.
  runCoroutine(app.uiExecutor(), page->closeTab(static_cast<int>(page->tabs().size()) - 1));
  EXPECT_TRUE(isClosed(client));
  fs::remove(remote);
}

TEST_F(FileManagerTabsTest, ClosingADirtyEditorCancelsDiscardsOrSaves) {
  writeConfig();
  const fs::path here = root() / "edit";
  writeFile(here / "a.txt", "one\n", fs::perms(0644));
  auto local = std::make_shared<trel::LocalFileSystemBackend>();
  auto session = sessionFor(local, (here / "a.txt").string(), false, std::nullopt);
  int saved = 0;
  page->openFileEditorTab([&saved] { ++saved; }, session);
  auto tab = lastTab();
  session->document()->setPlainText("two\n");
  ASSERT_TRUE(tab->isDirtyFile());
  // Still valid for the second attempt, because a cancelled close leaves the list as it was.
  const int index = static_cast<int>(page->tabs().size()) - 1;

  dialogs->enqueue([](QDialog&) { return int(QDialog::Rejected); });
  runCoroutine(app.uiExecutor(), page->closeTab(index));
  EXPECT_EQ(lastTab(), tab);
  EXPECT_EQ(readFile(here / "a.txt"), "one\n");

  dialogs->enqueue([](QDialog&) { return UnsavedChangesDialog::kSave; });
  runCoroutine(app.uiExecutor(), page->closeTab(index));
  // Saving comes first and the tab goes only afterwards. The callback given to openFileEditorTab
  // runs once for the save, and the earlier cancel did not trigger it.
  EXPECT_NE(lastTab(), tab);
  EXPECT_EQ(readFile(here / "a.txt"), "two\n");
  EXPECT_EQ(saved, 1);
  EXPECT_TRUE(session->disposed());

  // The first session is disposed, so the discard case needs a fresh one. It reads "two" from
  // disk, and the same text must still be there after discarding "three".
  auto other = sessionFor(local, (here / "a.txt").string(), false, std::nullopt);
  page->openFileEditorTab({}, other);
  other->document()->setPlainText("three\n");
  dialogs->enqueue([](QDialog&) { return UnsavedChangesDialog::kDiscard; });
  runCoroutine(app.uiExecutor(), page->closeTab(static_cast<int>(page->tabs().size()) - 1));
  EXPECT_EQ(readFile(here / "a.txt"), "two\n");
  EXPECT_TRUE(other->disposed());
}

TEST_F(FileManagerTabsTest, AFailedSaveKeepsTheTabWithTheReason) {
  writeConfig();
  // A file the test account may read but not write: root's, in root's directory.
  const fs::path lockedDir = account().home / ("locked-" + std::to_string(::getpid()));
  writeFile(lockedDir / "fixed.conf", "keep\n", fs::perms(0644));
  // The account may enter the directory and read the file, but it can neither write to the file
  // nor put a new one in its place, so the save has to fail.
  fs::permissions(lockedDir, fs::perms(0755));
  openManager(FileManagerProfile{"ro", sshPane("one"), localPane()});
  auto managerTab = lastTab();
  // Opened as editable on purpose: the lack of permission shows up only when saving.
  auto session = sessionFor(managerTab->leftEndpoint->backend, (lockedDir / "fixed.conf").string(), false,
                            std::string("one"));
  page->openFileEditorTab({}, session);
  auto tab = lastTab();
  session->document()->setPlainText("changed\n");
  dialogs->enqueue([](QDialog&) { return UnsavedChangesDialog::kSave; });
  runCoroutine(app.uiExecutor(), page->closeTab(static_cast<int>(page->tabs().size()) - 1));
  // The answer was to save, not to discard, so a failed save must stop the close; going on would
  // lose the edited text.
  EXPECT_EQ(lastTab(), tab);
  EXPECT_TRUE(tab->isDirtyFile());
  ASSERT_NE(FloatingMessage::current(page.get()), nullptr);
  EXPECT_TRUE(FloatingMessage::current(page.get())->text().startsWith("Failed to save fixed.conf: "))
      << FloatingMessage::current(page.get())->text().toStdString();
  EXPECT_EQ(readFile(lockedDir / "fixed.conf"), "keep\n");

  // The window asks too, and cancel keeps it open.
  int closes = 0;
  dialogs->enqueue([](QDialog&) { return int(QDialog::Rejected); });
  EXPECT_FALSE(app.approveWindowClose([&] { ++closes; }));
  // approveWindowClose returns before the user has answered, so the question is waited for. The
  // count is 2 because closing the tab already asked once.
  ASSERT_TRUE(waitUntil([&] { return dialogs->askedTitles().size() == 2; }));
  EXPECT_EQ(dialogs->askedTitles().back(), "Save changes to fixed.conf?");
  // That a callback does not come cannot be waited for, so the event loop runs for 50 ms to give a
  // wrong one time to arrive.
  testing_util::pump(50ms);
  EXPECT_EQ(closes, 0);
  fs::remove_all(lockedDir);
}

// ---------------------------------------------------------------------------
// The profile dialog

class FileManagerProfileDialogTest : public FileManagerTabsTest {
 protected:
  /// Scripts one answer of the dialog: fills it in and presses `code`.
  void answer(std::function<void(FileManagerProfileDialog&)> fill, int code) {
    // Must be queued before run(), which opens the dialog and waits for it to be dealt with.
    // `fill` is copied into the script because the dialog comes up after this helper has returned.
    dialogs->enqueue([fill, code](QDialog& dialog) {
      auto* profile = dynamic_cast<FileManagerProfileDialog*>(&dialog);
      if (profile == nullptr) return int(QDialog::Rejected);
      fill(*profile);
      return code;
    });
  }
  void run(std::optional<FileManagerProfile> existing = std::nullopt) {
    // Returns when the dialog has been handled and, for save and launch, when the profile has
    // opened too. The long limit leaves room for that login.
    runCoroutine(app.uiExecutor(), page->newFileManagerProfileDialog(std::move(existing)), 90s);
  }
  std::vector<FileManagerProfile> stored() const {
    // Reads the stored profiles back through a new object, so the tests check what is on disk and
    // not what the page remembers.
    return TernovaDirectory((root() / "ternova").string()).loadFileManagersSync();
  }
};

TEST_F(FileManagerProfileDialogTest, ItsFieldsChoicesAndBrowseButtons) {
  writeConfig();
  // "gone" is deliberately not in the configuration written above, as when a host was removed
  // after the profile had been saved.
  FileManagerProfile existing{"old", sshPane("gone"), localPane("/srv")};
  QStringList values;
  QString title;
  bool browseLeft = false;
  bool browseRight = true;
  answer(
      [&](FileManagerProfileDialog& dialog) {
        title = dialog.windowTitle();
        for (int i = 0; i < dialog.endpointBox(0)->count(); ++i)
          values << dialog.endpointBox(0)->itemText(i) + "=" + dialog.endpointBox(0)->itemData(i).toString();
        // isVisibleTo tells whether the button would show if the dialog did, so the answer does
        // not depend on the dialog being on screen.
        browseLeft = dialog.browseButton(0)->isVisibleTo(&dialog);
        browseRight = dialog.browseButton(1)->isVisibleTo(&dialog);
        EXPECT_EQ(dialog.endpoint(0), "gone");
        EXPECT_EQ(dialog.endpoint(1), "__local__");
        EXPECT_EQ(dialog.path(1), "/srv");
        EXPECT_EQ(dialog.name(), "old");
        EXPECT_EQ(dialog.nameField()->label(), "Profile Name");
        EXPECT_EQ(dialog.nameField()->lineEdit()->placeholderText(), "e.g. prod-deploy, local-files");
        EXPECT_EQ(dialog.pathField(0)->label(), "Initial Path (optional)");
        EXPECT_EQ(dialog.pathField(0)->lineEdit()->placeholderText(), "defaults to home directory (~)");
        EXPECT_EQ(dialog.browseButton(1)->toolTip(), "Browse local directory");
        dialog.setEndpoint(0, "__local__");
        EXPECT_TRUE(dialog.browseButton(0)->isVisibleTo(&dialog));
      },
      int(QDialog::Rejected));
  run(existing);
  EXPECT_EQ(title, "Edit File Manager Profile");
  // The local machine comes first, then the configured hosts in file order, and last the profile's
  // own unknown alias. Without that last entry, editing an old profile could silently change its
  // endpoint.
  EXPECT_EQ(values, (QStringList{"Local Machine=__local__", "SSH: one=one", "SSH: two=two",
                                 "SSH: stranger=stranger", "SSH: gone=gone"}));
  EXPECT_FALSE(browseLeft);
  EXPECT_TRUE(browseRight);
  EXPECT_TRUE(stored().empty());

  answer([&](FileManagerProfileDialog& dialog) { title = dialog.windowTitle(); }, int(QDialog::Rejected));
  run();
  EXPECT_EQ(title, "New Orthodox File Manager");
}

TEST_F(FileManagerProfileDialogTest, AnEmptyNameSavesNothing) {
  writeConfig();
  // Spaces alone count as no name, so the save is refused although the field is not empty.
  answer([](FileManagerProfileDialog& dialog) { dialog.setName("   "); }, LocalProfileDialog::kSave);
  run();
  EXPECT_TRUE(consoleShows("[Error] File manager profile needs a name."));
  EXPECT_TRUE(stored().empty());
}

TEST_F(FileManagerProfileDialogTest, SaveThenRenameKeepsOneEntry) {
  writeConfig();
  answer(
      [](FileManagerProfileDialog& dialog) {
        dialog.setName(" deploy ");
        dialog.setEndpoint(1, "one");
        dialog.setPath(1, " /var/www ");
      },
      LocalProfileDialog::kSave);
  run();
  ASSERT_EQ(stored().size(), 1u);
  const FileManagerProfile saved = stored()[0];
  // Name and path are trimmed: " deploy " becomes "deploy" and " /var/www " becomes "/var/www".
  // The left pane was not touched and comes out as local with an empty path.
  EXPECT_EQ(saved, (FileManagerProfile{"deploy", localPane(), sshPane("one", "/var/www")}));
  EXPECT_TRUE(consoleShows(QString::fromUtf8(
      "[Info] Saved file manager profile \"deploy\" (Local \u2194 one) to ~/.ternova/file_managers.json")));
  ASSERT_EQ(page->fileManagerProfiles().size(), 1u);
  const int tabs = static_cast<int>(page->tabs().size());

  answer([](FileManagerProfileDialog& dialog) { dialog.setName("deploy-2"); }, LocalProfileDialog::kSave);
  // Passing the stored profile is what makes this an edit: the entry "deploy" is replaced and not
  // joined by a second one. Fields the script leaves alone keep their old values, as the right
  // pane shows.
  run(saved);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].name, "deploy-2");
  EXPECT_EQ(stored()[0].right, sshPane("one", "/var/www"));
  // Saving without launching opens no tab, so the number is unchanged.
  EXPECT_EQ(static_cast<int>(page->tabs().size()), tabs);
}

TEST_F(FileManagerProfileDialogTest, SaveAndLaunchOpensTheProfile) {
  writeConfig();
  answer(
      [](FileManagerProfileDialog& dialog) {
        dialog.setName("launch");
        dialog.setEndpoint(0, "one");
      },
      LocalProfileDialog::kSaveAndLaunch);
  run();
  ASSERT_EQ(stored().size(), 1u);
  // No wait is needed, because run() has covered the login as well. The right pane was left at its
  // local default, so a single connection is enough.
  auto tab = lastTab();
  EXPECT_EQ(tab->type, ConsoleTabType::fileManager);
  EXPECT_EQ(tab->title, "launch");
  EXPECT_EQ(tab->status, "Ready");
}

}  // namespace
}  // namespace ternova
