/*
 * Logs in to an SSH host in one coroutine, run(), which connects, has the host key checked during
 * the connect, tries keys, then a password, and finally starts the keep-alive. The steps share
 * three members, cleared at the start of each run: the reasons for failure, the key files already
 * explained, and a key file with unsuitable permissions, which rules out the password. Most waits
 * are followed by the caller's afterWait callback, whose exception ends the login. Whatever error
 * leaves a step passes through run(), which closes the client before passing it on.
 */
#include "page/flows/ssh_login_sequence.h"

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <exception>
#include <string_view>
#include <utility>

#include "auth/auth_client.h"
#include "base/exception.h"
#include "bridge/app_runtime.h"
#include "client/ssh_client.h"
#include "keys/keys.h"
#include "page/host_key_check.h"

namespace ternova {

namespace fs = std::filesystem;

// `app` and `report` are kept as references, so both must outlive this object and a pending run().
// The dialog parent is a QPointer, which turns null if the widget is destroyed during a wait.
SshLoginSequence::SshLoginSequence(AppRuntime& app, trel::TrelDirectory directory,
                                   std::shared_ptr<trel::CredentialStore> credentials,
                                   QPointer<QWidget> dialogParent, Report& report,
                                   std::function<void()> afterWait)
    : app_(app),
      directory_(std::move(directory)),
      credentials_(std::move(credentials)),
      dialogParent_(std::move(dialogParent)),
      report_(report),
      afterWait_(std::move(afterWait)) {}

std::string LoginRefusedError::explanation() const {
  std::string text;
  for (const std::string& reason : reasons_) {
    // The separator goes before each reason but the first, so {"a", "b"} gives "a; b" and a single
    // reason stands alone.
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text;
}

// The results of one login live in members, so two runs on the same object must not overlap; one
// after the other is fine, as the state is reset first.
asio::awaitable<std::shared_ptr<trel::SSHClient>> SshLoginSequence::run(SshLoginRequest request) {
  insecureKey_.reset();
  failures_.clear();
  unusableKeys_.clear();
  std::shared_ptr<trel::SSHClient> client;
  try {
    asio::awaitable<std::shared_ptr<trel::SSHClient>> connecting = connectAndCheckHostKey(request);
    client = co_await std::move(connecting);
    // Called inside the try block, so that a throw for a tab that went away still closes the
    // client just connected.
    afterWait();
    report_.authenticating(request.user);
    asio::awaitable<bool> keyLogin = logInWithKeys(*client, request);
    const bool loggedIn = co_await std::move(keyLogin);
    if (!loggedIn) {
      // A key others can read is never worked around with a password.
      if (insecureKey_) throw InsecureKeyError(*insecureKey_);
      asio::awaitable<bool> passwordLogin = logInWithPassword(*client, request);
      const bool passwordAccepted = co_await std::move(passwordLogin);
      // By now the list holds the key failures first and the password's after them, which is the
      // order explanation() shows.
      if (!passwordAccepted) throw LoginRefusedError(failures_);
    }
    startKeepAlive(*client, request);
  } catch (...) {
    // The client is still null here when the connect itself failed or the host key was refused.
    closeClient(client);
    throw;
  }
  co_return client;
}

// Static, so it can be used without a login. The lookup captures its own copies of the path, store
// and names and touches no member, since it runs away from the UI thread.
asio::awaitable<SavedPassword> SshLoginSequence::readSavedPassword(
    AppRuntime& app, trel::TrelDirectory directory, std::shared_ptr<trel::CredentialStore> credentials,
    std::vector<std::string> names) {
  std::function<SavedPassword()> lookup = [path = directory.path(), credentials, names] {
    SavedPassword found;
    // The directory reports a keyring it cannot reach to its logger and goes on with
    // credentials.json: here that report is one of the problems.
    const trel::TrelDirectory reading(path, credentials,
                                      [&found](std::string_view line) { found.problems.emplace_back(line); });
    for (const std::string& name : names) {
      if (name.empty()) continue;
      std::optional<std::string> saved;
      // A failed lookup is noted and the search goes on. With names "", "a" and "b", where "a"
      // throws and "b" has a password, the result is b's password and one problem.
      try {
        saved = reading.getCredentialSync(name);
      } catch (const std::exception& e) {
        found.problems.push_back("Cannot look up the password for \"" + name +
                                 "\": " + trel::describeError(e));
      }
      // An empty saved password counts as none, so the next name gets its turn.
      if (saved && !saved->empty()) {
        found.password = std::move(*saved);
        break;
      }
    }
    return found;
  };
  asio::awaitable<SavedPassword> reading = app.runBlocking(std::move(lookup));
  co_return co_await std::move(reading);
}

asio::awaitable<std::shared_ptr<trel::SSHClient>> SshLoginSequence::connectAndCheckHostKey(
    const SshLoginRequest& request) {
  // The verifier captures `this`, so the sequence has to stay alive until the connect is over. The
  // policy is copied into it.
  const asio::any_io_executor executor = app_.uiExecutor();
  // The key is checked once the key exchange has given it, inside the connect.
  trel::HostKeyVerifier verifier = [this, policy = request.policy](std::string host, std::uint16_t port,
                                                                   trel::SSHPublicKeyPtr key) {
    return checkHostKey(std::move(host), port, std::move(key), policy);
  };
  asio::awaitable<std::shared_ptr<trel::SSHClient>> connecting =
      trel::SSHClient::connect(executor, request.hostName, request.port, request.timeout, verifier);
  co_return co_await std::move(connecting);
}

asio::awaitable<void> SshLoginSequence::checkHostKey(std::string host, std::uint16_t port,
                                                     trel::SSHPublicKeyPtr key,
                                                     trel::StrictHostKeyCheckingPolicy policy) {
  report_.hostKeyReceived(key->fingerprint());
  std::function<void()> check = afterWait_;
  asio::awaitable<trel::KnownHostVerificationResult> checking =
      checkServerHostKey(directory_, app_.dialogs(), dialogParent_.data(), host, port, key, policy, check);
  const trel::KnownHostVerificationResult result = co_await std::move(checking);
  // Only `matched` lets the connect go on; every other status, whatever the policy was, ends in
  // the exception below.
  if (result.status == trel::KnownHostStatus::matched) {
    report_.hostKeyAccepted(result.message);
    co_return;
  }
  throw HostKeyRefusedError("[Security Warning] " + result.message, result.status);
}

// Returns false rather than throwing when the keys fail, leaving the reasons in failures_ or the
// file in insecureKey_ for run() to decide on. A bad key file can arrive either through the
// handler or as an exception.
asio::awaitable<bool> SshLoginSequence::logInWithKeys(trel::SSHClient& client,
                                                      const SshLoginRequest& request) {
  trel::IdentityErrorHandler onIdentityError = [this](const fs::path& file, std::exception_ptr error) {
    noteSkippedIdentity(file, std::move(error));
  };
  bool loggedIn = false;
  // Tells an attempt that broke off from one that ran through without success. Without it, an
  // error such as a lost connection would also list each key as not accepted by the server.
  bool broken = false;
  try {
    asio::awaitable<bool> trying =
        client.authenticateWithIdentities(directory_, request.identities, request.user, onIdentityError);
    loggedIn = co_await std::move(trying);
  } catch (const trel::SSHKeyPermissionException& e) {
    insecureKey_.emplace(e.message(), e.path(), e.mode());
  } catch (const std::exception& e) {
    report_.skipped("Public key auth error: " + trel::describeError(e));
    failures_.push_back("public key login failed: " + trel::describeError(e));
    broken = true;
  }
  // Outside the try block on purpose: inside, the handler for std::exception would take the
  // callback's exception for a failed key login and carry on.
  afterWait();
  if (loggedIn) {
    report_.publicKeyAccepted();
  } else if (!broken) {
    noteRefusedKeys(request);
  }
  co_return loggedIn;
}

void SshLoginSequence::noteRefusedKeys(const SshLoginRequest& request) {
  // A list that is given but empty is not replaced by the directory's files; it yields "no key
  // file given".
  const std::vector<fs::path> tried =
      request.identities ? *request.identities : directory_.listIdentityFiles();
  if (tried.empty()) {
    failures_.push_back(request.identities ? "no key file given"
                                           : "no key file in " + directory_.path().string());
    return;
  }
  for (const fs::path& file : tried) {
    // Files already explained by noteSkippedIdentity() are left out, so each gets one reason. If A
    // is missing and B was merely turned down, A keeps "does not exist" and only B is added here.
    if (std::find(unusableKeys_.begin(), unusableKeys_.end(), file) == unusableKeys_.end())
      failures_.push_back("key " + file.string() + " not accepted by the server");
  }
}

// Rethrows the stored exception to sort it by type. The std::exception handler has to stay behind
// the specific ones, or it would catch them first and lose the refusal and the permission details.
void SshLoginSequence::noteSkippedIdentity(const fs::path& file, std::exception_ptr error) {
  std::string reason;
  bool refused = false;
  try {
    std::rethrow_exception(std::move(error));
  } catch (const trel::SSHAuthException& e) {
    refused = true;
    reason = e.message();
  } catch (const trel::SSHKeyPermissionException& e) {
    insecureKey_.emplace(e.message(), e.path(), e.mode());
    reason = e.message();
  } catch (const trel::SSHKeyException& e) {
    reason = e.message();
  } catch (const std::exception& e) {
    reason = trel::describeError(e);
  } catch (...) {
    reason = "Unknown error";
  }
  report_.skipped("Identity \"" + file.string() + "\" not used: " + reason);
  unusableKeys_.push_back(file);
  // The overload taking an error code keeps a file system error from throwing out of this handler.
  std::error_code missing;
  if (refused) {
    failures_.push_back("key " + file.string() + " not accepted by the server");
  } else if (!fs::exists(file, missing)) {
    failures_.push_back("key " + file.string() + " does not exist");
  } else {
    failures_.push_back("key " + file.string() + ": " + reason);
  }
}

asio::awaitable<bool> SshLoginSequence::logInWithPassword(trel::SSHClient& client,
                                                          const SshLoginRequest& request) {
  std::string password = request.password;
  // A password in the request takes precedence, and the saved ones are then not read at all.
  if (password.empty() && !request.savedPasswordNames.empty()) {
    asio::awaitable<SavedPassword> reading =
        readSavedPassword(app_, directory_, credentials_, request.savedPasswordNames);
    SavedPassword saved = co_await std::move(reading);
    afterWait();
    // Problems are reported even if a later name did supply a password.
    for (const std::string& problem : saved.problems) report_.skipped(problem);
    password = std::move(saved.password);
  }
  if (password.empty()) {
    failures_.emplace_back("no saved password");
    co_return false;
  }
  report_.tryingPassword();
  bool loggedIn = false;
  try {
    asio::awaitable<bool> trying = client.authenticatePassword(request.user, password);
    loggedIn = co_await std::move(trying);
  } catch (const trel::SSHAuthException&) {
    loggedIn = false;
  }
  afterWait();
  if (!loggedIn) failures_.emplace_back("password not accepted by the server");
  co_return loggedIn;
}

void SshLoginSequence::startKeepAlive(trel::SSHClient& client, const SshLoginRequest& request) {
  // With zero or a negative interval nothing is started and nothing is reported.
  if (request.keepAliveSeconds <= 0) return;
  client.startKeepAlive(std::chrono::seconds(request.keepAliveSeconds), request.keepAliveCount);
  report_.keepAliveStarted(request.keepAliveSeconds, request.keepAliveCount);
}

void SshLoginSequence::afterWait() const {
  if (afterWait_) afterWait_();
}

}  // namespace ternova
