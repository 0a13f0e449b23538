/*
 * Runs one SSH connect from the form or a saved profile to a working shell in a new tab. The run
 * method sets the order: read the values, resolve the host, look up the password, make the tab,
 * log in, open the session. Each step leaves its result in the flow's members for the next, so
 * hostTarget and loginRequest are meaningful only after resolveHost. After a wait the code asks
 * whether the page, and once there is one the tab, still exists. Failures after the tab is made
 * meet in fail, which turns the kind of exception into the tab's text and status.
 */
#include "page/flows/connect_flow.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/exception.h"
#include "client/ssh_client.h"
#include "connection/channel.h"
#include "terminal/terminal_view.h"
#include "widgets/floating_message.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The time-out of a connect when the configuration sets no ConnectTimeout.
constexpr std::chrono::seconds kConnectFlowDefaultTimeout{10};

/// The text read as an integer, or none when it is not one.
std::optional<int> sessionFormInteger(const QString& text) {
  // Surrounding blanks are allowed: " 2222 " gives 2222. An empty text, "22a" or a number too
  // large for int gives none, which lets callers tell "not given" from 0.
  bool ok = false;
  const int value = text.trimmed().toInt(&ok);
  if (!ok) return std::nullopt;
  return value;
}

std::string sessionGrey(const std::string& text) {
  // The colour is reset before the line ends so it does not run into what follows. A terminal
  // needs the carriage return as well as the line feed to start at the left edge. The green and
  // red forms work the same way.
  return "\x1b[90m" + text + "\x1b[0m\r\n";
}

std::string sessionGreen(const std::string& text) {
  return "\x1b[32m" + text + "\x1b[0m\r\n";
}

std::string sessionRed(const std::string& text) {
  return "\x1b[31m" + text + "\x1b[0m\r\n";
}

QString fromUtf8String(const std::string& text) {
  return QString::fromStdString(text);
}

/// The tab or the page went away while the connect waited.
class ConnectAbandonedError : public std::runtime_error {
 public:
  // Thrown by the check that logIn gives to the login sequence. It serves to unwind the login;
  // fail finds the tab or page gone and ends without showing this text.
  ConnectAbandonedError() : std::runtime_error("The session tab was closed") {}
};

/// The status a tab takes when the server's host key was refused.
QString refusedKeyStatus(trel::KnownHostStatus status) {
  // A changed and a revoked key get a status of their own; other refusals share the general
  // "Failed".
  switch (status) {
    case trel::KnownHostStatus::keyChanged:
      return QStringLiteral("Host Key Changed");
    case trel::KnownHostStatus::revoked:
      return QStringLiteral("Host Key Revoked");
    default:
      return QStringLiteral("Failed");
  }
}

}  // namespace

/// The login's steps as the session tab shows them: written into the tab and
/// logged under the tab's scope.
class ConnectFlow::LoginReport final : public SshLoginSequence::Report {
 public:
  explicit LoginReport(ConnectFlow& flow) : flow_(flow) {}

  void hostKeyReceived(const std::string& fingerprint) override {
    flow_.write(sessionGrey("Transport established. Host key: " + fingerprint));
    flow_.log(flow_.scope_ + QStringLiteral("Transport established. Host key: ") +
              fromUtf8String(fingerprint));
  }
  // Logged but not written into the tab, as is the keep-alive line below.
  void hostKeyAccepted(const std::string& message) override {
    flow_.log(flow_.scope_ + fromUtf8String(message));
  }
  void authenticating(const std::string& user) override {
    flow_.write(sessionGrey("Authenticating as \"" + user + "\"..."));
    flow_.log(flow_.scope_ + QStringLiteral("Authenticating user \"") + fromUtf8String(user) +
              QStringLiteral("\"..."));
  }
  void skipped(const std::string& line) override {
    flow_.write(sessionGrey(line));
    flow_.log(flow_.scope_ + fromUtf8String(line));
  }
  void publicKeyAccepted() override {
    flow_.write(sessionGreen("Public key authentication succeeded."));
    flow_.log(flow_.scope_ + QStringLiteral("Public key authentication succeeded."));
  }
  void tryingPassword() override {
    flow_.write(sessionGrey("Authenticating with password..."));
    flow_.log(flow_.scope_ + QStringLiteral("Authenticating with password..."));
  }
  void keepAliveStarted(int seconds, int count) override {
    flow_.log(flow_.scope_ +
              QStringLiteral("Keepalive active: every %1s (max unanswered: %2)").arg(seconds).arg(count));
  }

