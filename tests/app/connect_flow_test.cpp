// The SSH connect flow against a real sshd, with scripted dialogs and an
// in-memory credential store: host-key policies against unknown, known,
// changed and revoked keys, identities before passwords, insecure key files,
// saved credentials, time-outs, tab titles, keep-alive settings, and a tab
// closed while its connect is still under way.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/dialog_service.h"
#include "config/credential_store.h"
#include "keys/keys.h"
#include "page/console_tab.h"
#include "page/terminal_page.h"
#include "page_fixture.h"
#include "qt_test_util.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "widgets/floating_message.h"
#include "widgets/host_key_dialog.h"
#include "widgets/text_controller.h"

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

/// A TCP listener on 127.0.0.1 that accepts connections (the kernel does)
/// and never says a word.
class SilentListener {
 public:
  // Binds to port 0 so that the kernel picks a free port, then reads the number back; two
  // listeners never compete for a fixed port. Nothing here calls accept(): once listen() has
  // succeeded, the kernel completes handshakes for the backlog, so a client sees an open
  // connection on which no byte arrives.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    // The checks short-circuit in the order the calls need: no bind without a descriptor, no
    // listen without a bound address. A failure throws, which makes the test fail with a reason
    // rather than time out against the wrong port.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    // getsockname() takes the size of the buffer and overwrites it with the size of the address,
    // so it needs a variable and not a plain sizeof.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  // The object owns the descriptor; a copy would close the same number twice, and the second close
  // could hit a descriptor opened in between.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Fixture for the tests below. One sshd and one authorized key serve the whole suite, while the
// page, the config files and the credential store belong to each test. A test writes its config
// and known_hosts, fills the form, runs connect() to its end and then reads the result from the
// last tab, the debug console and the known_hosts file.
class ConnectFlowTest : public testing_util::PageFixture {
 protected:
  // Runs once before the first test. Where no sshd can be used it returns with both pointers null;
  // SetUp makes the same check and skips, so port() and account() are not reached with a null
  // server.
  static void SetUpTestSuite() {
    if (trel::testing::sshdUnavailableReason()) return;
    // The key comes first because the server is set up from it.
    authorizedKey_ = std::make_unique<trel::Ed25519KeyPair>(trel::Ed25519KeyPair::generate("ternova-test"));
    // One host key, so that the key the client sees is known in advance.
    server_ = std::make_unique<trel::testing::SshdServer>(
        testing_util::sshdLettingIn(*authorizedKey_, "ternova-test"));
  }
  static void TearDownTestSuite() {
    server_.reset();
    authorizedKey_.reset();
  }

  // The order matters: the skip comes before anything that needs the server, dialogs are scripted
  // before a page exists that could open one, and the directory is there before the page loads
  // from it.
  void SetUp() override {
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
    scriptDialogs();
    fs::create_directories(trelDir());
    PageSettings s = settingsHere();
    // The page shares the test's own store, so a password that a test stores there is what the
    // page finds when it connects.
    s.credentialStore = credentials;
    // Wide enough that no log line wraps.
    showPage(std::move(s), QSize(2400, 800));
    // The loader writes the sample config once; the tests write their own after it.
    waitForSampleConfig();
  }

  // Dereferences server_, so it is only valid in a test that SetUp has not skipped.
  static int port() { return server_->port(); }
  static const trel::testing::TestAccount& account() { return server_->account(); }

  /// A Host section for the test server.
  static std::string hostSection(const std::string& alias, const std::string& extra = {}) {
    return testing_util::hostSection(alias, port(), account().user, extra);
  }

  // Both writers replace the whole file, so a case in a loop starts from exactly the text it
  // writes, without entries from the case before.
  void writeConfig(const std::string& text) { writeFile(trelDir() / "config", text); }
  void writeKnownHosts(const std::string& text) { writeFile(trelDir() / "known_hosts", text); }
  /// The known hosts file, empty while there is none.
  std::string knownHosts() const {
    const fs::path file = trelDir() / "known_hosts";
    return fs::exists(file) ? readFile(file) : std::string();
  }

  /// The form as a user fills it for a saved alias (nothing but the alias and the password).
  void fillForm(const QString& alias, const QString& password = {}) {
    // Host and user stay blank so that they have to come from the config's Host section. The port
    // is the shared server's; a test that talks to another server must set the port again after
    // this call. The identity is cleared too, so it has to be set afterwards.
    page->aliasController().setText(alias);
    page->hostController().setText(QString());
    page->portController().setText(QString::number(port()));
    page->userController().setText(QString());
    page->passwordController().setText(password);
    page->identityController().setText(QString());
  }

  /// Runs one connect to its end.
  void connect(std::optional<ConfigHostItem> profile = std::nullopt) {
    // Drives the page's coroutine on the UI executor and returns when it has finished, with 60 s
    // as the limit. On return the tab has its final status, but terminal and console text may
    // still be on its way, hence the waiting checks in the tests.
    runCoroutine(app.uiExecutor(), page->connectSession(std::move(profile)), 60s);
  }

  /// The terminal of the tab the last connect opened (it is made the active tab).
  QString tabText() const { return allText(lastTab()->terminal); }

  /// Waits until the tab's terminal shows `text`.
  bool tabShows(const QString& text) const {
    return waitUntil([&] { return tabText().contains(text); });
  }

