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
#include "page/flows/ssh_login_sequence.h"
#include "page/terminal_page.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;

/// The time-out of a connect when the configuration sets no ConnectTimeout.
constexpr std::chrono::seconds kDefaultConnectTimeout{10};
/// Keep-alive defaults when the configuration sets none.
constexpr int kDefaultKeepAliveSeconds = 60;
constexpr int kDefaultKeepAliveCount = 3;

/// A pane's login as its progress lines show it: where it connects, as whom,
/// and everything passed over on the way with its reason.
class FileManagerLoginReport final : public SshLoginSequence::Report {
 public:
  // An empty log is accepted: say drops the lines then, so a caller without a progress view can
  // pass nothing.
  explicit FileManagerLoginReport(TernovaTerminalPage::ProgressLog log) : log_(std::move(log)) {}

  void say(const std::string& line) const {
    if (log_) log_(QString::fromStdString(line));
  }

  // The empty overrides keep these steps out of the pane's progress lines, which carry the
  // "Connecting to" line, the user name and the skipped attempts. ConnectFlow's report shows or
  // logs the same events in full.
  void hostKeyReceived(const std::string&) override {}
  void hostKeyAccepted(const std::string&) override {}
  void authenticating(const std::string& user) override { say("Authenticating as \"" + user + "\"..."); }
  void skipped(const std::string& line) override { say(line); }
  void publicKeyAccepted() override {}
  void tryingPassword() override {}
  void keepAliveStarted(int, int) override {}

 private:
  TernovaTerminalPage::ProgressLog log_;
};

}  // namespace

