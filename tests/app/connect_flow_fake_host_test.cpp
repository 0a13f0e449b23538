// The session tab's connect flow with a fake page: the form's values, the tabs
// and the console are the fake's own, the shell is not opened. The flow must
// make its tab, log in and hand the client over, or end with the tab's status.
#include "page/flows/connect_flow.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bridge/dialog_service.h"
#include "client/ssh_client.h"
#include "keys/keys.h"
#include "page_fixture.h"
#include "qt_test_util.h"
#include "support/sshd_fixture.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::allText;
using testing_util::hostSection;
using testing_util::runCoroutine;
using testing_util::sshdLettingIn;

/// A page as the flow sees it: a form, a list of tabs and a console.
class FakeConnectHost final : public ConnectFlow::Host {
 public:
  // The host keeps only a reference to the runtime, so it has to be destroyed before the app.
  FakeConnectHost(AppRuntime& app, fs::path trelDir) : app_(app), trelDir_(std::move(trelDir)) {}

  bool alive() const override { return alive_; }
  AppRuntime& runtime() override { return app_; }
  // Built afresh on each call, but over the same path and keyring, so stored credentials carry
  // over between calls.
  trel::TrelDirectory trelDirectory() const override { return trel::TrelDirectory(trelDir_, keyring); }
  std::shared_ptr<trel::CredentialStore> credentialStore() const override { return keyring; }
  QWidget* view() override { return &view_; }
  ConnectFlow::FormValues formValues() const override { return form; }
  bool isConnecting() const override { return connecting; }
  void setConnecting(bool on) override { connecting = on; }
  const std::vector<std::shared_ptr<ConsoleTab>>& tabs() const override { return tabList; }
  void addTab(std::shared_ptr<ConsoleTab> tab) override { tabList.push_back(std::move(tab)); }
  void finishConnect() override { connecting = false; }
  // The caller's own shared_ptr keeps the tab alive after it leaves the list, so its terminal can
  // still be reached and deleted. Like finishConnect, this also ends the connecting state.
  void dropTab(const std::shared_ptr<ConsoleTab>& tab) override {
    std::erase(tabList, tab);
    delete tab->terminal.data();
    connecting = false;
  }
  void log(const QString& line) override { console += line + "\n"; }
  void reloadTrelData() override { ++reloads; }
  void offerKeyPermissionFix(const fs::path& key, const std::string& mode) override {
    fixOffered = key.string() + " " + mode;
  }
  // Records the target and answers with the scripted handover. With unavailable the flow goes on
  // to startPlainShell; with cancelled it drops the tab and starts no shell.
  asio::awaitable<ConnectFlow::Handover> attachPersistent(std::shared_ptr<ConsoleTab>,
                                                          std::shared_ptr<trel::SSHClient>, QString, int, int,
                                                          std::string target) override {
    attachTarget = target;
    co_return handover;
  }
  // Returns no channel, as only the call matters here. Flipping alive_ inside the awaited call
  // makes the page vanish between two steps of the flow, which must ask alive() again before it
  // touches the host.
  asio::awaitable<std::shared_ptr<trel::SSHChannel>> startPlainShell(std::shared_ptr<ConsoleTab>,
                                                                     std::shared_ptr<trel::SSHClient>,
                                                                     QString, int, int) override {
    ++shellsStarted;
    // The page went away while the shell opened.
    if (goneWhileShellOpens) alive_ = false;
    co_return nullptr;
  }

  ConnectFlow::FormValues form;
  std::shared_ptr<trel::CredentialStore> keyring = std::make_shared<trel::InMemoryCredentialStore>();
  std::vector<std::shared_ptr<ConsoleTab>> tabList;
  bool connecting = false;
  QString console;
  int reloads = 0;
  int shellsStarted = 0;
  bool goneWhileShellOpens = false;
  std::string fixOffered;
  std::string attachTarget;
  // The default makes a plain shell the normal end of a connect, unless a test chooses otherwise.
  ConnectFlow::Handover handover = ConnectFlow::Handover::unavailable;

 private:
  AppRuntime& app_;
  fs::path trelDir_;
  QWidget view_;
  bool alive_ = true;
};