  /// Closes a connected session tab and waits until its shell has reported its
  /// end, so that nothing of it is left running when the app goes.
  void closeSession(const std::shared_ptr<ConsoleTab>& tab) {
    // The session prefix keeps the end of another tab's session from being taken for this one. It
    // is built from the title, which is unique among open tabs: "web" and "web (2)" give different
    // prefixes.
    const QString scope = QStringLiteral("[Session: ") + tab->title + QStringLiteral("] ");
    page->disconnectTab(*tab);
    // Either line counts as the end of the shell. The console must not be cleared between the
    // disconnect and this wait, or the line would be missed.
    EXPECT_TRUE(waitUntil([&] {
      const QString text = console();
      return text.contains(scope + "Connection lost") || text.contains(scope + "Session channel closed");
    })) << console().toStdString();
  }

  /// A private key file for `key` with `mode`.
  fs::path keyFile(const trel::SSHKeyPair& key, const std::string& name, fs::perms mode) {
    // The name decides the path, so two cases that use the same name share one file. The mode is
    // passed on to the writer because the connect flow judges the key by its permissions.
    fs::path file = root() / "keys" / name;
    writeFile(file, key.toOpenSSHPrivateKey(), mode);
    return file;
  }

  // Static, since starting an sshd for each test would be slow and would give each its own port.
  // Being inline, they need no definition outside the class.
  static inline std::unique_ptr<trel::testing::SshdServer> server_;
  static inline std::unique_ptr<trel::Ed25519KeyPair> authorizedKey_;

