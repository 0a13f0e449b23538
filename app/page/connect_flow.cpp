// Connecting a new SSH session tab: the host is resolved through the trel
// configuration, the transport's host key is checked against known_hosts
// (asking the user under "ask"), identities are tried before a password, the
// keep-alive starts, and the connected client is handed to a persistent
// session or, when none can be had, to a plain shell. Every step is written
// into the new tab and logged under "[Session: <title>]".
//
// The flow awaits the network, the keyring and the user. After every wait it
// checks that its tab (and the page) are still there: a tab closed meanwhile
// ends the flow quietly, with its connection closed.
#include <QPointer>
#include <algorithm>
#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/auth_client.h"
#include "base/exception.h"
#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "bridge/dialog_service.h"
#include "bridge/platform_channels.h"
#include "client/ssh_client.h"
#include "connection/channel.h"
#include "keys/key_files.h"
#include "keys/keys.h"
#include "page/host_key_check.h"
#include "page/terminal_page.h"
#include "terminal/terminal_view.h"
#include "widgets/floating_message.h"
#include "widgets/text_controller.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The time-out of a connect when the configuration sets no ConnectTimeout.
constexpr std::chrono::seconds kDefaultConnectTimeout{10};

std::string trimmedText(const TextController& controller) {
  return controller.text().trimmed().toStdString();
}

/// The text read as an integer, or none when it is not one.
std::optional<int> readInteger(const QString& text) {
  bool ok = false;
  int value = text.trimmed().toInt(&ok);
  if (!ok) return std::nullopt;
  return value;
}

std::string grey(const std::string& text) {
  return "\x1b[90m" + text + "\x1b[0m\r\n";
}

std::string green(const std::string& text) {
  return "\x1b[32m" + text + "\x1b[0m\r\n";
}

std::string red(const std::string& text) {
  return "\x1b[31m" + text + "\x1b[0m\r\n";
}

/// The server's host key was not accepted: changed, revoked, unknown under
/// "yes", or not trusted by the user. Its text is the warning already shown;
/// it carries the status the tab takes.
class HostKeyRefusedError : public std::runtime_error {
 public:
  HostKeyRefusedError(const std::string& warning, QString status)
      : std::runtime_error(warning), status_(std::move(status)) {}

  const QString& status() const noexcept { return status_; }

 private:
  QString status_;
};

/// The tab or the page went away while the connect waited.
class ConnectAbandonedError : public std::runtime_error {
 public:
  ConnectAbandonedError() : std::runtime_error("The session tab was closed") {}
};

/// A private key file that others may read, as the identity step met it.
struct InsecureKey {
  std::string message;
  fs::path path;
  std::string mode;
};

}  // namespace

void TernovaTerminalPage::startConnect(std::optional<ConfigHostItem> profile) {
  app_.actions().run([this, self = QPointer<TernovaTerminalPage>(this), profile]() -> asio::awaitable<void> {
    if (self) co_await connectSession(profile);
  });
}