// The key pair and the SSH server are made once for the whole suite, while each test gets its own
// directory, app and host. The host is declared after the app it refers to, so it is also
// destroyed first.
class ConnectFlowFakeHostTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a usable sshd both pointers stay null. SetUp asks the same question and skips the
    // test before anything dereferences them.
    if (trel::testing::sshdUnavailableReason()) return;
    key_ = std::make_unique<trel::Ed25519KeyPair>(trel::Ed25519KeyPair::generate("ternova-flow-test"));
    server_ = std::make_unique<trel::testing::SshdServer>(sshdLettingIn(*key_, "ternova-flow-test"));
  }
  static void TearDownTestSuite() {
    server_.reset();
    key_.reset();
  }

  void SetUp() override {
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
    // No answers are queued, so a dialog the flow might ask is rejected at once instead of waiting
    // for a user.
    app.setDialogService(std::make_unique<ScriptedDialogService>());
    fs::create_directories(trelDir());
    // The temporary stream is closed at the end of this statement, so the config is complete on
    // disk before a flow reads it. Host key checking is off because the server's key is not known
    // beforehand, and a question about it would be rejected.
    std::ofstream(trelDir() / "config")
        << hostSection("web", server_->port(), server_->account().user, "    StrictHostKeyChecking no\n");
    host = std::make_unique<FakeConnectHost>(app, trelDir());
    host->form.alias = "web";
    host->form.keepAliveInterval = "0";
  }

  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when host is still null. The conditional yields a
    // copy of the list that lives as long as the loop. Tabs that never logged in pass a null
    // client to closeClient.
    for (const auto& tab : host ? host->tabList : std::vector<std::shared_ptr<ConsoleTab>>{}) {
      closeClient(tab->sshClient);
      delete tab->terminal.data();
    }
    // The host goes before the background tasks are finished, and both happen while the app still
    // exists.
    host.reset();
    app.finishBackgroundTasks();
  }

  fs::path root() const { return dir.path().toStdString(); }
  fs::path trelDir() const { return root() / "trel"; }

  /// The form names the authorized key, in a file with `mode`.
  fs::path useKey(fs::perms mode) {
    const fs::path file = root() / "key";
    // The server was set up to let this key in, so a refusal can only come from the file's mode.
    // The stream closes before the mode is set on the next line.
    std::ofstream(file, std::ios::trunc) << key_->toOpenSSHPrivateKey();
    fs::permissions(file, mode);
    host->form.identity = QString::fromStdString(file.string());
    return file;
  }

  void connect() {
    // The flow is a local that refers to the host. That works because runCoroutine returns only
    // when the flow has ended or the 60 seconds are over.
    ConnectFlow flow(*host);
    runCoroutine(app.uiExecutor(), flow.run(std::nullopt), 60s);
  }

  // Reads the newest tab, so the list must not be empty.
  QString tabText() const { return allText(host->tabList.back()->terminal); }

  static inline std::unique_ptr<trel::testing::SshdServer> server_;
  static inline std::unique_ptr<trel::Ed25519KeyPair> key_;

  QTemporaryDir dir;
  TernovaApp app;
  std::unique_ptr<FakeConnectHost> host;
};

// Follows the whole successful path: key login, an attempt at a persistent session that is
// unavailable, then one plain shell.
TEST_F(ConnectFlowFakeHostTest, AKeyLogsInAndTheClientGoesToAPlainShell) {
  useKey(fs::perms(0600));
  connect();
  ASSERT_EQ(host->tabList.size(), 1u);
  const std::shared_ptr<ConsoleTab>& tab = host->tabList.back();
  EXPECT_EQ(tab->title, "web");
  EXPECT_EQ(tab->status, "Connected");
  EXPECT_FALSE(tab->isConnecting);
  EXPECT_FALSE(host->connecting);
  // The client is handed to the tab although the fake shell returned no channel.
  ASSERT_NE(tab->sshClient, nullptr);
  EXPECT_EQ(host->shellsStarted, 1);
  const std::string userAtHost = server_->account().user + "@127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(host->attachTarget, "ssh://" + userAtHost);
  EXPECT_EQ(host->reloads, 1);
  // The emulator shows what the tab wrote once it has read it from its pseudo-terminal.
  EXPECT_TRUE(testing_util::waitUntil([&] {
    return tabText().contains("Public key authentication succeeded.");
  })) << tabText().toStdString();
  EXPECT_TRUE(host->console.contains("[Session: web] Shell session ready.")) << host->console.toStdString();
  // A keep-alive interval of 0 in the form starts none.
  EXPECT_FALSE(host->console.contains("Keepalive active"));
}

// Mode 0644 lets group and others read the key. The flow must stop there, clear the connecting
// state and offer the fix with the path and the octal mode.
TEST_F(ConnectFlowFakeHostTest, AKeyOthersCanReadEndsTheConnectWithTheOfferToFixIt) {
  const fs::path key = useKey(fs::perms(0644));
  // This password would be accepted by the server, so a flow that fell back to it after refusing
  // the key would log in and fail the checks below.
  host->form.password = QString::fromStdString(server_->account().password);
  connect();
  const std::shared_ptr<ConsoleTab>& tab = host->tabList.back();
  EXPECT_EQ(tab->status, "Insecure Key Permissions");
  EXPECT_EQ(tab->sshClient, nullptr);
  EXPECT_FALSE(host->connecting);
  EXPECT_EQ(host->fixOffered, key.string() + " 0644");
  EXPECT_FALSE(tabText().contains("Authenticating with password")) << tabText().toStdString();
  EXPECT_TRUE(host->console.contains("[Security Warning] Unprotected private key file: permissions 0644"))
      << host->console.toStdString();
  EXPECT_EQ(host->shellsStarted, 0);
}

// Two connects share one host. The first is cancelled and must leave the list empty, so the single
// tab found after the second belongs to that one.
TEST_F(ConnectFlowFakeHostTest, ACancelledHandoverDropsTheTabAndAVanishedPageIsLeftAlone) {
  useKey(fs::perms(0600));
  host->handover = ConnectFlow::Handover::cancelled;
  connect();
  EXPECT_TRUE(host->tabList.empty());
  EXPECT_FALSE(host->connecting);
  EXPECT_EQ(host->shellsStarted, 0);

  host->handover = ConnectFlow::Handover::unavailable;
  host->goneWhileShellOpens = true;
  // The console still holds the first connect's lines. Remembering its length limits the later
  // check to what the second one added.
  const QString before = host->console;
  connect();
  ASSERT_EQ(host->tabList.size(), 1u);
  // Nothing of the page is touched once it is gone: no status, no log line, no reload.
  EXPECT_EQ(host->tabList.back()->status, "Connecting...");
  // The login itself succeeded, but the tab gets its client only after the shell step and only if
  // the page is still alive.
  EXPECT_EQ(host->tabList.back()->sshClient, nullptr);
  EXPECT_FALSE(host->console.mid(before.size()).contains("Shell session ready"))
      << host->console.toStdString();
  // The counter is never reset, so 0 covers the cancelled connect as well.
  EXPECT_EQ(host->reloads, 0);
}

}  // namespace
}  // namespace ternova