 private:
  ConnectFlow& flow_;
};

// There is no wait between the isConnecting test and setConnecting(true), so a second request
// cannot slip in between. Errors before makeTab have no tab to appear in; later ones are caught
// here and given to fail.
asio::awaitable<void> ConnectFlow::run(std::optional<ConfigHostItem> profile) {
  if (host_.isConnecting()) co_return;
  readValues(profile);
  if (target_.host.empty() && target_.alias.empty()) {
    refuseEmptyTarget();
    co_return;
  }
  // From here on this is the one connect: the keyring lookup below waits, and
  // a second request meanwhile must find the flag set.
  host_.setConnecting(true);
  // Has to come before the password lookup, which searches under the resolved host name.
  resolveHost();
  asio::awaitable<void> reading = readSavedPassword();
  co_await std::move(reading);
  // Only the page can be checked here, as the tab does not exist yet.
  if (!host_.alive()) co_return;
  makeTab();
  announce();

  // Kept outside the try so that fail can close the connection when openSession throws. It is
  // still null when the login itself failed.
  std::shared_ptr<trel::SSHClient> client;
  std::exception_ptr failure;
  try {
    asio::awaitable<std::shared_ptr<trel::SSHClient>> loggingIn = logIn();
    client = co_await std::move(loggingIn);
    asio::awaitable<void> opening = openSession(client);
    co_await std::move(opening);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) fail(failure, client);
}

// Takes each value from the profile when there is one, else from the form. The form is read in
// both cases because its keep-alive fields serve as fallback in loginRequest.
void ConnectFlow::readValues(const std::optional<ConfigHostItem>& profile) {
  form_ = host_.formValues();
  // The form's password and identity belong to the profile the form edits;
  // they never go to another host.
  const bool formOwnsCredentials = !profile || (form_.editingAlias && *form_.editingAlias == profile->alias);
  target_.alias = profile ? profile->alias : form_.alias.trimmed().toStdString();
  target_.host = profile ? profile->hostName : form_.host.trimmed().toStdString();
  // A port that is not a number, such as "abc" or an empty field, becomes none, and resolveHost
  // then passes no override for it.
  target_.port = profile ? std::optional<int>(profile->port) : sessionFormInteger(form_.port);
  target_.user = profile ? profile->user : form_.user.trimmed().toStdString();
  // With the form editing "web", connecting to profile "db" leaves password and identity empty;
  // connecting to "web" or from the form itself uses them.
  target_.password = formOwnsCredentials ? form_.password.toStdString() : std::string();
  target_.identity = formOwnsCredentials ? form_.identity.trimmed().toStdString() : std::string();
  // What the form shows is what a connect from the form does, saved or not.
  if (!profile) target_.policy = form_.strictHostKeyChecking;
}

// Runs before the connecting flag is set and before a tab exists, so there is nothing to undo.
void ConnectFlow::refuseEmptyTarget() {
  host_.log(QStringLiteral("[Error] Host or Alias cannot be empty."));
  FloatingMessage::Options options;
  options.kind = FloatingMessage::Kind::kFailure;
  options.duration = 4s;
  options.width = 320;
  FloatingMessage::show(host_.view(), QStringLiteral("Please enter a Host or Alias to connect"), options);
}

void ConnectFlow::resolveHost() {
  try {
    // The alias is looked up when given, else the host text. Port and user go in as overrides, the
    // user only when not empty.
    trel::ResolveOverrides overrides;
    overrides.port = target_.port;
    if (!target_.user.empty()) overrides.user = target_.user;
    resolved_ =
        host_.trelDirectory().resolveHost(target_.alias.empty() ? target_.host : target_.alias, overrides);
  } catch (...) {
    // The flag was set just before this call, and the exception leaves run without passing through
    // fail. Without this reset later connects would be refused.
    host_.setConnecting(false);
    throw;
  }
  // The resolved user comes first, then the one from the form or profile, then root.
  user_ = resolved_.user ? *resolved_.user : (target_.user.empty() ? "root" : target_.user);
}

