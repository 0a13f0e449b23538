// The one login every SSH tab of the page goes through, against a real sshd:
// on its own (keys before the password, a key file others can read, a keyring
// that fails), and then as a session tab and a file-manager pane show it, which
// must refuse the same key and report the same problems with their reasons.
#include "page/flows/ssh_login_sequence.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bridge/dialog_service.h"
#include "client/ssh_client.h"
#include "config/credential_store.h"
#include "keys/keys.h"
#include "page/console_tab.h"
#include "page/file_manager_tabs.h"
#include "page/terminal_page.h"
#include "page_fixture.h"
#include "qt_test_util.h"
#include "support/sshd_fixture.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "widgets/text_controller.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::allText;
using testing_util::runCoroutine;
using testing_util::sshdLettingIn;
using testing_util::waitUntil;

/// A keyring that is there but cannot be read (locked, or its service broken).
class FailingKeyring final : public trel::CredentialStore {
 public:
  // Each exception that fail() throws carries this text, and the tests build their expected lines
  // from it, so a change of wording here stays in step on both sides.
  static constexpr char kReason[] = "the keyring is locked";

  void store(std::string_view alias, std::string_view) override {
    fail(trel::CredentialAction::kStore, alias);
  }
  // Needs no return statement because fail() is [[noreturn]]. Throwing instead of returning
  // std::nullopt makes a broken keyring differ from one that merely holds no password.
  std::optional<std::string> lookup(std::string_view alias) override {
    fail(trel::CredentialAction::kLookup, alias);
  }
  bool remove(std::string_view alias) override { fail(trel::CredentialAction::kRemove, alias); }
  // Listing is the one call that does not throw; it reports an empty keyring.
  std::vector<std::string> aliases() override { return {}; }

 private:
  // Goes through the shared message helper, so a lookup of "web" is expected to read: Cannot look
  // up the password for "web": the keyring is locked.
  [[noreturn]] static void fail(trel::CredentialAction action, std::string_view alias) {
    throw trel::CredentialStoreException(trel::credentialFailureMessage(action, alias, kReason));
  }
};

/// Every step the login told, one line each.
class RecordingReport final : public SshLoginSequence::Report {
 public:
  // Each callback adds a line with its own leading words, which lets a test search for one kind of
  // step without knowing fingerprints or paths.
  void hostKeyReceived(const std::string& fingerprint) override {
    lines.push_back("host key " + fingerprint);
  }
  void hostKeyAccepted(const std::string& message) override { lines.push_back("accepted " + message); }
  void authenticating(const std::string& user) override { lines.push_back("authenticating " + user); }
  void skipped(const std::string& line) override { lines.push_back("skipped " + line); }
  void publicKeyAccepted() override { lines.push_back("public key accepted"); }
  void tryingPassword() override { lines.push_back("trying password"); }
  void keepAliveStarted(int seconds, int count) override {
    lines.push_back("keep-alive " + std::to_string(seconds) + " " + std::to_string(count));
  }

  // Searches within one line at a time, so a text spanning two steps is not found. An empty `part`
  // matches as soon as anything was recorded.
  bool has(const std::string& part) const {
    for (const std::string& line : lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

  // In the order of the calls and not cleared anywhere, so a case that must not see an earlier
  // login's lines needs a report of its own.
  std::vector<std::string> lines;
};

// The key and the server are shared by the whole suite, while the app, the page and the temporary
// folder are new for each test. Tests must therefore leave the server as they found it.
class SshLoginSequenceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without an sshd both statics stay null; SetUp() makes the same check and skips the test
    // before its body can dereference them.
    if (trel::testing::sshdUnavailableReason()) return;
    // The key has to exist first, since the server is configured to let exactly this key in.
    key_ = std::make_unique<trel::Ed25519KeyPair>(trel::Ed25519KeyPair::generate("ternova-login-test"));
    server_ = std::make_unique<trel::testing::SshdServer>(sshdLettingIn(*key_, "ternova-login-test"));
  }
  static void TearDownTestSuite() {
    server_.reset();
    key_.reset();
  }

  void SetUp() override {
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
    app.setDialogService(std::make_unique<ScriptedDialogService>());
    // Needed by both kinds of test: the sequence tests hand this folder to a TrelDirectory, and
    // openPage() writes the config file into it.
    fs::create_directories(trelDir());
  }

