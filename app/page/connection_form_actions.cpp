// The connection form's actions on the page: saving the form as a Host
// section of the trel config (and its password in the credential store),
// deleting a profile, clearing the form for a new one, loading a saved profile
// into it, and picking an identity file.
//
// The form never holds a saved password: loading a profile leaves the password
// field empty and only notes (through the page's saved-password names) that one
// exists; Connect and Save fall back to the stored one while the field is empty.
// The form's password and identity belong to the profile in `editingAlias()`:
// the connect flow uses them with a saved profile only while the form edits
// that profile.
#include <QPointer>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/exception.h"
#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "bridge/dialog_service.h"
#include "bridge/file_dialogs.h"
#include "bridge/platform_channels.h"
#include "page/terminal_page.h"
#include "widgets/floating_message.h"
#include "widgets/text_controller.h"

namespace ternova {
namespace {

constexpr int kDefaultPort = 22;
constexpr int kDefaultKeepAliveInterval = 60;
constexpr int kDefaultKeepAliveCount = 3;
constexpr int kSavedMessageWidth = 340;
constexpr std::chrono::milliseconds kSavedMessageDuration{2000};

std::string trimmed(const TextController& controller) {
  return controller.text().trimmed().toStdString();
}

/// The trimmed text as a decimal integer, or `fallback` when it is not one.
int integerOr(const TextController& controller, int fallback) {
  bool ok = false;
  int value = controller.text().trimmed().toInt(&ok, 10);
  return ok ? value : fallback;
}

/// After a save, what was written is the host's own.
void markWritten(OwnHostSettings& own, const HostSettingsToWrite& write) {
  own.hostName = own.hostName || write.hostName;
  own.port = own.port || write.port;
  own.user = own.user || write.user;
  own.identityFiles = own.identityFiles || write.identity;
  own.strictHostKeyChecking = own.strictHostKeyChecking || write.strictHostKeyChecking;
  own.serverAliveInterval = own.serverAliveInterval || write.keepAliveInterval;
  own.serverAliveCountMax = own.serverAliveCountMax || write.keepAliveCount;
}

/// Whether the form's identity path names a file that is there.
bool identityFileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

/// The reason of a failure, for "[Error] ..." lines.
QString describe(const std::exception& e) {
  return QString::fromStdString(trel::describeError(e));
}

}  // namespace

asio::awaitable<void> TernovaTerminalPage::saveConfigProfile() {
  QPointer<TernovaTerminalPage> self(this);
  // What the form holds.
  const std::string host = trimmed(*hostController_);
  std::string alias = trimmed(*aliasController_);
  if (alias.empty()) alias = host;
  const int port = integerOr(*portController_, kDefaultPort);
  std::string user = trimmed(*userController_);
  if (user.empty()) user = "root";
  const std::string identity = trimmed(*identityController_);
  const int interval = integerOr(*keepAliveIntervalController_, kDefaultKeepAliveInterval);
  const int count = integerOr(*keepAliveCountController_, kDefaultKeepAliveCount);
  const std::string password = passwordController_->text().toStdString();
  const bool storePassword = savePassword_;

  // Both are needed for a Host section.
  if (alias.empty() || host.empty()) {
    appendTerminal(QStringLiteral("[Error] Both Host and Alias cannot be empty."));
    co_return;
  }

  std::optional<std::string> passwordFailure;
  try {
    // The Host section: what the user set for this host, never what the form
    // showed from other sections. An empty identity path keeps the section's identity list.
    const HostSettingsToWrite write =
        settingsToWrite(formOwnSettings_, formSnapshot_, captureCurrentSnapshot());
    trel::HostConfigFields fields;
    if (write.hostName && host != alias) fields.hostName = host;
    if (write.port) fields.port = port;
    if (write.user) fields.user = user;
    if (write.identity && !identity.empty()) fields.identityFiles = std::vector<std::string>{identity};
    if (write.strictHostKeyChecking) fields.strictHostKeyChecking = strictHostKeyChecking_;
    trelDirectory_.upsertHostConfigSync(alias, write.keepAliveCount ? count : 0,
                                        write.keepAliveInterval ? interval : 0, fields);

    // The password, in the credential store (which may ask to be unlocked: off the UI thread).
    // An empty password with "Save Pwd" on keeps whatever is stored.
    try {
      if (storePassword && !password.empty()) {
        std::function<bool()> store = [directory = trelDirectory_, alias, host, password] {
          directory.saveCredentialSync(alias, password);
          if (host != alias) directory.saveCredentialSync(host, password);
          return true;
        };
        co_await app_.runBlocking(std::move(store));
      } else if (!storePassword) {
        std::function<bool()> remove = [directory = trelDirectory_, alias] {
          directory.deleteCredentialSync(alias);
          return true;
        };
        co_await app_.runBlocking(std::move(remove));
      }
    } catch (const trel::CredentialStoreException& e) {
      // The profile is saved all the same; the user learns that the password is not.
      passwordFailure = e.message();
    }
    if (!self || disposed_) co_return;

    // The form now edits what was saved.
    editingAlias_ = alias;
    if (formOwnSettings_) markWritten(*formOwnSettings_, write);
    resetFormSnapshot();
    rebuild();

    // The sidebar shows what was saved.
    co_await loadTrelData();
    if (!self || disposed_) co_return;

    appendTerminal(
        QStringLiteral("[Info] Saved host \"%1\" (%2@%3:%4) into ~/.trel/config")
            .arg(QString::fromStdString(alias), QString::fromStdString(user), QString::fromStdString(host))
            .arg(port));
    const QString saved =
        QStringLiteral("Saved profile \"%1\" to ~/.trel/config").arg(QString::fromStdString(alias));
    if (passwordFailure) {
      appendTerminal(QStringLiteral("[Error] ") + QString::fromStdString(*passwordFailure));
      FloatingMessage::show(this, saved + QStringLiteral("\n") + QString::fromStdString(*passwordFailure),
                            FloatingMessage::Kind::kFailure);
    } else {
      FloatingMessage::Options options;
      options.kind = FloatingMessage::Kind::kSuccess;
      options.width = kSavedMessageWidth;
      options.duration = kSavedMessageDuration;
      FloatingMessage::show(this, saved, options);
    }
  } catch (const std::exception& e) {
    // The form keeps what the user typed.
    if (self && !disposed_) appendTerminal(QStringLiteral("[Error] Failed to save config: ") + describe(e));
  }
}

asio::awaitable<void> TernovaTerminalPage::deleteConfigProfile(std::string alias) {
  QPointer<TernovaTerminalPage> self(this);
  try {
    trelDirectory_.removeHostConfigSync(alias);
    std::function<bool()> remove = [directory = trelDirectory_, alias] {
      directory.deleteCredentialSync(alias);
      return true;
    };
    co_await app_.runBlocking(std::move(remove));
    if (!self || disposed_) co_return;
    if (editingAlias_ == alias) clearForm();
    co_await loadTrelData();
    if (!self || disposed_) co_return;
    appendTerminal(QStringLiteral("[Info] Removed profile \"%1\" from ~/.trel/config")
                       .arg(QString::fromStdString(alias)));
  } catch (const std::exception& e) {
    if (self && !disposed_) {
      appendTerminal(
          QStringLiteral("[Error] Failed to delete profile \"%1\": ").arg(QString::fromStdString(alias)) +
          describe(e));
    }
  }
}

void TernovaTerminalPage::clearForm() {
  suppressFormTracking_ = true;
  editingAlias_.reset();
  formOwnSettings_.reset();
  authTab_ = 0;
  aliasController_->setText(QString());
  passwordController_->setText(QString());
  identityController_->setText(QString());
  hostController_->setText(QStringLiteral("127.0.0.1"));
  portController_->setText(QStringLiteral("22"));
  userController_->setText(QStringLiteral("root"));
  keepAliveIntervalController_->setText(QStringLiteral("60"));
  keepAliveCountController_->setText(QStringLiteral("3"));
  strictHostKeyChecking_ = trel::StrictHostKeyCheckingPolicy::acceptNew;
  savePassword_ = false;
  suppressFormTracking_ = false;
  resetFormSnapshot();
  rebuild();
  appendTerminal(QStringLiteral("[Info] Form cleared for new host configuration."));
}

void TernovaTerminalPage::selectConfigProfile(const ConfigHostItem& item) {
  suppressFormTracking_ = true;
  editingAlias_ = item.alias;
  formOwnSettings_ = item.own;
  aliasController_->setText(QString::fromStdString(item.alias));
  hostController_->setText(QString::fromStdString(item.hostName));
  portController_->setText(QString::number(item.port));
  userController_->setText(QString::fromStdString(item.user));
  identityController_->setText(
      item.identityFiles.empty() ? QString() : QString::fromStdString(item.identityFiles.front()));
  // Keep-alive: the section's own values, else the defaults.
  keepAliveIntervalController_->setText(
      item.serverAliveInterval >= 1 ? QString::number(item.serverAliveInterval) : QStringLiteral("60"));
  keepAliveCountController_->setText(item.serverAliveCountMax >= 1 ? QString::number(item.serverAliveCountMax)
                                                                   : QStringLiteral("3"));
  strictHostKeyChecking_ = item.strictHostKeyChecking;
  // A saved password stays in the store: the field is emptied and "Save Pwd" tells that one exists.
  const bool hasSavedPassword =
      savedPasswordNames_.count(item.alias) != 0 || savedPasswordNames_.count(item.hostName) != 0;
  passwordController_->setText(QString());
  savePassword_ = hasSavedPassword;
  // The key tab only when the host names a key that is there and no password is saved.
  const bool keyThere = !item.identityFiles.empty() && identityFileExists(item.identityFiles.front());
  authTab_ = keyThere && !hasSavedPassword ? 1 : 0;
  suppressFormTracking_ = false;
  resetFormSnapshot();
  rebuild();
  appendTerminal(QStringLiteral("[Info] Selected profile \"%1\" (%2:%3)")
                     .arg(QString::fromStdString(item.alias), QString::fromStdString(item.hostName))
                     .arg(item.port));
}

asio::awaitable<void> TernovaTerminalPage::pickIdentityFile() {
  QPointer<TernovaTerminalPage> self(this);
  try {
    FileDialogs dialogs(app_.channels());
    const QString start = QString::fromStdString(trelDirectory_.path().string());
    std::optional<QString> chosen = co_await dialogs.openFile(start);
    if (!chosen || !self || disposed_ || !isVisible()) co_return;
    identityController_->setText(*chosen);
    onFormChanged();
  } catch (const std::exception& e) {
    if (self && !disposed_)
      appendTerminal(QStringLiteral("[Error] Could not open file picker: ") + describe(e));
  }
}

}  // namespace ternova