  // GoogleTest builds a new fixture object for each test, so each starts with an empty store.
  // Within one test the entries stay until they are removed.
  std::shared_ptr<trel::InMemoryCredentialStore> credentials =
      std::make_shared<trel::InMemoryCredentialStore>();
};

// ---------------------------------------------------------------------------
// Host keys

enum class KnownKey { unknown, known, changed, revoked };

// One row of the host-key table: the policy in the config and the form, what known_hosts says
// about the server beforehand, and what the connect must do with that.
struct HostKeyCase {
  const char* policy;
  KnownKey known;
  /// The user's answer to the question; none: no question may come.
  std::optional<bool> trust;
  // The tab's final status text, compared exactly.
  const char* status;
  /// A debug console line; "%1" is the server's port.
  const char* logged;
  /// Whether known_hosts lists the server's key (unrevoked) afterwards.
  bool storedAfter;
};

// Only used to name the case in the trace of a failed check.
const char* knownName(KnownKey known) {
  switch (known) {
    case KnownKey::unknown:
      return "unknown";
    case KnownKey::known:
      return "known";
    case KnownKey::changed:
      return "changed";
    case KnownKey::revoked:
      return "revoked";
  }
  return "";
}

// Runs each row as a full connect with the right password in the form, so that whether it connects
// depends on the host key alone. Changed and revoked keys are refused under all five policies,
// "no" and "off" included; the policies differ only in how they treat an unknown key.
TEST_F(ConnectFlowTest, HostKeyPoliciesDecideEachKindOfKey) {
  const char* added = "Permanently added '127.0.0.1:%1' (ssh-ed25519) to the list of known hosts.";
  // Has no "%1", unlike the other messages, because the fingerprint follows here; the loop below
  // fills in the port only where the marker is present.
  const char* matches = "Host key matches known host entry (SHA256:";
  const char* changed =
      "[Security Warning] WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! Host key for "
      "127.0.0.1:%1 differs from the key stored in known_hosts.";
  const char* revoked = "[Security Warning] WARNING: The host key for 127.0.0.1:%1 is marked as REVOKED!";
  const char* missing = "[Security Warning] Host key for 127.0.0.1:%1 is not in known_hosts file.";
  // An empty answer means that a question would be an error. Only "ask" with an unknown key has
  // one: trusting connects and stores the key, refusing ends as "Failed" and leaves the file
  // alone.
  const std::vector<HostKeyCase> cases = {
      {"accept-new", KnownKey::unknown, {}, "Connected", added, true},
      {"accept-new", KnownKey::known, {}, "Connected", matches, true},
      {"accept-new", KnownKey::changed, {}, "Host Key Changed", changed, false},
      {"accept-new", KnownKey::revoked, {}, "Host Key Revoked", revoked, false},
      {"ask", KnownKey::unknown, true, "Connected", added, true},
      {"ask", KnownKey::unknown, false, "Failed", missing, false},
      {"ask", KnownKey::known, {}, "Connected", matches, true},
      {"ask", KnownKey::changed, {}, "Host Key Changed", changed, false},
      {"ask", KnownKey::revoked, {}, "Host Key Revoked", revoked, false},
      {"yes", KnownKey::unknown, {}, "Failed", missing, false},
      {"yes", KnownKey::known, {}, "Connected", matches, true},
      {"yes", KnownKey::changed, {}, "Host Key Changed", changed, false},
      {"yes", KnownKey::revoked, {}, "Host Key Revoked", revoked, false},
      {"no", KnownKey::unknown, {}, "Connected", added, true},
      {"no", KnownKey::changed, {}, "Host Key Changed", changed, false},
      {"no", KnownKey::revoked, {}, "Host Key Revoked", revoked, false},
      {"off", KnownKey::unknown, {}, "Connected", added, true},
      {"off", KnownKey::known, {}, "Connected", matches, true},
      {"off", KnownKey::changed, {}, "Host Key Changed", changed, false},
      {"off", KnownKey::revoked, {}, "Host Key Revoked", revoked, false},
  };
  // known_hosts writes a host on a port other than 22 as "[host]:port"; with a plain host name the
  // entries below would not match the server.
  const std::string target = "[127.0.0.1]:" + std::to_string(port());
  const std::string serverKey = keyLine(trel::testing::testHostKeys().ed25519.string() + ".pub");
  // The server's RSA key plays the stored key that differs: it is filed under the same host and
  // port but is not the ed25519 key the client gets to see.
  const std::string otherKey = keyLine(trel::testing::testHostKeys().rsa.string() + ".pub");
  int index = 0;
  for (const HostKeyCase& c : cases) {
    // A fresh alias for each row. Earlier tabs stay open, and a repeated alias would get a
    // numbered title such as "case0 (2)", which would break the title check.
    const std::string alias = "case" + std::to_string(index++);
    SCOPED_TRACE(alias + ": " + c.policy + " with an " + knownName(c.known) + " key");
    writeConfig(hostSection(alias, std::string("    StrictHostKeyChecking ") + c.policy + "\n"));
    // A comment line at the top of the file shows later whether the flow appended to known_hosts
    // or rewrote it.
    std::string known = "# kept\n";
    if (c.known == KnownKey::known) known += target + " " + serverKey + "\n";
    if (c.known == KnownKey::changed) known += target + " " + otherKey + "\n";
    // The revoked entry holds the server's real key, so it is the marker and not a difference in
    // keys that must stop the connect.
    if (c.known == KnownKey::revoked) known += "@revoked " + target + " " + serverKey + "\n";
    writeKnownHosts(known);
    // The dialog handler writes here by reference; that is sound because connect() returns before
    // this variable goes out of scope.
    std::optional<HostKeyQuestion> asked;
    if (c.trust) {
      const bool trust = *c.trust;
      dialogs->enqueue([&asked, trust](QDialog& dialog) {
        auto* question = dynamic_cast<HostKeyDialog*>(&dialog);
        // Any other dialog is turned down and leaves `asked` empty, so the check after the connect
        // reports it.
        if (question == nullptr) return int(QDialog::Rejected);
        // The port field gets 0 because the target label already carries host and port in one
        // text, which is compared as a whole below.
        asked = HostKeyQuestion{question->findChild<QLabel*>("hostKeyTarget")->text(), 0,
                                question->findChild<QLabel*>("hostKeyType")->text(),
                                question->findChild<QLabel*>("hostKeyFingerprint")->text()};
        return trust ? HostKeyDialog::kTrust : int(QDialog::Rejected);
      });
    }
    // The list of titles grows over all rows, so a row is judged by how much it adds.
    const std::size_t questionsBefore = dialogs->askedTitles().size();
    // Without clearing, a line logged for an earlier row could satisfy this row's check: many rows
    // expect the same text for the same port.
    page->debugTerminal()->clear();
    fillForm(QString::fromStdString(alias), QString::fromStdString(account().password));
    // The form shows the host's policy, as it does once the host is selected.
    page->setStrictHostKeyChecking(trel::strictHostKeyCheckingPolicyFromString(c.policy));

    connect();

    auto tab = lastTab();
    EXPECT_EQ(tab->title, QString::fromStdString(alias));
    EXPECT_EQ(tab->status, c.status);
    EXPECT_FALSE(tab->isConnecting);
    EXPECT_FALSE(page->isConnecting());
    QString line = QString::fromUtf8(c.logged);
    // QString::arg() on a text without a marker only prints a warning, so the plain message is
    // left as it is.
    if (line.contains("%1")) line = line.arg(port());
    EXPECT_TRUE(consoleShows(line)) << console().toStdString();
    // Expected for refused keys as well: the key is only known once the transport is up, and the
    // policy is applied after that.
    EXPECT_TRUE(tabShows("Transport established. Host key: SHA256:"));
    EXPECT_EQ(dialogs->askedTitles().size() - questionsBefore, c.trust ? 1u : 0u);
    if (c.trust) {
      ASSERT_TRUE(asked.has_value());
      EXPECT_EQ(asked->host, QStringLiteral("127.0.0.1:%1").arg(port()));
      EXPECT_EQ(asked->keyType, "ssh-ed25519");
      EXPECT_TRUE(asked->fingerprint.startsWith("SHA256:"));
      // The user must be asked about the same key that the tab reports.
      EXPECT_TRUE(tabText().contains(asked->fingerprint));
    }
    if (QString(c.status) == "Connected") {
      EXPECT_NE(tab->sshClient, nullptr);
      // Waits for the shell before closing, so that closeSession() ends a session that has fully
      // started.
      EXPECT_TRUE(consoleShows(QStringLiteral("[Session: %1] Shell session ready.").arg(alias.c_str())));
      closeSession(tab);
    } else {
      // The warning is red in the tab; the tab keeps no client.
      EXPECT_TRUE(tabShows(line.mid(0, 40)));
      EXPECT_EQ(tab->sshClient, nullptr);
      // With a refused host key the flow must stop before login, so that no credentials go to that
      // server.
      EXPECT_FALSE(console().contains("Authenticating"));
    }
    const std::string after = knownHosts();
    // A revoked entry contains the same "target key" text as a plain one, so it is taken off the
    // count. Revoked: 1 - 1 = 0; known or newly added: 1 - 0 = 1; changed: 0 - 0 = 0, since the
    // stored key is a different one.
    EXPECT_EQ(occurrences(after, target + " " + serverKey) - occurrences(after, "@revoked " + target),
              c.storedAfter ? 1 : 0)
        << after;
    // rfind() with position 0 can only match at the start, so it serves as a starts-with test.
    EXPECT_EQ(after.rfind("# kept\n", 0), 0u) << after;
    if (!c.storedAfter) {
      // A key that was not accepted must leave the file as it was, byte for byte.
      EXPECT_EQ(after, known);
    }
  }
  // Two rows carry an answer, so exactly two questions came in the whole run, both under this
  // title.
  EXPECT_EQ(dialogs->askedTitles(), std::vector<QString>(2, QStringLiteral("Unknown host key")));
}

// One row where the form shows another policy than the config holds, with the outcome that follows
// from the form.
struct FormPolicyCase {
  const char* name;
  /// The policy of the config's catch-all section.
  const char* configured;
  // Set on the page just before the connect; this is the policy that has to win.
  trel::StrictHostKeyCheckingPolicy shown;
  /// The user's answer to the question; none: no question may come.
  std::optional<bool> trust;
  const char* status;
  bool storedAfter;
};

// In each row the configured policy would lead to another result than the shown one. With "yes"
// shown and accept-new configured, for example, the config alone would connect and store the key,
// while the form's choice must end as "Failed" with known_hosts untouched.
TEST_F(ConnectFlowTest, TheFormsHostKeyChoiceIsWhatConnectFromTheFormDoes) {
  using Policy = trel::StrictHostKeyCheckingPolicy;
  const std::vector<FormPolicyCase> cases = {
      {"ask shown, accept-new configured, refused", "accept-new", Policy::ask, false, "Failed", false},
      {"ask shown, accept-new configured, trusted", "accept-new", Policy::ask, true, "Connected", true},
      {"accept-new shown, ask configured", "ask", Policy::acceptNew, {}, "Connected", true},
      {"yes shown, accept-new configured", "accept-new", Policy::yes, {}, "Failed", false},
  };
  const std::string serverKey = keyLine(trel::testing::testHostKeys().ed25519.string() + ".pub");
  for (const FormPolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An unsaved form for a host that only the catch-all section covers.
    writeConfig(std::string("Host *\n    StrictHostKeyChecking ") + c.configured + "\n");
    // Makes the key unknown again, since a trusted row before this one has added it.
    writeKnownHosts("# kept\n");
    if (c.trust) {
      const bool trust = *c.trust;
      dialogs->enqueue([trust](QDialog& dialog) {
        if (dynamic_cast<HostKeyDialog*>(&dialog) == nullptr) return int(QDialog::Rejected);
        return trust ? HostKeyDialog::kTrust : int(QDialog::Rejected);
      });
    }
    const std::size_t questionsBefore = dialogs->askedTitles().size();
    // Blanks the form first; the host, user and password set next would be wiped if this came
    // after them.
    fillForm(QString());
    page->hostController().setText("127.0.0.1");
    page->userController().setText(QString::fromStdString(account().user));
    page->passwordController().setText(QString::fromStdString(account().password));
    page->setStrictHostKeyChecking(c.shown);

    connect();

    auto tab = lastTab();
    EXPECT_EQ(tab->status, c.status) << tabText().toStdString();
    EXPECT_EQ(dialogs->askedTitles().size() - questionsBefore, c.trust ? 1u : 0u);
    // Counts the key by itself, which is enough here because the file starts without any key.
    EXPECT_EQ(occurrences(knownHosts(), serverKey), c.storedAfter ? 1 : 0) << knownHosts();
    if (!c.storedAfter) {
      EXPECT_EQ(knownHosts(), "# kept\n");
    }
    // A failed connect has no shell whose end could be awaited, so only tabs with a client are
    // closed.
    if (tab->sshClient) closeSession(tab);
  }
}

// ---------------------------------------------------------------------------
// Authentication

struct AuthCase {
  // One row of the login table: which identity and password are at hand, and which steps the tab
  // must report.
  const char* name;
  /// The identity file the form names: none, the authorized key, another key.
  enum class Key { none, authorized, refused } key;
  // Has no effect in rows without a key, because no file is written for them.
  fs::perms keyMode;
  /// The password typed into the form.
  enum class Password { none, right, wrong } password;
  /// A password saved under the alias or the host name.
  enum class Saved { none, underAlias, underHost } saved;
  const char* status;
  /// Lines the tab must show, in order.
  std::vector<const char*> tabLines;
  /// Whether "Authenticating with password..." appears.
  bool passwordTried;
};

// Each row offers a set of credentials and checks the order in which the tab reports using them.
// After the loop the test goes on with the message left by the last row, fixes the key's mode
// through its button and logs in with the same key.
TEST_F(ConnectFlowTest, IdentitiesComeBeforeThePasswordAndInsecureKeysStopTheConnect) {
  const trel::Ed25519KeyPair refusedKey = trel::Ed25519KeyPair::generate("not authorized");
  using Key = AuthCase::Key;
  using Password = AuthCase::Password;
  using Saved = AuthCase::Saved;
  const fs::perms secure = fs::perms(0600);
  // The row with the insecure key has to stay last: the code after the loop builds its alias and
  // key path from cases.size() - 1, and expects its message still on screen. With seven rows that
  // is "auth6".
  const std::vector<AuthCase> cases = {
      {"a key",
       Key::authorized,
       secure,
       Password::none,
       Saved::none,
       "Connected",
       {"Authenticating as", "Public key authentication succeeded.",
        "Authentication successful. Opening shell..."},
       false},
      {"a refused key then a password",
       Key::refused,
       secure,
       Password::right,
       Saved::none,
       "Connected",
       {"Authenticating as", "Authenticating with password...",
        "Authentication successful. Opening shell..."},
       true},
      {"a wrong password",
       Key::none,
       secure,
       Password::wrong,
       Saved::none,
       "Auth Failed",
       {"Authenticating with password...", "Authentication failed (public key and password)."},
       true},
      {"no password at all",
       Key::none,
       secure,
       Password::none,
       Saved::none,
       "Auth Failed",
       {"Authenticating as", "Authentication failed (public key and password)."},
       false},
      {"a password saved under the alias",
       Key::none,
       secure,
       Password::none,
       Saved::underAlias,
       "Connected",
       {"Authenticating with password...", "Authentication successful. Opening shell..."},
       true},
      {"a password saved under the host name",
       Key::none,
       secure,
       Password::none,
       Saved::underHost,
       "Connected",
       {"Authenticating with password...", "Authentication successful. Opening shell..."},
       true},
      // The right password is at hand, yet never tried: the status would be "Connected" otherwise.
      {"a key readable by others",
       Key::authorized,
       fs::perms(0644),
       Password::right,
       Saved::none,
       "Insecure Key Permissions",
       {"Authenticating as", "[Insecure key permissions] Unprotected private key file: permissions 0644 on"},
       false},
  };
  int index = 0;
  for (const AuthCase& c : cases) {
    // Serves as the key file's name too, so each row has a file of its own with its own mode.
    const std::string alias = "auth" + std::to_string(index++);
    SCOPED_TRACE(c.name);
    writeConfig(hostSection(alias, "    StrictHostKeyChecking accept-new\n"));
    // The store lives as long as the test, so a password saved for one row would let a later one
    // log in by surprise.
    for (const std::string& name : credentials->aliases()) credentials->remove(name);
    if (c.saved == Saved::underAlias) credentials->store(alias, account().password);
    if (c.saved == Saved::underHost) credentials->store("127.0.0.1", account().password);
    // Stays empty in rows without a key, which leaves the form's identity field blank.
    fs::path identity;
    if (c.key == Key::authorized) identity = keyFile(*authorizedKey_, alias, c.keyMode);
    if (c.key == Key::refused) identity = keyFile(refusedKey, alias, c.keyMode);
    std::string password;
    if (c.password == Password::right) password = account().password;
    // Appending to the real password guarantees that the result differs from it, whatever the
    // account's password is.
    if (c.password == Password::wrong) password = account().password + "-wrong";
    fillForm(QString::fromStdString(alias), QString::fromStdString(password));
    page->identityController().setText(QString::fromStdString(identity.string()));
    page->debugTerminal()->clear();

    connect();

    auto tab = lastTab();
    EXPECT_EQ(tab->status, c.status);
    EXPECT_FALSE(page->isConnecting());
    // Waits for the last expected line; once it is there, the text can be read a single time and
    // searched for the earlier ones.
    ASSERT_TRUE(tabShows(c.tabLines.back())) << tabText().toStdString();
    QString text = tabText();
    // Each search starts where the previous line was found, so a line that appears only before its
    // predecessor counts as missing. indexOf() then returns -1, which fails the check, and max()
    // keeps the old position for the next search.
    qsizetype at = 0;
    for (const char* line : c.tabLines) {
      qsizetype found = text.indexOf(line, at);
      EXPECT_GE(found, at) << line << "\n" << text.toStdString();
      at = std::max(at, found);
    }
    EXPECT_EQ(text.contains("Authenticating with password..."), c.passwordTried) << text.toStdString();
    if (QString(c.status) == "Connected") {
      EXPECT_NE(tab->sshClient, nullptr);
      closeSession(tab);
    } else {
      EXPECT_EQ(tab->sshClient, nullptr);
    }
    // A refused key must not pass silently: the console names the file even though the password
    // then logs in.
    if (c.key == Key::refused) {
      EXPECT_TRUE(consoleShows(
          QStringLiteral("[Session: %1] Identity \"%2\" not used: ").arg(alias.c_str(), identity.c_str())));
    }
  }

  // The insecure key: a red message that stays, whose action fixes the mode.
  FloatingMessage* message = FloatingMessage::current(page.get());
  // The checks below dereference the message, so the test cannot go on without it.
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(),
            "Private key has insecure permissions (0644). It must not be readable by others.");
  EXPECT_EQ(message->kind(), FloatingMessage::Kind::kFailure);
  // Sticky, because the user needs time to use its button.
  EXPECT_TRUE(message->isSticky());
  ASSERT_NE(message->actionButton(), nullptr);
  EXPECT_EQ(message->actionButton()->text(), "Fix (chmod 600)");
  EXPECT_TRUE(consoleShows("[Security Warning] Unprotected private key file: permissions 0644 on"));
  // The terminal adapts to the smaller window a little later; waiting until it has fewer columns
  // makes sure the screenshot shows the new layout.
  const int wideColumns = lastTab()->terminal->columns();
  page->resize(1280, 760);
  ASSERT_TRUE(waitUntil([&] { return lastTab()->terminal->columns() < wideColumns; }));
  ASSERT_TRUE(tabShows("[Insecure key permissions]"));
  // Saving an image does not create directories, so the target has to exist first.
  QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  EXPECT_TRUE(page->grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/connect_insecure_key.png")));

  // The same path that keyFile() wrote for the last row.
  const fs::path insecure = root() / "keys" / ("auth" + std::to_string(cases.size() - 1));
  QTest::mouseClick(message->actionButton(), Qt::LeftButton);
  // Read directly after the click, so the button must change the mode before its handler returns.
  // The mask keeps all permission bits, so a leftover group or other bit would fail the
  // comparison.
  EXPECT_EQ(fs::status(insecure).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(consoleShows(QStringLiteral("[Info] Set permissions 600 on %1. Reconnect to retry.")
                               .arg(QString::fromStdString(insecure.string()))));
  EXPECT_TRUE(waitUntil([&] { return FloatingMessage::current(page.get()) == nullptr; }));

  // Reconnecting now logs in with that key.
  fillForm(QString::fromStdString("auth" + std::to_string(cases.size() - 1)));
  // The form has no password this time, so a successful login proves that the key is accepted now.
  page->identityController().setText(QString::fromStdString(insecure.string()));
  writeConfig(
      hostSection("auth" + std::to_string(cases.size() - 1), "    StrictHostKeyChecking accept-new\n"));
  connect();
  EXPECT_EQ(lastTab()->status, "Connected");
  EXPECT_TRUE(tabShows("Public key authentication succeeded."));
  closeSession(lastTab());
}

// Uses two profiles for the same server that differ only in their alias. The form holds
// credentials meant for "db", so any difference in the outcome comes from which profile the form
// is editing.
TEST_F(ConnectFlowTest, AProfileTakesTheFormsPasswordAndIdentityOnlyWhileTheFormEditsIt) {
  writeConfig(hostSection("web", "    StrictHostKeyChecking accept-new\n") +
              hostSection("db", "    StrictHostKeyChecking accept-new\n"));
  ConfigHostItem web;
  web.alias = "web";
  web.hostName = "127.0.0.1";
  web.port = port();
  web.user = account().user;
  // Copied after the other fields are set, so only the alias has to change.
  ConfigHostItem db = web;
  db.alias = "db";

  // The form edits "db", with its password typed: a connect to "web" does not send it.
  page->setEditingAlias(std::string("db"));
  fillForm("db", QString::fromStdString(account().password));
  // The file does not exist and cannot log in; its name is a tracer that appears in the console if
  // the form's identity was taken into account.
  page->identityController().setText("/nonexistent/id_for_db");
  connect(web);
  EXPECT_EQ(lastTab()->title, "web");
  // With the form's password withheld and none saved, nothing is left to log in with.
  EXPECT_EQ(lastTab()->status, "Auth Failed");
  EXPECT_FALSE(tabText().contains("Authenticating with password..."));
  // This must be checked before the connect to "db": the console is not cleared in between, and
  // that connect logs the name.
  EXPECT_FALSE(console().contains("id_for_db"));

  // The profile the form edits takes both.
  connect(db);
  EXPECT_EQ(lastTab()->title, "db");
  EXPECT_EQ(lastTab()->status, "Connected");
  // The missing identity is reported and passed over, and the password from the form completes the
  // login.
  EXPECT_TRUE(consoleShows("[Session: db] Identity \"/nonexistent/id_for_db\" not used: "));
  EXPECT_TRUE(tabShows("Authenticating with password..."));
  closeSession(lastTab());
}

// Goes through the saved profile as a user would, by loading and selecting it, and expects the
// failure to name each credential that was missing.
TEST_F(ConnectFlowTest, ASavedProfileWhoseInheritedKeyIsMissingSaysWhyItsLoginFailed) {
  // The only identity comes from the catch-all section, and its file is not there.
  const fs::path missing = trelDir() / "id_ed25519";
  // "web" has neither an identity nor a policy of its own; both are inherited from "Host *".
  writeConfig(hostSection("web") + "\nHost *\n    StrictHostKeyChecking accept-new\n    IdentityFile " +
              missing.string() + "\n");
  // The page loaded its hosts before this config was written, so they have to be read again for
  // "web" to be listed.
  runCoroutine(app.uiExecutor(), page->loadTrelData());
  const auto& hosts = page->configHosts();
  auto web = std::find_if(hosts.begin(), hosts.end(),
                          [](const ConfigHostItem& item) { return item.alias == "web"; });
  // Stops here if the host is not listed, as the iterator is dereferenced next.
  ASSERT_NE(web, hosts.end());
  page->selectConfigProfile(*web);
  // A key that is not there does not make the form ask for a key.
  EXPECT_EQ(page->authTab(), 0);

  connect();
  EXPECT_EQ(lastTab()->status, "Auth Failed");
  // One reason per credential, joined by a semicolon; tab and console must give the same text
  // behind their different openings.
  const std::string reasons = "Reasons: key " + missing.string() + " does not exist; no saved password.";
  EXPECT_TRUE(tabShows(QString::fromStdString("Authentication failed (public key and password). " + reasons)))
      << tabText().toStdString();
  EXPECT_TRUE(consoleShows(QString::fromStdString("[Session: web] Authentication failed. " + reasons)))
      << console().toStdString();

  // With the password typed into the form the profile connects.
  page->passwordController().setText(QString::fromStdString(account().password));
  // The key is still missing, so this login rests on the typed password alone.
  connect();
  EXPECT_EQ(lastTab()->status, "Connected");
  closeSession(lastTab());
}

// ---------------------------------------------------------------------------
// Time-outs, titles, one connect at a time

TEST_F(ConnectFlowTest, ConnectTimeoutGivesUpOnASilentHost) {
  // The TCP connection succeeds at once, but the server's SSH greeting never comes, so only a
  // time-out can end this connect.
  SilentListener silent;
  writeConfig("Host silent\n    HostName 127.0.0.1\n    Port " + std::to_string(silent.port()) +
              "\n    ConnectTimeout 3\n");
  fillForm("silent");
  // Replaces the shared server's port that fillForm() has just entered.
  page->portController().setText(QString::number(silent.port()));
  // Unlike the fixture's connect(), this returns while the attempt is still running, so the state
  // in between can be checked.
  page->startConnect();
  // One tab is there from the start, so the session makes two.
  ASSERT_TRUE(waitUntil([&] { return page->tabs().size() == 2u; }));
  auto tab = lastTab();
  EXPECT_EQ(tab->status, "Connecting...");
  EXPECT_TRUE(tab->isConnecting);
  EXPECT_TRUE(page->isConnecting());
  // Neither the form nor the config names a user, so "root" is used.
  EXPECT_EQ(tab->hostTarget, QStringLiteral("root@127.0.0.1:%1").arg(silent.port()));

  // A second connect meanwhile is ignored without a word.
  ASSERT_TRUE(consoleShows("[Session: silent] Initiating connection to root@127.0.0.1:"));
  // Taken after the opening line has arrived; otherwise that line could turn up later and look
  // like output of the second connect.
  const QString before = console();
  fillForm("other");
  // Runs to its end while the first attempt is pending: it must return without opening a tab or
  // logging a line.
  connect();
  EXPECT_EQ(page->tabs().size(), 2u);
  EXPECT_EQ(console().toStdString(), before.toStdString());

  // A generous limit for the wait only; which time-out fired is read from the 3000 ms in the
  // message.
  ASSERT_TRUE(waitUntil([&] { return !page->isConnecting(); }, 60s));
  EXPECT_EQ(tab->status, "Failed");
  EXPECT_FALSE(tab->isConnecting);
  // The host's own time-out fired, not the 10 s default.
  const QString timedOut =
      QStringLiteral("Connection error: Connection to 127.0.0.1:%1 timed out after 3000 ms")
          .arg(silent.port());
  EXPECT_TRUE(tabShows(timedOut)) << tabText().toStdString();
  EXPECT_TRUE(consoleShows(QStringLiteral("[Session: silent] ") + timedOut)) << console().toStdString();
}

// Opens the same alias twice, closes the first tab and connects again, to show that a number is
// added only while the plain title is taken and that the title is free again afterwards.
TEST_F(ConnectFlowTest, TitlesAreNumberedWhileAnotherTabHasThem) {
  writeConfig(hostSection("web", "    StrictHostKeyChecking accept-new\n") +
              "Host 127.0.0.1\n    StrictHostKeyChecking accept-new\n");
  fillForm("web", QString::fromStdString(account().password));
  connect();
  connect();
  // The checks below index into the list, so a missing tab has to stop the test.
  ASSERT_EQ(page->tabs().size(), 3u);
  EXPECT_EQ(page->tabs()[1]->title, "web");
  EXPECT_EQ(page->tabs()[2]->title, "web (2)");
  // The label keeps the name without the number, which belongs to the title alone.
  EXPECT_EQ(page->tabs()[2]->connectLabel, "web");
  EXPECT_EQ(page->activeTab(), page->tabs()[2]);
  EXPECT_TRUE(page->tabs()[2]->id.startsWith("session_"));
  EXPECT_TRUE(page->tabs()[2]->id.endsWith("_2"));
  // The session is ended before its tab is removed, since closeSession() needs the tab's title and
  // client to wait for the shell.
  closeSession(page->tabs()[1]);
  runCoroutine(app.uiExecutor(), page->closeTab(1));
  // The form still holds "web" and its password. "web (2)" is still open, but the plain title is
  // no longer in use.
  connect();
  EXPECT_EQ(lastTab()->title, "web");

  // No alias, no user, no User in the config: root on the host, titled so.
  page->aliasController().setText(QString());
  page->hostController().setText("127.0.0.1");
  page->userController().setText(QString());
  connect();
  EXPECT_EQ(lastTab()->title, "root@127.0.0.1");
  EXPECT_EQ(lastTab()->hostTarget, QStringLiteral("root@127.0.0.1:%1").arg(port()));
  EXPECT_TRUE(
      tabShows(QStringLiteral("=== Ternova Session: root@127.0.0.1 (root@127.0.0.1:%1) ===").arg(port())));
  EXPECT_TRUE(tabShows("Authenticating as \"root\"..."));
  // Ends what is still connected. Whether the login as root worked is not checked, so the client
  // decides if there is a session to close.
  for (const auto& tab : page->tabs()) {
    if (tab->sshClient) closeSession(tab);
  }
}

// The input is checked before a tab is opened, so the tab count stays at 1 and the user gets both
// a console line and a passing message.
TEST_F(ConnectFlowTest, AnEmptyHostAndAliasIsRefusedAtOnce) {
  fillForm(QString());
  connect();
  EXPECT_EQ(page->tabs().size(), 1u);
  EXPECT_FALSE(page->isConnecting());
  EXPECT_TRUE(consoleShows("[Error] Host or Alias cannot be empty."));
  FloatingMessage* message = FloatingMessage::current(page.get());
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), "Please enter a Host or Alias to connect");
  EXPECT_EQ(message->kind(), FloatingMessage::Kind::kFailure);
  EXPECT_FALSE(message->isSticky());
}