asio::awaitable<void> TernovaTerminalPage::connectSession(std::optional<ConfigHostItem> profile) {
  if (isConnecting_) co_return;
  QPointer<TernovaTerminalPage> self(this);
  auto mounted = [&] { return self && !disposed_; };
  auto log = [&](const QString& line) {
    if (mounted()) appendTerminal(line);
  };

  // 1. The values. The form's password and identity belong to the profile the
  // form edits; they never go to another host.
  const bool formOwnsCredentials = !profile || (editingAlias_ && *editingAlias_ == profile->alias);
  const std::string alias = profile ? profile->alias : trimmedText(*aliasController_);
  const std::string host = profile ? profile->hostName : trimmedText(*hostController_);
  const std::optional<int> port =
      profile ? std::optional<int>(profile->port) : readInteger(portController_->text());
  const std::string formUser = profile ? profile->user : trimmedText(*userController_);
  std::string password = formOwnsCredentials ? passwordController_->text().toStdString() : std::string();
  const std::string formIdentity = formOwnsCredentials ? trimmedText(*identityController_) : std::string();

  // 2.
  if (host.empty() && alias.empty()) {
    appendTerminal(QStringLiteral("[Error] Host or Alias cannot be empty."));
    FloatingMessage::Options options;
    options.kind = FloatingMessage::Kind::kFailure;
    options.duration = 4s;
    options.width = 320;
    FloatingMessage::show(this, QStringLiteral("Please enter a Host or Alias to connect"), options);
    co_return;
  }

  // From here on this is the one connect: the keyring lookups below wait, and
  // a second request meanwhile must find the flag set.
  setConnecting(true);
  const trel::TrelDirectory directory = trelDirectory_;
  trel::ResolvedHostConfig resolved;
  try {
    // 3.
    trel::ResolveOverrides overrides;
    overrides.port = port;
    if (!formUser.empty()) overrides.user = formUser;
    resolved = directory.resolveHost(alias.empty() ? host : alias, overrides);
  } catch (...) {
    setConnecting(false);
    throw;
  }
  const std::string user = resolved.user ? *resolved.user : (formUser.empty() ? "root" : formUser);

  // 4. The keyring may ask to be unlocked: off the UI thread.
  std::vector<std::string> credentialNames;
  if (!alias.empty()) credentialNames.push_back(alias);
  credentialNames.push_back(resolved.hostName);
  for (const std::string& name : credentialNames) {
    if (!password.empty()) break;
    std::function<std::optional<std::string>()> lookup = [directory, name] {
      return directory.getCredentialSync(name);
    };
    std::optional<std::string> saved;
    try {
      saved = co_await app_.runBlocking(std::move(lookup));
    } catch (...) {
      // a credential that cannot be read counts as none
    }
    if (!mounted()) co_return;
    if (saved) password = *saved;
  }

  // 5. The title: the base label, numbered while another tab has it.
  const QString baseLabel =
      alias.empty() ? QString::fromStdString(user + "@" + resolved.hostName) : QString::fromStdString(alias);
  auto titleTaken = [&](const QString& candidate) {
    return std::any_of(tabs_.begin(), tabs_.end(), [&](const auto& tab) { return tab->title == candidate; });
  };
  QString title = baseLabel;
  for (int n = 2; titleTaken(title); ++n) title = baseLabel + QStringLiteral(" (%1)").arg(n);

  // 6.
  const std::string userAtHost = user + "@" + resolved.hostName;
  const std::string hostTarget = userAtHost + ":" + std::to_string(resolved.port);
  auto* terminal = new TerminalView;
  terminal->setScrollbackLimit(10000);
  ConsoleTabOptions tabOptions;
  tabOptions.isConnecting = true;
  tabOptions.hostTarget = QString::fromStdString(hostTarget);
  auto tab = std::make_shared<ConsoleTab>(numberedTabId(QStringLiteral("session"), tabs_.size()),
                                          QStringLiteral("Connecting..."), terminal, title,
                                          ConsoleTabType::session, std::move(tabOptions));
  tab->connectLabel = baseLabel;
  addTab(tab);

  const QString scope = QStringLiteral("[Session: ") + title + QStringLiteral("] ");
  auto write = [&](const std::string& bytes) {
    if (tab->terminal) tab->terminal->write(bytes);
  };
  auto gone = [&] { return !mounted() || std::find(tabs_.begin(), tabs_.end(), tab) == tabs_.end(); };
  // Ends the flow with the tab's status; the refusals and failures below.
  auto finishWith = [&](const QString& status) {
    if (!mounted()) return;
    tab->status = status;
    tab->isConnecting = false;
    isConnecting_ = false;
    rebuild();
  };
  // The tab or the page went away: nothing is written, the flag is cleared.
  std::shared_ptr<trel::SSHClient> client;
  auto abandon = [&] {
    closeClient(client);
    tab->isConnecting = false;
    if (mounted()) setConnecting(false);
  };

  // 7.
  write("\x1b[1;36m=== Ternova Session: " + title.toStdString() + " (" + hostTarget + ") ===\x1b[0m\r\n");
  write(grey("Connecting to " + resolved.hostName + ":" + std::to_string(resolved.port) + "..."));
  log(scope + QStringLiteral("Initiating connection to ") + QString::fromStdString(hostTarget) +
      QStringLiteral("..."));

  try {
    // 8. The time-out covers the connection and the key exchange; the host key
    // check, with its question to the user, comes after.
    const std::chrono::milliseconds timeout =
        resolved.connectTimeout && *resolved.connectTimeout > 0
            ? std::chrono::milliseconds(std::chrono::seconds(*resolved.connectTimeout))
            : std::chrono::milliseconds(kDefaultConnectTimeout);
    const trel::StrictHostKeyCheckingPolicy policy = resolved.strictHostKeyChecking;

    // 9 and 10, once the key exchange has given the server's host key.
    trel::HostKeyVerifier verifier = [&](std::string keyHost, std::uint16_t keyPort,
                                         trel::SSHPublicKeyPtr key) -> asio::awaitable<void> {
      const std::string fingerprint = key->fingerprint();
      write(grey("Transport established. Host key: " + fingerprint));
      log(scope + QStringLiteral("Transport established. Host key: ") + QString::fromStdString(fingerprint));

      std::function<void()> afterWait = [&] {
        if (gone()) throw ConnectAbandonedError();
      };
      asio::awaitable<trel::KnownHostVerificationResult> checking =
          checkServerHostKey(directory, app_.dialogs(), this, keyHost, keyPort, key, policy, afterWait);
      trel::KnownHostVerificationResult result = co_await std::move(checking);
      QString status;
      switch (result.status) {
        case trel::KnownHostStatus::matched:
          log(scope + QString::fromStdString(result.message));
          co_return;
        case trel::KnownHostStatus::keyChanged:
          status = QStringLiteral("Host Key Changed");
          break;
        case trel::KnownHostStatus::revoked:
          status = QStringLiteral("Host Key Revoked");
          break;
        case trel::KnownHostStatus::notFound:
          status = QStringLiteral("Failed");
          break;
      }
      const std::string warning = "[Security Warning] " + result.message;
      write(red(warning));
      log(scope + QString::fromStdString(warning));
      throw HostKeyRefusedError(warning, status);
    };
    const std::string connectHost = resolved.hostName;
    const auto connectPort = static_cast<std::uint16_t>(resolved.port);
    const asio::any_io_executor executor = app_.uiExecutor();
    client = co_await trel::SSHClient::connect(executor, connectHost, connectPort, timeout, verifier);
    if (gone()) {
      abandon();
      co_return;
    }

    // 11.
    write(grey("Authenticating as \"" + user + "\"..."));
    log(scope + QStringLiteral("Authenticating user \"") + QString::fromStdString(user) +
        QStringLiteral("\"..."));
    std::optional<InsecureKey> insecureKey;

    // 12.
    std::optional<std::vector<fs::path>> identities;
    if (!formIdentity.empty()) {
      identities.emplace();
      identities->emplace_back(formIdentity);
    } else if (!resolved.identityFiles.empty()) {
      identities.emplace(resolved.identityFiles.begin(), resolved.identityFiles.end());
    }

    // 13.
    trel::IdentityErrorHandler onIdentityError = [&](const fs::path& file, std::exception_ptr error) {
      std::string reason;
      try {
        std::rethrow_exception(error);
      } catch (const trel::SSHKeyPermissionException& e) {
        insecureKey = InsecureKey{e.message(), e.path(), e.mode()};
        reason = e.message();
      } catch (const trel::SSHKeyException& e) {
        reason = e.message();
      } catch (const std::exception& e) {
        reason = trel::describeError(e);
      } catch (...) {
        reason = "Unknown error";
      }
      log(scope + QStringLiteral("Identity \"") + QString::fromStdString(file.string()) +
          QStringLiteral("\" not used: ") + QString::fromStdString(reason));
    };
    bool authenticated = false;
    try {
      authenticated =
          co_await client->authenticateWithIdentities(directory, identities, user, onIdentityError);
    } catch (const trel::SSHKeyPermissionException& e) {
      insecureKey = InsecureKey{e.message(), e.path(), e.mode()};
    } catch (const std::exception& e) {
      log(scope + QStringLiteral("Public key auth error: ") + QString::fromStdString(trel::describeError(e)));
    }
    if (gone()) {
      abandon();
      co_return;
    }
    if (authenticated) {
      write(green("Public key authentication succeeded."));
      log(scope + QStringLiteral("Public key authentication succeeded."));
    }

    // 14. A key others can read is never worked around with a password.
    if (!authenticated && insecureKey) {
      write("\r\n\x1b[1;31m[Insecure key permissions] " + insecureKey->message + "\x1b[0m\r\n");
      log(QStringLiteral("[Security Warning] ") + QString::fromStdString(insecureKey->message));
      closeClient(client);
      if (mounted()) {
        finishWith(QStringLiteral("Insecure Key Permissions"));
        FloatingMessage::Options options;
        options.kind = FloatingMessage::Kind::kFailure;
        options.duration = 8s;
        options.sticky = true;
        options.width = 560;
        options.actionLabel = QStringLiteral("Fix (chmod 600)");
        options.action = [self, keyPath = insecureKey->path] {
          try {
            trel::KeyPermissionCheck::fixPermissions(keyPath);
            if (self) {
              self->appendTerminal(QStringLiteral("[Info] Set permissions 600 on ") +
                                   QString::fromStdString(keyPath.string()) +
                                   QStringLiteral(". Reconnect to retry."));
            }
          } catch (const std::exception& e) {
            if (self)
              self->appendTerminal(QStringLiteral("[Error] ") +
                                   QString::fromStdString(trel::describeError(e)));
          }
        };
        FloatingMessage::show(this,
                              QStringLiteral("Private key has insecure permissions (") +
                                  QString::fromStdString(insecureKey->mode) +
                                  QStringLiteral("). It must not be readable by others."),
                              options);
      }
      co_return;
    }

    // 15.
    if (!authenticated && !password.empty()) {
      write(grey("Authenticating with password..."));
      log(scope + QStringLiteral("Authenticating with password..."));
      try {
        authenticated = co_await client->authenticatePassword(user, password);
      } catch (const trel::SSHAuthException&) {
        authenticated = false;
      }
      if (gone()) {
        abandon();
        co_return;
      }
    }

    // 16.
    if (!authenticated) {
      write(red("Authentication failed (public key and password)."));
      log(scope + QStringLiteral("Authentication failed."));
      closeClient(client);
      finishWith(QStringLiteral("Auth Failed"));
      co_return;
    }

    // 17. ServerAliveInterval, else the form's interval ("abc" counts as 60); 0 or less: none.
    const int interval = resolved.serverAliveInterval >= 1
                             ? resolved.serverAliveInterval
                             : readInteger(keepAliveIntervalController_->text()).value_or(60);
    if (interval > 0) {
      const int count = resolved.serverAliveCountMax >= 1
                            ? resolved.serverAliveCountMax
                            : readInteger(keepAliveCountController_->text()).value_or(3);
      client->startKeepAlive(std::chrono::seconds(interval), count);
      log(scope +
          QStringLiteral("Keepalive active: every %1s (max unanswered: %2)").arg(interval).arg(count));
    }

    // 18.
    write(green("Authentication successful. Opening shell...") + "\r\n");
    log(scope + QStringLiteral("Authentication successful. Opening shell session..."));

    // 19.
    int columns = tab->terminal ? tab->terminal->columns() : 0;
    int rows = tab->terminal ? tab->terminal->rows() : 0;
    if (columns < 1) columns = 80;
    if (rows < 1) rows = 24;
    const std::string target = "ssh://" + hostTarget;
    const PersistentOutcome outcome =
        co_await attachRemotePersistent(tab, client, baseLabel, columns, rows, target);
    if (gone()) {
      abandon();
      co_return;
    }
    if (outcome == PersistentOutcome::cancelled) {
      closeClient(client);
      auto it = std::find(tabs_.begin(), tabs_.end(), tab);
      const int removed = static_cast<int>(it - tabs_.begin());
      tabs_.erase(it);
      if (removed < activeTabIndex_) --activeTabIndex_;
      if (activeTabIndex_ > static_cast<int>(tabs_.size()) - 1)
        activeTabIndex_ = static_cast<int>(tabs_.size()) - 1;
      tab->isConnecting = false;
      isConnecting_ = false;
      rebuild();
      scrollToTab(activeTabIndex_);
      co_return;
    }
    std::shared_ptr<trel::SSHChannel> channel;
    if (outcome == PersistentOutcome::unavailable) {
      const QString shellTitle = tab->title;
      channel = co_await startPlainShell(tab, client, shellTitle, columns, rows);
      if (gone()) {
        if (channel) channel->close();
        abandon();
        co_return;
      }
    }

    // 20.
    tab->sshClient = client;
    tab->shellChannel = channel;
    tab->isConnecting = false;
    if (outcome != PersistentOutcome::attached) tab->status = QStringLiteral("Connected");
    isConnecting_ = false;
    rebuild();
    startLoadTrelData();
    appendTerminal(QStringLiteral("[Session: ") + tab->title + QStringLiteral("] Shell session ready."));
  } catch (const ConnectAbandonedError&) {
    abandon();
  } catch (const HostKeyRefusedError& e) {
    // The warning is in the tab and the log already; the connect closed the transport.
    closeClient(client);
    if (gone()) {
      abandon();
    } else {
      finishWith(e.status());
    }
  } catch (const std::exception& e) {
    if (gone()) {
      abandon();
    } else {
      const std::string error = trel::describeError(e);
      write(red("Connection error: " + error));
      log(scope + QStringLiteral("Connection error: ") + QString::fromStdString(error));
      closeClient(client);
      finishWith(QStringLiteral("Failed"));
    }
  }
}

}  // namespace ternova
