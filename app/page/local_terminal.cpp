// What a local terminal is made of, and the page's entry points to the local
// terminal flow (page/flows/local_terminal_flow.h), which opens, stops and
// restarts local sessions.
#include "page/local_terminal.h"

#include <QPointer>
#include <cstdlib>
#include <optional>
#include <string>

#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "page/flows/local_terminal_flow.h"
#include "page/terminal_page.h"

namespace ternova {
namespace {

// Goes through QString for its trimmed(). Text made only of whitespace comes back empty, which
// lets planLocalTerminal() test for absence with empty() alone.
std::string trimmedProfileText(const std::string& text) {
  return QString::fromStdString(text).trimmed().toStdString();
}

}  // namespace

// An empty SHELL counts as unset, so the result is not an empty string. The text is copied out of
// the environment on return.
std::string localDefaultShell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && *shell != '\0') return shell;
  return "/bin/bash";
}

// "/usr/bin/zsh" gives "zsh"; a name without a slash comes back whole, and a path that ends in a
// slash gives an empty name.
std::string shellName(const std::string& shellPath) {
  const std::size_t slash = shellPath.rfind('/');
  return slash == std::string::npos ? shellPath : shellPath.substr(slash + 1);
}

// With no profile and "/bin/zsh" as default, the label is "local: zsh", the group "local:zsh" and
// the target "/bin/zsh". A profile named "api" with a blank shell and the directory "/srv" gives
// "api" for both label and group, and "/bin/zsh (/srv)" as the target.
LocalTerminalPlan planLocalTerminal(const std::optional<LocalTerminalProfile>& profile,
                                    const std::string& defaultShell) {
  LocalTerminalPlan plan;
  const std::string shell = profile ? trimmedProfileText(profile->shell) : std::string();
  // The shell is settled first because the fallback label, the fallback group and the target are
  // all built from it.
  plan.shell = shell.empty() ? defaultShell : shell;
  const std::string directory = profile ? trimmedProfileText(profile->workingDirectory) : std::string();
  if (!directory.empty()) plan.workingDirectory = directory;
  const std::string name = profile ? trimmedProfileText(profile->name) : std::string();
  const std::string shellBase = shellName(plan.shell);
  plan.label = name.empty() ? QString::fromStdString("local: " + shellBase) : QString::fromStdString(name);
  plan.group = name.empty() ? "local:" + shellBase : name;
  plan.hostTarget = plan.workingDirectory
                        ? QString::fromStdString(plan.shell + " (" + *plan.workingDirectory + ")")
                        : QString::fromStdString(plan.shell);
  return plan;
}

QString localTabTitle(const QString& label, const std::string& sessionName) {
  return label + QStringLiteral(" [") + QString::fromStdString(sessionName) + QStringLiteral("]");
}

std::string TernovaTerminalPage::defaultShell() {
  return localDefaultShell();
}

// Starts the opening as an action and does not wait for it. The lambda keeps its own copy of the
// profile, and the page is tested before use in case it was destroyed before the action began.
void TernovaTerminalPage::startOpenLocalTerminal(std::optional<LocalTerminalProfile> profile) {
  app_.actions().run([self = QPointer<TernovaTerminalPage>(this), profile]() -> asio::awaitable<void> {
    if (!self) co_return;
    asio::awaitable<void> opening = self->openLocalTerminal(profile);
    co_await std::move(opening);
  });
}

void TernovaTerminalPage::startStopLocalSession(std::string name) {
  app_.actions().run([self = QPointer<TernovaTerminalPage>(this), name]() -> asio::awaitable<void> {
    if (!self) co_return;
    asio::awaitable<void> stopping = self->stopLocalSession(name);
    co_await std::move(stopping);
  });
}

// Returns the flow's awaitable instead of being a coroutine itself, so the caller has to await it
// for the terminal to open.
asio::awaitable<void> TernovaTerminalPage::openLocalTerminal(std::optional<LocalTerminalProfile> profile,
                                                             std::optional<std::string> explicitSessionName) {
  return localTerminalFlow().open(std::move(profile), std::move(explicitSessionName));
}

asio::awaitable<void> TernovaTerminalPage::stopLocalSession(std::string name) {
  return localTerminalFlow().stop(std::move(name));
}

asio::awaitable<void> TernovaTerminalPage::restartLocalSession(std::shared_ptr<ConsoleTab> tab) {
  return localTerminalFlow().restart(std::move(tab));
}

}  // namespace ternova