// ---------------------------------------------------------------------------
// Keep-alive

struct KeepAliveCase {
  // Lines appended to the host's section; empty when the config says nothing about keep-alive.
  const char* config;
  const char* interval;
  const char* count;
  /// The debug console line, or none when no keep-alive may start.
  const char* logged;
};

// A value in the config beats the form: interval 5 and count 2 apply although the form says "0"
// and "x". Without one the form's interval is used, so "7" gives 7 s, "abc" falls back to 60 s and
// "0" turns keep-alive off. The typed count of 9 does not change the maximum, which stays at 3.
TEST_F(ConnectFlowTest, KeepAliveFollowsTheConfigThenTheForm) {
  const std::vector<KeepAliveCase> cases = {
      {"", "0", "3", nullptr},
      {"", "abc", "3", "Keepalive active: every 60s (max unanswered: 3)"},
      {"", "7", "9", "Keepalive active: every 7s (max unanswered: 3)"},
      {"    ServerAliveInterval 0\n", "0", "3", nullptr},
      {"    ServerAliveInterval 5\n    ServerAliveCountMax 2\n", "0", "x",
       "Keepalive active: every 5s (max unanswered: 2)"},
  };
  int index = 0;
  for (const KeepAliveCase& c : cases) {
    const std::string alias = "ka" + std::to_string(index++);
    SCOPED_TRACE(alias);
    writeConfig(hostSection(alias, std::string("    StrictHostKeyChecking accept-new\n") + c.config));
    fillForm(QString::fromStdString(alias), QString::fromStdString(account().password));
    // fillForm() leaves the keep-alive fields alone, so they are set for each row, or the previous
    // row's values would remain.
    page->keepAliveIntervalController().setText(c.interval);
    page->keepAliveCountController().setText(c.count);
    page->debugTerminal()->clear();
    connect();
    EXPECT_EQ(lastTab()->status, "Connected");
    const QString ready = QStringLiteral("[Session: %1] Shell session ready.").arg(alias.c_str());
    // The keep-alive line is expected by the time the shell is ready. Waiting for this line first
    // is what makes its absence in the other rows meaningful.
    ASSERT_TRUE(consoleShows(ready));
    if (c.logged) {
      EXPECT_TRUE(console().contains(QStringLiteral("[Session: %1] ").arg(alias.c_str()) + c.logged))
          << console().toStdString();
    } else {
      EXPECT_FALSE(console().contains("Keepalive active")) << console().toStdString();
    }
    closeSession(lastTab());
  }
}