  void TearDown() override {
    // Also runs after a skipped SetUp(), when there is no page; reset() on an empty pointer does
    // nothing. The page goes while the app is still whole, then the background tasks end, and
    // events they left in the queue are delivered before the members are destroyed. The rounds are
    // repeated so that what one of them sets off gets its turn too.
    page.reset();
    app.finishBackgroundTasks();
    for (int round = 0; round < 10; ++round) QCoreApplication::sendPostedEvents();
  }

  fs::path root() const { return dir.path().toStdString(); }
  fs::path trelDir() const { return root() / "trel"; }
  // Dereferences server_, so it may only be called once SetUp() has passed its skip check.
  static const trel::testing::TestAccount& account() { return server_->account(); }

  /// The authorized key in a file of its own with `mode`.
  fs::path authorizedKeyFile(const std::string& name, fs::perms mode) const {
    const fs::path file = root() / "keys" / name;
    fs::create_directories(file.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the key is completely
    // written before the mode changes.
    std::ofstream(file, std::ios::trunc) << key_->toOpenSSHPrivateKey();
    // Replaces the mode the file was created with, so the umask has no say: a case asking for 0644
    // gets exactly 0644.
    fs::permissions(file, mode);
    return file;
  }

  /// A request for the test server as the test account.
  SshLoginRequest request() const {
    SshLoginRequest r;
    r.hostName = "127.0.0.1";
    r.port = static_cast<std::uint16_t>(server_->port());
    r.user = account().user;
    r.policy = trel::StrictHostKeyCheckingPolicy::no;
    // Makes the optional hold an empty list. Tests push their key through `->`, which would be
    // undefined on an unset optional, and no identity is offered that a test did not add.
    r.identities.emplace();
    return r;
  }

  /// The page, its saved passwords in `keyring`, and a Host "web" for the test
  /// server whose only identity is `identity`.
  void openPage(std::shared_ptr<trel::CredentialStore> keyring, const fs::path& identity) {
    PageSettings s;
    s.trelDirectory = trelDir();
    s.ternovaDirectory = (root() / "ternova").string();
    s.executableDir = root() / "exe";
    s.ternovaVare = std::string("/nonexistent/trel-vare");
    s.credentialStore = std::move(keyring);
    app.setPageSettings(std::move(s));
    // The unique_ptr takes over the new view. The cast is unchecked and relies on createRootView()
    // making a TernovaTerminalPage.
    page.reset(static_cast<TernovaTerminalPage*>(app.createRootView()));
    page->resize(2400, 800);
    page->show();
    // Waits for a config file to appear before overwriting it; written earlier, the Host entry
    // could be replaced by the one created at startup. A failed ASSERT leaves only this helper,
    // not the calling test.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(trelDir() / "config"); }));
    std::ofstream(trelDir() / "config", std::ios::trunc)
        << "Host web\n    HostName 127.0.0.1\n    Port " << server_->port() << "\n    User " << account().user
        << "\n    StrictHostKeyChecking no\n    IdentityFile " << identity.string() << "\n";
  }

  /// A session tab for "web" from the form, run to its end.
  std::shared_ptr<ConsoleTab> connectSessionTab() {
    // Only the alias and the port are filled in. The other fields are emptied, so the user, the
    // host name and the identity have to come from the Host entry, and the password from the
    // keyring.
    page->aliasController().setText("web");
    page->hostController().setText(QString());
    page->portController().setText(QString::number(server_->port()));
    page->userController().setText(QString());
    page->passwordController().setText(QString());
    page->identityController().setText(QString());
    runCoroutine(app.uiExecutor(), page->connectSession(), 60s);
    // Relies on a new tab being appended, so the last one is the tab just connected.
    return page->tabs().back();
  }

  /// A file-manager pane's connect to "web": its failure text and its progress lines.
  std::pair<std::string, QString> connectPane() {
    // Held by a shared pointer that the log captures by value, so a copy of the log that lives on
    // after this function still writes to a valid string.
    auto progress = std::make_shared<QString>();
    TernovaTerminalPage::ProgressLog log = [progress](const QString& line) { *progress += line + "\n"; };
    std::string failure;
    try {
      std::shared_ptr<trel::SSHClient> client =
          runCoroutine(app.uiExecutor(), page->connectSshClientForAlias("web", log), 60s);
      closeClient(client);
    } catch (const FileManagerStateError& e) {
      failure = e.what();
    }
    // An empty failure text means the connect succeeded. Exceptions other than
    // FileManagerStateError are not caught here and fail the test.
    return {failure, *progress};
  }

  static inline std::unique_ptr<trel::testing::SshdServer> server_;
  static inline std::unique_ptr<trel::Ed25519KeyPair> key_;

  // Declared first and so destroyed last: the app and the page are gone before their folder is
  // removed.
  QTemporaryDir dir;
  TernovaApp app;
  std::unique_ptr<TernovaTerminalPage> page;
};

// ---------------------------------------------------------------------------
// The sequence on its own

struct LoginCase {
  const char* name;
  fs::perms keyMode;
  // False leaves the request without a password; it does not supply a wrong one.
  bool rightPassword;
  bool failingKeyring;
  /// "in", "insecure" or "refused".
  std::string outcome;
  // Parts of lines that must occur somewhere in the report; their order is not checked.
  std::vector<std::string> told;
  std::vector<std::string> notTold;
};

TEST_F(SshLoginSequenceTest, KeysComeFirstAndEveryProblemIsToldWithItsReason) {
  const std::vector<LoginCase> cases = {
      {"an authorized key",
       fs::perms(0600),
       false,
       false,
       "in",
       {"authenticating " + account().user, "public key accepted", "keep-alive 30 2"},
       {"skipped"}},
      // The right password is at hand, yet never tried.
      {"a key others can read",
       fs::perms(0644),
       true,
       false,
       "insecure",
       {"\" not used: Unprotected private key file: permissions 0644 on"},
       {"trying password", "keep-alive"}},
      {"a keyring that cannot be read",
       fs::perms(0644),
       false,
       true,
       "insecure",
       {"\" not used: Unprotected private key file"},
       {"Cannot look up"}},
      {"a keyring that cannot be read, no key",
       fs::perms(0600),
       false,
       true,
       "refused",
       {std::string("skipped Cannot look up the password for \"web\": ") + FailingKeyring::kReason,
        std::string("skipped Cannot look up the password for \"127.0.0.1\": ") + FailingKeyring::kReason},
       {"trying password"}},
  };
  // Numbers the key files key0 to key3, so no case inherits the mode that an earlier one set.
  int index = 0;
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path key = authorizedKeyFile("key" + std::to_string(index++), c.keyMode);
    SshLoginRequest r = request();
    // The "refused" case lists no identity, though its key file is written, which leaves the saved
    // password as the only way in.
    if (c.outcome != "refused") r.identities->push_back(key);
    if (c.rightPassword) r.password = account().password;
    r.savedPasswordNames = {"web", "127.0.0.1"};
    r.keepAliveSeconds = 30;
    r.keepAliveCount = 2;
    std::shared_ptr<trel::CredentialStore> keyring;
    if (c.failingKeyring)
      keyring = std::make_shared<FailingKeyring>();
    else
      keyring = std::make_shared<trel::InMemoryCredentialStore>();

    // Declared, like the directory, ahead of the sequence that uses them, so both outlive it.
    RecordingReport report;
    const trel::TrelDirectory directory(trelDir(), keyring);
    SshLoginSequence sequence(app, directory, keyring, nullptr, report);
    // Stays "in" unless run() throws one of the two expected exceptions.
    std::string outcome = "in";
    std::string insecureMode;
    try {
      std::shared_ptr<trel::SSHClient> client = runCoroutine(app.uiExecutor(), sequence.run(r), 60s);
      closeClient(client);
    } catch (const InsecureKeyError& e) {
      outcome = "insecure";
      insecureMode = e.mode();
      EXPECT_EQ(e.path(), key);
    } catch (const LoginRefusedError&) {
      outcome = "refused";
    }
    EXPECT_EQ(outcome, c.outcome) << report.all();
    if (outcome == "insecure") {
      EXPECT_EQ(insecureMode, "0644");
    }
    for (const std::string& line : c.told) EXPECT_TRUE(report.has(line)) << line << "\n" << report.all();
    for (const std::string& line : c.notTold) EXPECT_FALSE(report.has(line)) << line << "\n" << report.all();
  }
}