// A password from the form wins and skips the lookup. Otherwise the alias is tried before the host
// name: alias "web" resolved to "web.lan" gives the names "web", "web.lan". Problems are kept
// until announce, since no tab can show them yet.
asio::awaitable<void> ConnectFlow::readSavedPassword() {
  if (!target_.password.empty()) co_return;
  std::vector<std::string> names;
  if (!target_.alias.empty()) names.push_back(target_.alias);
  names.push_back(resolved_.hostName);
  asio::awaitable<SavedPassword> reading = SshLoginSequence::readSavedPassword(
      host_.runtime(), host_.trelDirectory(), host_.credentialStore(), std::move(names));
  SavedPassword saved = co_await std::move(reading);
  target_.password = std::move(saved.password);
  keyringProblems_ = std::move(saved.problems);
}

void ConnectFlow::makeTab() {
  baseLabel_ = target_.alias.empty() ? fromUtf8String(user_ + "@" + resolved_.hostName)
                                     : fromUtf8String(target_.alias);
  const std::vector<std::shared_ptr<ConsoleTab>>& tabs = host_.tabs();
  auto titleTaken = [&tabs](const QString& candidate) {
    return std::any_of(tabs.begin(), tabs.end(), [&](const auto& tab) { return tab->title == candidate; });
  };
  QString title = baseLabel_;
  // Counts up until the title is free: with "web" and "web (2)" open, the new tab is "web (3)".
  // Numbers freed by closed tabs are used again.
  for (int n = 2; titleTaken(title); ++n) title = baseLabel_ + QStringLiteral(" (%1)").arg(n);

  auto* terminal = new TerminalView;
  terminal->setScrollbackLimit(10000);
  ConsoleTabOptions tabOptions;
  tabOptions.isConnecting = true;
  tabOptions.hostTarget = fromUtf8String(hostTarget());
  // The id is built from the number of tabs before this one is added.
  tab_ = std::make_shared<ConsoleTab>(numberedTabId(QStringLiteral("session"), tabs.size()),
                                      QStringLiteral("Connecting..."), terminal, title,
                                      ConsoleTabType::session, std::move(tabOptions));
  // The label without the number, which is also what attachPersistent receives.
  tab_->connectLabel = baseLabel_;
  // Fixed when the tab is made; a later change of the tab's title does not alter the scope of the
  // flow's log lines.
  scope_ = QStringLiteral("[Session: ") + title + QStringLiteral("] ");
  host_.addTab(tab_);
}

// Must follow makeTab: write needs the tab's terminal and log lines need scope_.
void ConnectFlow::announce() {
  write("\x1b[1;36m=== Ternova Session: " + tab_->title.toStdString() + " (" + hostTarget() +
        ") ===\x1b[0m\r\n");
  write(sessionGrey("Connecting to " + resolved_.hostName + ":" + std::to_string(resolved_.port) + "..."));
  log(scope_ + QStringLiteral("Initiating connection to ") + fromUtf8String(hostTarget()) +
      QStringLiteral("..."));
  // Read before the tab was there; shown now that it is.
  for (const std::string& problem : keyringProblems_) {
    write(sessionGrey(problem));
    log(scope_ + fromUtf8String(problem));
  }
}

std::string ConnectFlow::hostTarget() const {
  return user_ + "@" + resolved_.hostName + ":" + std::to_string(resolved_.port);
}

