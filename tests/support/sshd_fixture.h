// Real SSH servers for tests: OpenSSH's sshd and dropbear on 127.0.0.1, each
// on a free port with host keys generated for the test run, a configuration
// written per server, and a local test account that exists only while the
// tests run. ctest creates that account once per run (the set-up test
// test_account.create, by tests/support/test_account.sh) with a fresh name and
// a random password, and passes the root-only file holding both in
// TREL_TEST_ACCOUNT_FILE to every test process; its clean-up test deletes the
// account with its home. A test program run on its own gets an account for
// its process alone, removed when the process ends.
//
// Tests that depend on the login shell (sshd runs "<login shell> -c <command>")
// ask for further accounts with another shell (testAccountWithShell); those
// are always the process's own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace trel::testing {

/// The local account the servers let in.
struct TestAccount {
  std::string user;
  std::string password;
  std::filesystem::path home;
};

/// What a server has logged so far (empty when nothing could be read).
std::string readLog(const std::filesystem::path& logFile);

/// Why real servers cannot run here (not root, no sshd), or nothing when they can.
std::optional<std::string> sshdUnavailableReason();

/// This run's test account (see above). Needs root.
const TestAccount& testAccount();

/// Login shells other than /bin/sh that a test account can have.
enum class TestShell {
  sh,            ///< /bin/sh, like the run's account, for a test that needs a home of its own
  fish,          ///< /usr/bin/fish
  tcsh,          ///< /usr/bin/tcsh
  busyboxAsh,    ///< BusyBox's ash (/usr/bin/busybox through a link named "ash")
  banner,        ///< /bin/sh behind a wrapper that prints kTestShellBanner on every login
  bare,          ///< /bin/sh with a PATH of basic tools only: no python3, sha256sum, shasum or base64
  noPython,      ///< /bin/sh with a PATH of every installed program but python
  busyboxTools,  ///< BusyBox's ash with a PATH of BusyBox's applets alone (no python3)
};

/// The shell's name as in the enum ("fish", "busyboxAsh", ...).
std::string_view testShellName(TestShell shell);

/// Why `shell` cannot be had here (not root, not installed), or nothing when it can.
std::optional<std::string> testShellUnavailableReason(TestShell shell);

/// What the banner shell writes to standard output on every login, before the
/// shell runs: session and file helper marker lines alone and with a token-like suffix, and
/// bytes that are not UTF-8.
inline constexpr std::string_view kTestShellBanner =
    "Welcome to the Ternova test host\n"
    "@@TREL-MUX1@@\n"
    "@@TREL-MUX1@@ 0123456789abcdef\n"
    "@@TREL-FS1@@\n"
    "@@TREL-FS1@@ 0123456789abcdef\n"
    "Latin-1: \xe9t\xe9, a lone \xff"
    " byte\n";

/// An account of this process alone whose login shell is `shell`, with a random
/// password: made on first use (through test_account.sh), removed when the
/// process ends. Every SshdServer started after the call lets it in:
///   auto& fish = testAccountWithShell(TestShell::fish);
///   SshdServer server;  // logs in fish.user with fish.password
/// Needs root.
const TestAccount& testAccountWithShell(TestShell shell);

/// Host keys generated once per test run (by ssh-keygen).
struct HostKeys {
  std::filesystem::path ed25519;  ///< private key; the public key is at "<path>.pub"
  std::filesystem::path rsa;
};
const HostKeys& testHostKeys();

/// Options for one sshd.
struct SshdOptions {
  /// Host key files to offer (defaults to both generated keys).
  std::vector<std::filesystem::path> hostKeys;
  /// Lines appended to the configuration (e.g. "Ciphers aes128-cbc").
  std::vector<std::string> extraConfig;
  /// Content of the authorized_keys file.
  std::string authorizedKeys;

  /// Options with these configuration lines and everything else default.
  static SshdOptions withConfig(std::vector<std::string> lines) {
    SshdOptions options;
    options.extraConfig = std::move(lines);
    return options;
  }
};

/// One running OpenSSH sshd that lets in the test account and the accounts
/// testAccountWithShell made before it started; stopped by its process id when
/// destroyed.
class SshdServer {
 public:
  explicit SshdServer(SshdOptions options = {});
  ~SshdServer();

  int port() const { return port_; }
  const TestAccount& account() const { return testAccount(); }
  /// What sshd has logged so far (for failure messages).
  std::string log() const;

 private:
  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

/// One running dropbear server with its own ed25519 host key, closed to root
/// (-w). It lets the test account in with its password, and with the keys of
/// `authorizedKeys` (written to the account's ~/.ssh/authorized_keys) when given.
class DropbearServer {
 public:
  explicit DropbearServer(const std::string& authorizedKeys = {});
  ~DropbearServer();
  int port() const { return port_; }
  /// The server's host key as "ssh-ed25519 AAAA..." text.
  std::string publicKeyLine() const { return publicKeyLine_; }
  std::string log() const;

 private:
  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  std::string publicKeyLine_;
  std::unique_ptr<BackgroundProcess> process_;
};

/// Why dropbear cannot run here, or nothing when it can.
std::optional<std::string> dropbearUnavailableReason();

}  // namespace trel::testing