// Works on a copy and replaces characters one for one, so the length stays the same and the
// caller's text is untouched: "a\r\nb" becomes "a", two replacement characters, "b". An empty text
// comes back empty.
QString oneLineText(const QString& text) {
  QString line = text;
  for (QChar& c : line) {
    // The category covers more than line feeds and tabs: escape, delete and the C1 codes are
    // Other_Control too. The Unicode line and paragraph separators have categories of their own
    // and need the two extra tests.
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
  // The action holds a guarded pointer, not this: if the page is destroyed before the action
  // starts, self reads as null and nothing is opened. The profile is captured by value because the
  // caller's argument is gone by then.
  app_.actions().run([self = QPointer<TernovaTerminalPage>(this), profile]() -> asio::awaitable<void> {
    if (!self) co_return;
    asio::awaitable<void> opening = self->openFileManager(profile);
    co_await std::move(opening);
  });
}

// Not a coroutine itself: it returns the flow's awaitable as it is, and the flows are built by
// fileTabs() during this call, not at the first resume.
asio::awaitable<void> TernovaTerminalPage::openFileManager(FileManagerProfile profile) {
  return fileTabs().manager.openFileManager(std::move(profile));
}

// Turns an alias into a connected, logged-in client for one pane. The configuration gives the
// request, SshLoginSequence carries it out, and a failure derived from std::exception leaves as
// FileManagerStateError, so the caller has one error type to show. No tab is touched here;
// progress goes to log. The parameters are by value since they must last through the waits.
asio::awaitable<std::shared_ptr<trel::SSHClient>> TernovaTerminalPage::connectSshClientForAlias(
    std::string alias, ProgressLog log) {
  // What the flow needs, taken now: the page may go while it waits.
  QPointer<TernovaTerminalPage> self(this);
  const trel::TrelDirectory directory = trelDirectory_;
  FileManagerLoginReport report(std::move(log));

  std::shared_ptr<trel::SSHClient> client;
  // Declared outside the try because the handler for a refused login names it. It stays empty when
  // resolving the host already fails.
  std::string userAtHost;
  try {
    const trel::ResolvedHostConfig resolved = directory.resolveHost(alias);
    SshLoginRequest request;
    request.hostName = resolved.hostName;
    request.port = static_cast<std::uint16_t>(resolved.port);
    // A missing user and an empty one are treated alike; both log in as root.
    request.user = resolved.user && !resolved.user->empty() ? *resolved.user : std::string("root");
    // A configured 30 gives 30000 ms. An unset, zero or negative ConnectTimeout gives the default,
    // 10000 ms.
    request.timeout = resolved.connectTimeout && *resolved.connectTimeout > 0
                          ? std::chrono::milliseconds(std::chrono::seconds(*resolved.connectTimeout))
                          : std::chrono::milliseconds(kDefaultConnectTimeout);
    request.policy = resolved.strictHostKeyChecking;
    // With no identity files the optional stays unset, which differs from holding an empty list.
    if (!resolved.identityFiles.empty())
      request.identities.emplace(resolved.identityFiles.begin(), resolved.identityFiles.end());
    // The alias comes first and the resolved host name second, the same order ConnectFlow uses, so
    // both find a password saved under either name.
    request.savedPasswordNames = {alias, resolved.hostName};
    // A configured 0 counts as not set and becomes 60 here, and likewise 3 for the count below.
    // There is no form to fall back on, unlike in ConnectFlow.
    request.keepAliveSeconds =
        resolved.serverAliveInterval > 0 ? resolved.serverAliveInterval : kDefaultKeepAliveSeconds;
    request.keepAliveCount =
        resolved.serverAliveCountMax > 0 ? resolved.serverAliveCountMax : kDefaultKeepAliveCount;
    userAtHost = request.user + "@" + request.hostName + ":" + std::to_string(resolved.port);

    report.say("Connecting to " + userAtHost + "...");
    SshLoginSequence login(app_, directory, settings_.credentialStore, self.data(), report);
    asio::awaitable<std::shared_ptr<trel::SSHClient>> connecting = login.run(std::move(request));
    client = co_await std::move(connecting);
  } catch (const FileManagerStateError&) {
    // Passed on unchanged: the handler for std::exception below would wrap it again and put a
    // second "Bad state: " before its text. This handler therefore has to stand first.
    throw;
  } catch (const InsecureKeyError& e) {
    throw FileManagerStateError(std::string("[Insecure key permissions] ") + e.what());
  } catch (const LoginRefusedError& e) {
    // The reasons are added when there are some; otherwise the sentence ends after the advice,
    // without an empty "Reasons:".
    const std::string why = e.reasons().empty() ? std::string() : " Reasons: " + e.explanation() + ".";
    throw FileManagerStateError("Authentication failed for \"" + alias + "\" (" + userAtHost +
                                "). Configure an identity key or saved password in ~/.trel." + why);
  } catch (const std::exception& e) {
    // A refused host key says "[Security Warning] ..." already.
    throw FileManagerStateError(e.what());
  }

  // known_hosts may have changed.
  if (self && !self->disposed_) self->startLoadTrelData();
  co_return client;
}

// ---------------------------------------------------------------------------
// The tab flows

TernovaTerminalPage::FileTabs& TernovaTerminalPage::fileTabs() {
  // Both flows are made together on first use and kept, so later calls reach the same state. The
  // reference is valid as long as the page holds fileTabs_.
  if (!fileTabs_) fileTabs_ = std::make_unique<FileTabs>(*this);
  return *fileTabs_;
}

void TernovaTerminalPage::syncFileManagerBody(const std::shared_ptr<ConsoleTab>& tab, QWidget* body) {
  fileTabs().manager.syncBody(tab, body);
}

// Asks the flow class directly rather than fileTabs(), so reading a label does not create the
// flows.
QString TernovaTerminalPage::fileEditorStatusLabel(const FileEditorSession& session) {
  return FileEditorTabFlow::statusLabel(session);
}

// Callback and session are moved on to the editor flow; the file-manager flow reaches the same
// method through FileTabs::openFileEditorTab.
void TernovaTerminalPage::openFileEditorTab(std::function<void()> onSaved,
                                            std::shared_ptr<FileEditorSession> session) {
  fileTabs().editor.openFileEditorTab(std::move(onSaved), std::move(session));
}

QWidget* TernovaTerminalPage::buildFileEditorBody(const std::shared_ptr<ConsoleTab>& tab) {
  return fileTabs().editor.buildBody(tab);
}

}  // namespace ternova