SshLoginRequest ConnectFlow::loginRequest() const {
  SshLoginRequest request;
  request.hostName = resolved_.hostName;
  request.port = static_cast<std::uint16_t>(resolved_.port);
  request.user = user_;
  // A ConnectTimeout of 5 gives 5000 ms; unset, zero or negative gives 10000 ms.
  request.timeout = resolved_.connectTimeout && *resolved_.connectTimeout > 0
                        ? std::chrono::milliseconds(std::chrono::seconds(*resolved_.connectTimeout))
                        : std::chrono::milliseconds(kConnectFlowDefaultTimeout);
  // The policy is set for connects from the form alone, so a profile uses the configuration's.
  request.policy = target_.policy.value_or(resolved_.strictHostKeyChecking);
  // The form's identity, when given, is the only one tried.
  if (!target_.identity.empty()) {
    // The optional has to hold a list before a path can be added through it.
    request.identities.emplace();
    request.identities->emplace_back(target_.identity);
  } else if (!resolved_.identityFiles.empty()) {
    request.identities.emplace(resolved_.identityFiles.begin(), resolved_.identityFiles.end());
  }
  request.password = target_.password;
  // ServerAliveInterval, else the form's interval ("abc" counts as 60); 0 or less: none.
  request.keepAliveSeconds = resolved_.serverAliveInterval >= 1
                                 ? resolved_.serverAliveInterval
                                 : sessionFormInteger(form_.keepAliveInterval).value_or(60);
  // With ServerAliveCountMax at 0, a form value of "5" gives 5 and "x" gives 3. A number in the
  // form is taken as it stands, without a lower limit.
  request.keepAliveCount = resolved_.serverAliveCountMax >= 1
                               ? resolved_.serverAliveCountMax
                               : sessionFormInteger(form_.keepAliveCount).value_or(3);
  return request;
}

asio::awaitable<std::shared_ptr<trel::SSHClient>> ConnectFlow::logIn() {
  // Lives in this coroutine's frame, so the report outlasts the waits of the sequence that uses
  // it.
  LoginReport report(*this);
  SshLoginSequence sequence(host_.runtime(), host_.trelDirectory(), host_.credentialStore(), host_.view(),
                            report, [this] {
                              // Lets the sequence notice a closed tab during its own steps; the
                              // exception ends the login and travels through run to fail.
                              if (gone()) throw ConnectAbandonedError();
                            });
  asio::awaitable<std::shared_ptr<trel::SSHClient>> running = sequence.run(loginRequest());
  co_return co_await std::move(running);
}

// Tries the persistent session first and a plain shell when that is unavailable. The client is
// held by value, so it stays alive across both waits even though the tab does not own it yet.
asio::awaitable<void> ConnectFlow::openSession(std::shared_ptr<trel::SSHClient> client) {
  write(sessionGreen("Authentication successful. Opening shell...") + "\r\n");
  log(scope_ + QStringLiteral("Authentication successful. Opening shell session..."));
  int columns = tab_->terminal ? tab_->terminal->columns() : 0;
  int rows = tab_->terminal ? tab_->terminal->rows() : 0;
  // A missing terminal, or one not laid out yet, can give no usable size; the remote side then
  // starts at 80 by 24.
  if (columns < 1) columns = 80;
  if (rows < 1) rows = 24;

  asio::awaitable<Handover> attaching =
      host_.attachPersistent(tab_, client, baseLabel_, columns, rows, "ssh://" + hostTarget());
  const Handover handover = co_await std::move(attaching);
  // The wait may have outlived the tab or page, so this test comes before the handover is acted
  // on.
  if (gone()) {
    abandon(client);
    co_return;
  }
  if (handover == Handover::cancelled) {
    // A cancel is not a failure: the connection is closed and the tab removed without an error
    // text. dropTab also ends the connect, so finishConnect is not called.
    closeClient(client);
    tab_->isConnecting = false;
    host_.dropTab(tab_);
    co_return;
  }
  std::shared_ptr<trel::SSHChannel> channel;
  // When the session was attached, this is skipped and the channel stays null, which is what the
  // tab then stores.
  if (handover == Handover::unavailable) {
    asio::awaitable<std::shared_ptr<trel::SSHChannel>> opening =
        host_.startPlainShell(tab_, client, tab_->title, columns, rows);
    channel = co_await std::move(opening);
    if (gone()) {
      // The shell was opened for a tab that is gone, so its channel is closed before the
      // connection beneath it.
      if (channel) channel->close();
      abandon(client);
      co_return;
    }
  }

  // The tab takes the client and channel only now, after the last wait and its check, so an
  // abandoned connect leaves nothing in it.
  tab_->sshClient = client;
  tab_->shellChannel = channel;
  tab_->isConnecting = false;
  // For an attached session the status is left as it is.
  if (handover != Handover::attached) tab_->status = QStringLiteral("Connected");
  // Shows the tab's state, so the fields above have to be set first.
  host_.finishConnect();
  host_.reloadTrelData();
  host_.log(QStringLiteral("[Session: ") + tab_->title + QStringLiteral("] Shell session ready."));
}

