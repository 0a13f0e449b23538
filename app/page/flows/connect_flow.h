// Connecting a new SSH session tab: the host is resolved through the trel
// configuration, the saved password is read, the tab is made, the login
// sequence connects, checks the host key and logs in, and the connected client
// is handed to a persistent session or, when none can be had, to a plain
// shell. Every step is written into the new tab and logged under
// "[Session: <title>]".
//
// The flow awaits the network, the keyring and the user. After every wait it
// checks that its host (the page) and its tab are still there: a tab closed
// meanwhile ends the flow quietly, with its connection closed.
#pragma once

#include <QString>
#include <QWidget>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/credential_store.h"
#include "core/config_host_item.h"
#include "directory/trel_dir.h"
#include "page/console_tab.h"
#include "page/flows/ssh_login_sequence.h"

namespace trel {
class SSHChannel;
class SSHClient;
}  // namespace trel

namespace ternova {

class AppRuntime;

class ConnectFlow {
 public:
  /// The connection form as the user left it.
  struct FormValues {
    QString alias;
    QString host;
    QString port;
    QString user;
    QString password;
    QString identity;
    QString keepAliveInterval;
    QString keepAliveCount;
    /// The host-key policy the form shows.
    trel::StrictHostKeyCheckingPolicy strictHostKeyChecking = trel::StrictHostKeyCheckingPolicy::acceptNew;
    /// The saved profile the form edits, if any.
    std::optional<std::string> editingAlias;
  };

  /// What the persistent-session step made of the new connection.
  enum class Handover { attached, unavailable, cancelled };

  /// What the flow needs from the page.
  class Host {
   public:
    virtual ~Host() = default;
    /// False once the page is gone; nothing else is called then.
    virtual bool alive() const = 0;
    virtual AppRuntime& runtime() = 0;
    virtual trel::TrelDirectory trelDirectory() const = 0;
    virtual std::shared_ptr<trel::CredentialStore> credentialStore() const = 0;
    /// Where dialogs and floating messages appear.
    virtual QWidget* view() = 0;
    virtual FormValues formValues() const = 0;
    virtual bool isConnecting() const = 0;
    virtual void setConnecting(bool on) = 0;
    virtual const std::vector<std::shared_ptr<ConsoleTab>>& tabs() const = 0;
    /// Adds the tab, makes it active and scrolls it into view.
    virtual void addTab(std::shared_ptr<ConsoleTab> tab) = 0;
    /// Shows the tabs' new states with the connect ended.
    virtual void finishConnect() = 0;
    /// Removes the tab of a connect the user cancelled and ends the connect.
    virtual void dropTab(const std::shared_ptr<ConsoleTab>& tab) = 0;
    /// One line in the debug console.
    virtual void log(const QString& line) = 0;
    /// Reloads the saved hosts (known_hosts may have changed).
    virtual void reloadTrelData() = 0;
    /// Tells about a key file others can read, offering to fix its mode.
    virtual void offerKeyPermissionFix(const std::filesystem::path& key, const std::string& mode) = 0;
    virtual asio::awaitable<Handover> attachPersistent(std::shared_ptr<ConsoleTab> tab,
                                                       std::shared_ptr<trel::SSHClient> client, QString label,
                                                       int columns, int rows, std::string target) = 0;
    virtual asio::awaitable<std::shared_ptr<trel::SSHChannel>> startPlainShell(
        std::shared_ptr<ConsoleTab> tab, std::shared_ptr<trel::SSHClient> client, QString title, int columns,
        int rows) = 0;
  };

  explicit ConnectFlow(Host& host) : host_(host) {}

  /// Opens a session tab for `profile`, or for what the form holds; does
  /// nothing while another connect runs.
  asio::awaitable<void> run(std::optional<ConfigHostItem> profile);

 private:
  class LoginReport;

  /// What the connect is for, from the profile and the form.
  struct Target {
    std::string alias;
    std::string host;
    std::optional<int> port;
    std::string user;
    std::string password;
    std::string identity;
    /// The host-key policy the user chose in the form, for a connect from the form;
    /// none: the configuration's.
    std::optional<trel::StrictHostKeyCheckingPolicy> policy;
  };

  void readValues(const std::optional<ConfigHostItem>& profile);
  void refuseEmptyTarget();
  void resolveHost();
  asio::awaitable<void> readSavedPassword();
  void makeTab();
  void announce();
  /// "<user>@<host>:<port>".
  std::string hostTarget() const;
  SshLoginRequest loginRequest() const;
  asio::awaitable<std::shared_ptr<trel::SSHClient>> logIn();
  asio::awaitable<void> openSession(std::shared_ptr<trel::SSHClient> client);
  /// Ends a connect that failed: the tab shows why and takes its status.
  void fail(std::exception_ptr error, const std::shared_ptr<trel::SSHClient>& client);
  void refuseInsecureKey(const InsecureKeyError& error);
  void finishWith(const QString& status);
  void abandon(const std::shared_ptr<trel::SSHClient>& client);
  bool gone() const;
  void write(const std::string& bytes) const;
  void log(const QString& line);

  Host& host_;
  Target target_;
  FormValues form_;
  trel::ResolvedHostConfig resolved_;
  std::string user_;
  std::vector<std::string> keyringProblems_;
  std::shared_ptr<ConsoleTab> tab_;
  QString baseLabel_;
  QString scope_;
};

}  // namespace ternova