struct RefusedLoginCase {
  const char* name;
  /// "missing", "refused" or "" (none given).
  std::string key;
  bool wrongPassword;
  /// The reasons, in order; "%k" is the key file.
  std::vector<std::string> reasons;
};

TEST_F(SshLoginSequenceTest, ARefusedLoginTellsWhatWasTriedAndWhyEachFailed) {
  const std::vector<RefusedLoginCase> cases = {
      {"a missing key, no password", "missing", false, {"key %k does not exist", "no saved password"}},
      {"a key the server refuses, a wrong password",
       "refused",
       true,
       {"key %k not accepted by the server", "password not accepted by the server"}},
      {"no key at all, no password", "", false, {"no key file given", "no saved password"}},
  };
  // A well-formed key the server was never told about, so it is offered and turned down there
  // rather than rejected while being read.
  const trel::Ed25519KeyPair stranger = trel::Ed25519KeyPair::generate("not authorized");
  for (const RefusedLoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    SshLoginRequest r = request();
    fs::path key;
    if (c.key == "missing") key = root() / "keys" / "missing";
    if (c.key == "refused") {
      key = root() / "keys" / "stranger";
      fs::create_directories(key.parent_path());
      std::ofstream(key, std::ios::trunc) << stranger.toOpenSSHPrivateKey();
      // With a wider mode such as 0644 the login would end in InsecureKeyError and never reach the
      // server's refusal.
      fs::permissions(key, fs::perms(0600));
    }
    if (!key.empty()) r.identities->push_back(key);
    if (c.wrongPassword) r.password = account().password + "-wrong";
    r.savedPasswordNames = {"web"};
    auto keyring = std::make_shared<trel::InMemoryCredentialStore>();
    RecordingReport report;
    const trel::TrelDirectory directory(trelDir(), keyring);
    SshLoginSequence sequence(app, directory, keyring, nullptr, report);
    std::vector<std::string> reasons;
    try {
      closeClient(runCoroutine(app.uiExecutor(), sequence.run(r), 60s));
      ADD_FAILURE() << "logged in";
    } catch (const LoginRefusedError& e) {
      reasons = e.reasons();
    }
    std::vector<std::string> expected;
    for (std::string reason : c.reasons) {
      // Puts the real path in for the two characters "%k"; reasons without the marker, such as "no
      // saved password", stay as they are.
      if (const std::size_t at = reason.find("%k"); at != std::string::npos)
        reason.replace(at, 2, key.string());
      expected.push_back(reason);
    }
    // Compares whole lists, so a missing, extra or reordered reason fails too.
    EXPECT_EQ(reasons, expected) << report.all();
  }
}

