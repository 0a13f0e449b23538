// Connecting and logging in to an SSH host, the one way every tab of the page
// does it: connect within the time-out, check the server's host key against
// known_hosts (asking the user under "ask"), log in with the identity files and
// then with a password, start the keep-alive. Each step is told to a Report as
// it happens, so that every tab shows the same things, in its own words: every
// key file that was not used and every saved password that could not be read
// is reported with its reason. A login that cannot go on fails with one of the
// errors below, its client closed.
#pragma once

#include <QPointer>
#include <QWidget>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/credential_store.h"
#include "directory/trel_dir.h"

namespace trel {
class SSHClient;
}

namespace ternova {

class AppRuntime;

/// Stops the keep-alive and closes `client` (if any), ignoring failures.
void closeClient(const std::shared_ptr<trel::SSHClient>& client);

/// The server's host key was not accepted: changed, revoked, unknown under
/// "yes", or not trusted by the user. Its text is "[Security Warning] " and the
/// check's message.
class HostKeyRefusedError : public std::runtime_error {
 public:
  HostKeyRefusedError(const std::string& warning, trel::KnownHostStatus status)
      : std::runtime_error(warning), status_(status) {}

  trel::KnownHostStatus status() const noexcept { return status_; }

 private:
  trel::KnownHostStatus status_;
};

/// No key logged in and one of them is a file that others may read: no
/// password is tried then. Its text is the key's message.
class InsecureKeyError : public std::runtime_error {
 public:
  InsecureKeyError(const std::string& message, std::filesystem::path path, std::string mode)
      : std::runtime_error(message), path_(std::move(path)), mode_(std::move(mode)) {}

  const std::filesystem::path& path() const noexcept { return path_; }
  /// The file's permission bits as four octal digits, for example "0644".
  const std::string& mode() const noexcept { return mode_; }

 private:
  std::filesystem::path path_;
  std::string mode_;
};

/// Neither a key nor a password logged in. It tells what was tried and why
/// each failed, for example "key ~/.trel/id_ed25519 does not exist".
class LoginRefusedError : public std::runtime_error {
 public:
  explicit LoginRefusedError(std::vector<std::string> reasons = {})
      : std::runtime_error("Authentication failed"), reasons_(std::move(reasons)) {}

  const std::vector<std::string>& reasons() const noexcept { return reasons_; }
  /// The reasons joined by "; ", or empty when there are none.
  std::string explanation() const;

 private:
  std::vector<std::string> reasons_;
};

/// Where to connect and how to log in.
struct SshLoginRequest {
  std::string hostName;
  std::uint16_t port = 22;
  std::string user;
  /// Covers the connection and the key exchange, not the question about the host key.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  trel::StrictHostKeyCheckingPolicy policy = trel::StrictHostKeyCheckingPolicy::acceptNew;
  /// The identity files to try; none: the directory's default ones.
  std::optional<std::vector<std::filesystem::path>> identities;
  /// The password tried after the keys. When empty, the saved password of the
  /// first of `savedPasswordNames` that has one is read (only once the keys failed).
  std::string password;
  std::vector<std::string> savedPasswordNames;
  /// A keep-alive probe every so many seconds (none when 0 or less), at most
  /// `keepAliveCount` of them unanswered.
  int keepAliveSeconds = 0;
  int keepAliveCount = 3;
};

/// A saved password as the keyring gave it, with every failure on the way.
struct SavedPassword {
  std::string password;
  /// One line per failed lookup, with its reason.
  std::vector<std::string> problems;
};

/// One login. It lives on the UI thread while its run() is awaited.
class SshLoginSequence {
 public:
  /// What the login tells its tab, step by step.
  class Report {
   public:
    virtual ~Report() = default;
    /// The key exchange gave the server's host key.
    virtual void hostKeyReceived(const std::string& fingerprint) = 0;
    /// known_hosts (or the user) accepted the key; `message` says how.
    virtual void hostKeyAccepted(const std::string& message) = 0;
    virtual void authenticating(const std::string& user) = 0;
    /// Something passed over with its reason: a key file not used, a key login
    /// that failed, a saved password that could not be read.
    virtual void skipped(const std::string& line) = 0;
    virtual void publicKeyAccepted() = 0;
    virtual void tryingPassword() = 0;
    virtual void keepAliveStarted(int seconds, int count) = 0;
  };

  /// Saved passwords come from `credentials` (none: only credentials.json of
  /// `directory`). `afterWait` runs after every wait and may throw to abandon
  /// the login (its tab went away); the host-key question is shown over `dialogParent`.
  SshLoginSequence(AppRuntime& app, trel::TrelDirectory directory,
                   std::shared_ptr<trel::CredentialStore> credentials, QPointer<QWidget> dialogParent,
                   Report& report, std::function<void()> afterWait = {});

  /// A connected client, its host key accepted, logged in, keep-alive running.
  /// Fails with HostKeyRefusedError, InsecureKeyError, LoginRefusedError, the
  /// error of `afterWait` or the connection's own; the client is closed then.
  asio::awaitable<std::shared_ptr<trel::SSHClient>> run(SshLoginRequest request);

  /// The saved password of the first of `names` that has one, read on a worker
  /// thread (the keyring may ask to be unlocked).
  static asio::awaitable<SavedPassword> readSavedPassword(AppRuntime& app, trel::TrelDirectory directory,
                                                          std::shared_ptr<trel::CredentialStore> credentials,
                                                          std::vector<std::string> names);

 private:
  asio::awaitable<std::shared_ptr<trel::SSHClient>> connectAndCheckHostKey(const SshLoginRequest& request);
  asio::awaitable<void> checkHostKey(std::string host, std::uint16_t port, trel::SSHPublicKeyPtr key,
                                     trel::StrictHostKeyCheckingPolicy policy);
  asio::awaitable<bool> logInWithKeys(trel::SSHClient& client, const SshLoginRequest& request);
  asio::awaitable<bool> logInWithPassword(trel::SSHClient& client, const SshLoginRequest& request);
  void noteSkippedIdentity(const std::filesystem::path& file, std::exception_ptr error);
  /// Notes, for a key login that failed, each key the server refused (or that there was none).
  void noteRefusedKeys(const SshLoginRequest& request);
  void startKeepAlive(trel::SSHClient& client, const SshLoginRequest& request);
  void afterWait() const;

  AppRuntime& app_;
  trel::TrelDirectory directory_;
  std::shared_ptr<trel::CredentialStore> credentials_;
  QPointer<QWidget> dialogParent_;
  Report& report_;
  std::function<void()> afterWait_;
  /// The first key file that others may read, as the key login met it.
  std::optional<InsecureKeyError> insecureKey_;
  /// Why each way of logging in failed, in the order they were tried.
  std::vector<std::string> failures_;
  /// The key files the key login could not use (the others the server refused).
  std::vector<std::filesystem::path> unusableKeys_;
};

}  // namespace ternova
