// File-manager and editor tabs on the page: the page's entry points hand over
// to the two tab flows (page/flows), and the page connects the SSH clients of
// a file-manager tab's panes.
#include "page/file_manager_tabs.h"

#include <QPointer>
#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "bridge/dialog_service.h"
#include "bridge/platform_channels.h"
#include "client/ssh_client.h"
#include "keys/keys.h"
#include "page/file_tabs_host.h"
#include "page/host_key_check.h"
#include "page/terminal_page.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;

/// The time-out of a connect when the configuration sets no ConnectTimeout.
constexpr std::chrono::seconds kDefaultConnectTimeout{10};
/// Keep-alive defaults when the configuration sets none.
constexpr int kDefaultKeepAliveSeconds = 60;
constexpr int kDefaultKeepAliveCount = 3;

}  // namespace

QString oneLineText(const QString& text) {
  QString line = text;
  for (QChar& c : line) {
    const QChar::Category category = c.category();
    if (category == QChar::Other_Control || category == QChar::Separator_Line ||
        category == QChar::Separator_Paragraph) {
      c = QChar(QChar::ReplacementCharacter);
    }
  }
  return line;
}

// ---------------------------------------------------------------------------
// Opening a file-manager tab

void TernovaTerminalPage::startOpenFileManager(FileManagerProfile profile) {
  app_.actions().run([self = QPointer<TernovaTerminalPage>(this), profile]() -> asio::awaitable<void> {
    if (!self) co_return;
    asio::awaitable<void> opening = self->openFileManager(profile);
    co_await std::move(opening);
  });
}

asio::awaitable<void> TernovaTerminalPage::openFileManager(FileManagerProfile profile) {
  return fileTabs().manager.openFileManager(std::move(profile));
}

asio::awaitable<std::shared_ptr<trel::SSHClient>> TernovaTerminalPage::connectSshClientForAlias(
    std::string alias, ProgressLog log) {
  // What the flow needs, taken now: the page may go while it waits.
  QPointer<TernovaTerminalPage> self(this);
  AppRuntime& app = app_;
  const trel::TrelDirectory directory = trelDirectory_;
  const asio::any_io_executor executor = app.uiExecutor();
  auto say = [&log](const std::string& line) {
    if (log) log(QString::fromStdString(line));
  };

  std::shared_ptr<trel::SSHClient> client;
  try {
    // 1.
    const trel::ResolvedHostConfig resolved = directory.resolveHost(alias);
    const std::string user = resolved.user && !resolved.user->empty() ? *resolved.user : std::string("root");
    const std::string hostName = resolved.hostName;
    const auto port = static_cast<std::uint16_t>(resolved.port);
    const std::string userAtHost = user + "@" + hostName + ":" + std::to_string(resolved.port);

    // 2.
    say("Connecting to " + userAtHost + "...");

    // 3 and 4. The host key is checked on every connect.
    const std::chrono::milliseconds timeout =
        resolved.connectTimeout && *resolved.connectTimeout > 0
            ? std::chrono::milliseconds(std::chrono::seconds(*resolved.connectTimeout))
            : std::chrono::milliseconds(kDefaultConnectTimeout);
    const trel::StrictHostKeyCheckingPolicy policy = resolved.strictHostKeyChecking;
    DialogService* dialogs = &app.dialogs();
    trel::HostKeyVerifier verifier = [directory, dialogs, self, policy](
                                         std::string keyHost, std::uint16_t keyPort,
                                         trel::SSHPublicKeyPtr key) -> asio::awaitable<void> {
      std::function<void()> noCheck;
      asio::awaitable<trel::KnownHostVerificationResult> checking =
          checkServerHostKey(directory, *dialogs, self.data(), keyHost, keyPort, key, policy, noCheck);
      const trel::KnownHostVerificationResult result = co_await std::move(checking);
      if (result.status == trel::KnownHostStatus::matched) co_return;
      throw FileManagerStateError("[Security Warning] " + result.message);
    };
    asio::awaitable<std::shared_ptr<trel::SSHClient>> connecting =
        trel::SSHClient::connect(executor, hostName, port, timeout, verifier);
    client = co_await std::move(connecting);

    // 5.
    say("Authenticating as \"" + user + "\"...");

    // 6. Any failure of the keys counts as not logged in.
    std::optional<std::vector<fs::path>> identities;
    if (!resolved.identityFiles.empty())
      identities.emplace(resolved.identityFiles.begin(), resolved.identityFiles.end());
    bool authenticated = false;
    try {
      asio::awaitable<bool> keyLogin = client->authenticateWithIdentities(directory, identities, user);
      authenticated = co_await std::move(keyLogin);
    } catch (...) {
      authenticated = false;
    }

    // 7. The saved password of the alias, else of the host name; the keyring
    // may ask to be unlocked, so off the UI thread.
    if (!authenticated) {
      std::function<std::string()> lookup = [directory, alias, hostName] {
        std::optional<std::string> saved = directory.getCredentialSync(alias);
        if (!saved) saved = directory.getCredentialSync(hostName);
        return saved.value_or(std::string());
      };
      std::string password;
      try {
        asio::awaitable<std::string> reading = app.runBlocking(std::move(lookup));
        password = co_await std::move(reading);
      } catch (...) {
        // a password that cannot be read counts as none
      }
      if (!password.empty()) {
        try {
          asio::awaitable<bool> passwordLogin = client->authenticatePassword(user, password);
          authenticated = co_await std::move(passwordLogin);
        } catch (...) {
          authenticated = false;
        }
      }
    }
    if (!authenticated) {
      throw FileManagerStateError("Authentication failed for \"" + alias + "\" (" + userAtHost +
                                  "). Configure an identity key or saved password in ~/.trel.");
    }

    // 8.
    const int interval =
        resolved.serverAliveInterval > 0 ? resolved.serverAliveInterval : kDefaultKeepAliveSeconds;
    const int count =
        resolved.serverAliveCountMax > 0 ? resolved.serverAliveCountMax : kDefaultKeepAliveCount;
    client->startKeepAlive(std::chrono::seconds(interval), count);
  } catch (const FileManagerStateError&) {
    closeClient(client);
    throw;
  } catch (const std::exception& e) {
    closeClient(client);
    throw FileManagerStateError(e.what());
  }

  // 9. known_hosts may have changed.
  if (self && !self->disposed_) self->startLoadTrelData();
  co_return client;
}

// ---------------------------------------------------------------------------
// The tab flows

TernovaTerminalPage::FileTabs& TernovaTerminalPage::fileTabs() {
  if (!fileTabs_) fileTabs_ = std::make_unique<FileTabs>(*this);
  return *fileTabs_;
}

void TernovaTerminalPage::syncFileManagerBody(const std::shared_ptr<ConsoleTab>& tab, QWidget* body) {
  fileTabs().manager.syncBody(tab, body);
}

QString TernovaTerminalPage::fileEditorStatusLabel(const FileEditorSession& session) {
  return FileEditorTabFlow::statusLabel(session);
}

void TernovaTerminalPage::openFileEditorTab(std::function<void()> onSaved,
                                            std::shared_ptr<FileEditorSession> session) {
  fileTabs().editor.openFileEditorTab(std::move(onSaved), std::move(session));
}

QWidget* TernovaTerminalPage::buildFileEditorBody(const std::shared_ptr<ConsoleTab>& tab) {
  return fileTabs().editor.buildBody(tab);
}

}  // namespace ternova