// ---------------------------------------------------------------------------
// Both kinds of tab

TEST_F(SshLoginSequenceTest, AKeyOthersCanReadIsRefusedInBothKindsOfTab) {
  const fs::path key = authorizedKeyFile("readable", fs::perms(0644));
  // A saved password that would let either tab in.
  auto keyring = std::make_shared<trel::InMemoryCredentialStore>();
  // Stored under the Host's alias, the name both tabs look up, so the refusal cannot be put down
  // to a lack of other means.
  keyring->store("web", account().password);
  openPage(keyring, key);
  const std::string skipped =
      "Identity \"" + key.string() + "\" not used: Unprotected private key file: permissions 0644";

  const std::shared_ptr<ConsoleTab> tab = connectSessionTab();
  EXPECT_EQ(tab->status, "Insecure Key Permissions");
  EXPECT_TRUE(allText(tab->terminal).contains(QString::fromStdString(skipped)))
      << allText(tab->terminal).toStdString();
  EXPECT_FALSE(allText(tab->terminal).contains("Authenticating with password"));

  const auto [failure, progress] = connectPane();
  EXPECT_NE(failure.find("[Insecure key permissions] Unprotected private key file: permissions 0644"),
            std::string::npos)
      << failure;
  EXPECT_TRUE(progress.contains(QString::fromStdString(skipped))) << progress.toStdString();
}

TEST_F(SshLoginSequenceTest, AKeyringThatFailsIsReportedInBothKindsOfTab) {
  // No key lets the account in: the saved password would be the way.
  const fs::path key = root() / "keys" / "missing";
  openPage(std::make_shared<FailingKeyring>(), key);
  const QString problem =
      QStringLiteral("Cannot look up the password for \"web\": ") + FailingKeyring::kReason;

  const std::shared_ptr<ConsoleTab> tab = connectSessionTab();
  EXPECT_EQ(tab->status, "Auth Failed");
  EXPECT_TRUE(allText(tab->terminal).contains(problem)) << allText(tab->terminal).toStdString();
  // The debug console repeats the problem with the session's name in front, so it can be told
  // apart from other tabs' lines.
  EXPECT_TRUE(allText(page->debugTerminal()).contains(QStringLiteral("[Session: web] ") + problem));

  const auto [failure, progress] = connectPane();
  EXPECT_NE(failure.find("Authentication failed for \"web\""), std::string::npos) << failure;
  // The summary counts the unreadable keyring as "no saved password"; the actual cause appears in
  // the progress lines checked next.
  EXPECT_NE(failure.find("Reasons: key " + key.string() + " does not exist; no saved password."),
            std::string::npos)
      << failure;
  EXPECT_TRUE(progress.contains(problem)) << progress.toStdString();
}

}  // namespace
}  // namespace ternova