// ---------------------------------------------------------------------------
// A tab closed mid-connect

TEST_F(ConnectFlowTest, ATabClosedWhileItsConnectWaitsEndsItQuietly) {
  // A server of its own, so that its log shows this test's connections only.
  trel::testing::SshdOptions options;
  // No authorized key is given: the test is about when a connect ends, not about logging in.
  options.hostKeys = {trel::testing::testHostKeys().ed25519};
  trel::testing::SshdServer server(std::move(options));
  // Connections of the flow that sshd saw end (its own start-up probe never logs in).
  auto closedConnections = [&] {
    // Reads the whole log on each call, so the count covers the server's lifetime and not just the
    // time since the last call.
    std::istringstream log(server.log());
    int count = 0;
    for (std::string line; std::getline(log, line);) {
      // sshd words the end of a connection differently before and after login; both forms count,
      // and a line counts once at most.
      const bool preauth = line.find("Connection closed by") != std::string::npos &&
                           line.find("[preauth]") != std::string::npos;
      if (preauth || line.find("Closing connection to") != std::string::npos) ++count;
    }
    return count;
  };
  writeConfig("Host asked\n    HostName 127.0.0.1\n    Port " + std::to_string(server.port()) +
              "\n    User " + account().user + "\n    StrictHostKeyChecking ask\n");
  fillForm("asked", QString::fromStdString(account().password));
  // The form would otherwise point at the shared server, whose log is not the one being watched.
  page->portController().setText(QString::number(server.port()));
  page->setStrictHostKeyChecking(trel::StrictHostKeyCheckingPolicy::ask);

  // Closed while the host-key question is open: trusting the key then changes nothing.
  dialogs->enqueue([&](QDialog& dialog) {
    // Gives the dialog the size of its contents, so that the picture shows it whole.
    dialog.adjustSize();
    QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
    EXPECT_TRUE(dialog.grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/connect_host_key_dialog.png")));
    // Runs the close to its end inside the handler, so the tab is already gone when the answer
    // reaches the waiting connect.
    runCoroutine(app.uiExecutor(), page->closeTab(1));
    return HostKeyDialog::kTrust;
  });
  connect();
  EXPECT_EQ(page->tabs().size(), 1u);
  EXPECT_FALSE(page->isConnecting());
  // An entry for this server would contain its port, so the answer given after the close must not
  // have been stored.
  EXPECT_EQ(knownHosts().find(std::to_string(server.port())), std::string::npos) << knownHosts();
  EXPECT_TRUE(consoleShows("[Session: asked] Disconnected."));
  EXPECT_FALSE(console().contains("Permanently added"));
  EXPECT_FALSE(console().contains("Connection error"));
  // sshd writes its log in its own time, hence the wait. Exactly one connection must have ended,
  // which shows that the client did not leave it open.
  EXPECT_TRUE(waitUntil([&] { return closedConnections() == 1; })) << server.log();

  // Closed after the question, while the connect goes on over the network:
  // the connect closes its client and writes nothing more.
  page->debugTerminal()->clear();
  dialogs->enqueue([&](QDialog&) {
    // Spawned without waiting for it, unlike above: the handler gives its answer without first
    // running the close to its end, so the two overlap.
    asio::co_spawn(app.uiExecutor(), page->closeTab(1), asio::detached);
    return HostKeyDialog::kTrust;
  });
  connect();
  EXPECT_EQ(page->tabs().size(), 1u);
  EXPECT_FALSE(page->isConnecting());
  EXPECT_TRUE(consoleShows("[Session: asked] Disconnected."));
  // The log still holds the first connection, so this one has to bring the count to at least 2.
  EXPECT_TRUE(waitUntil([&] { return closedConnections() >= 2; })) << server.log();
  // Each of these lines would mean that the connect went on reporting for a tab that is no longer
  // there.
  for (const char* later :
       {"Connection error", "Authentication failed", "Shell session ready", "Keepalive"}) {
    EXPECT_FALSE(console().contains(later)) << later;
  }
}

}  // namespace
}  // namespace ternova
