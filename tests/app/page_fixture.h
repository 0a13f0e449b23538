// What the page's tests share: the page over a temporary directory, the files
// they write into it, and the run's sshd set up for the page to log in to.
#pragma once

#include <gtest/gtest.h>

#include <QSize>
#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bridge/dialog_service.h"
#include "page/terminal_page.h"
#include "support/sshd_fixture.h"
#include "ternova_app.h"

namespace trel {
class SSHKeyPair;
}

namespace ternova {
class ConsoleTab;
}

namespace ternova::testing_util {

/// Writes `text` to `file` with `mode`, creating its directory first.
void writeFile(const std::filesystem::path& file, const std::string& text,
               std::filesystem::perms mode = std::filesystem::perms(0600));

/// "ssh-ed25519 AAAA..." of a public key file, without its comment.
std::string keyLine(const std::filesystem::path& publicKeyFile);

/// How often `part` stands in `text` (overlapping ones too).
int occurrences(const std::string& text, const std::string& part);

/// A Host section for an sshd on this machine: its address, `port` and `user`, then `extra`.
std::string hostSection(const std::string& alias, int port, const std::string& user,
                        const std::string& extra = {});

/// An sshd that has one host key (known in advance) and lets `key` in.
trel::testing::SshdOptions sshdLettingIn(const trel::SSHKeyPair& key, const std::string& comment);

/// A daemon path where there is none: the page runs without one.
inline constexpr char kNoDaemon[] = "/nonexistent/trel-vare";

/// Settings whose directories all lie below `root`; no daemon is found unless `vare` names one,
/// and passwords are remembered only by the settings' own store (none unless set).
PageSettings pageSettingsIn(const std::filesystem::path& root,
                            std::optional<std::string> vare = std::string(kNoDaemon));

/// A test of the page: the app and its page over a temporary directory, closed
/// after each test once the app's background tasks are done.
class PageFixture : public ::testing::Test {
 protected:
  void TearDown() override;

  std::filesystem::path root() const { return dir.path().toStdString(); }
  std::filesystem::path trelDir() const { return root() / "trel"; }

  /// Settings inside the test's directory (see pageSettingsIn).
  PageSettings settingsHere(std::optional<std::string> vare = std::string(kNoDaemon)) const {
    return pageSettingsIn(root(), std::move(vare));
  }

  /// Gives the app dialogs that the test answers; they are kept in `dialogs`.
  ScriptedDialogService& scriptDialogs();

  /// Makes the page of `settings` and shows it at `size`.
  TernovaTerminalPage& showPage(PageSettings settings, QSize size);

  /// Waits until the page's loader has written the sample config.
  void waitForSampleConfig() const;

  /// Ends the daemon sessions of the page's local daemon, where it has one.
  void killLocalSessions();

  /// Closes the page and waits for what it left running.
  void closePage();

  /// The debug console, scroll-back included.
  QString console() const;
  /// Waits until the debug console shows `text`.
  bool consoleShows(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  /// The tab opened last.
  std::shared_ptr<ConsoleTab> lastTab() const;

  QTemporaryDir dir;
  TernovaApp app;
  ScriptedDialogService* dialogs = nullptr;
  std::unique_ptr<TernovaTerminalPage> page;
};

}  // namespace ternova::testing_util