void ConnectFlow::fail(std::exception_ptr error, const std::shared_ptr<trel::SSHClient>& client) {
  // A refusal of the login closed its client already; a later failure did not.
  closeClient(client);
  // Tested before anything is shown: a closed tab or page is no place for an error, and the
  // connect just ends.
  if (gone()) {
    abandon(client);
    return;
  }
  try {
    // Thrown again to sort it by type. The handlers go from particular to general; with
    // std::exception first, the special statuses would not be reached.
    std::rethrow_exception(std::move(error));
  } catch (const HostKeyRefusedError& e) {
    write(sessionRed(e.what()));
    log(scope_ + fromUtf8String(e.what()));
    finishWith(refusedKeyStatus(e.status()));
  } catch (const InsecureKeyError& e) {
    refuseInsecureKey(e);
  } catch (const LoginRefusedError& e) {
    // What was tried and why each failed, after the words callers look for.
    const std::string why = e.reasons().empty() ? std::string() : " Reasons: " + e.explanation() + ".";
    write(sessionRed("Authentication failed (public key and password)." + why));
    log(scope_ + QStringLiteral("Authentication failed.") + fromUtf8String(why));
    finishWith(QStringLiteral("Auth Failed"));
  } catch (const std::exception& e) {
    const std::string text = trel::describeError(e);
    write(sessionRed("Connection error: " + text));
    log(scope_ + QStringLiteral("Connection error: ") + fromUtf8String(text));
    finishWith(QStringLiteral("Failed"));
  }
}

void ConnectFlow::refuseInsecureKey(const InsecureKeyError& error) {
  const std::string message = error.what();
  write("\r\n\x1b[1;31m[Insecure key permissions] " + message + "\x1b[0m\r\n");
  log(QStringLiteral("[Security Warning] ") + fromUtf8String(message));
  // The connect is ended before the offer to change the key's mode, so the tab no longer counts as
  // connecting when the user is asked.
  finishWith(QStringLiteral("Insecure Key Permissions"));
  host_.offerKeyPermissionFix(error.path(), error.mode());
}

// The tab's fields are set before finishConnect, which displays them. When the page is gone,
// nothing is touched.
void ConnectFlow::finishWith(const QString& status) {
  if (!host_.alive()) return;
  tab_->status = status;
  tab_->isConnecting = false;
  host_.finishConnect();
}

// The quiet end: no text and no status. The page's flag must still be cleared when only the tab
// was closed, or run would turn down the next connect.
void ConnectFlow::abandon(const std::shared_ptr<trel::SSHClient>& client) {
  closeClient(client);
  tab_->isConnecting = false;
  if (host_.alive()) host_.setConnecting(false);
}

bool ConnectFlow::gone() const {
  // Comes first because the host allows no other call once it is not alive. The tab is then looked
  // for by pointer, so a new tab with the same title does not pass for this one.
  if (!host_.alive()) return true;
  const std::vector<std::shared_ptr<ConsoleTab>>& tabs = host_.tabs();
  return std::find(tabs.begin(), tabs.end(), tab_) == tabs.end();
}

void ConnectFlow::write(const std::string& bytes) const {
  // Does nothing before makeTab or when the tab has no terminal.
  if (tab_ && tab_->terminal) tab_->terminal->write(bytes);
}

void ConnectFlow::log(const QString& line) {
  // Steps may still report after the page has gone; their lines are dropped.
  if (host_.alive()) host_.log(line);
}

}  // namespace ternova
