// What a local terminal is made of before anything starts: the shell it runs,
// where it starts, the label its tab carries and the group its session is
// filed under, all from the profile it was opened for (or from none).
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "core/ternova_store.h"

namespace ternova {

/// The settled values of one local terminal.
struct LocalTerminalPlan {
  /// The program the session runs: the profile's shell, else the default shell.
  std::string shell;
  /// Where it starts; none for the daemon's default (the home directory).
  std::optional<std::string> workingDirectory;
  /// The profile's name, else "local: <shell name>".
  QString label;
  /// The profile's name, else "local:<shell name>"; the picker offers the group's sessions.
  std::string group;
  /// The tab's second line: the shell, or "<shell> (<working directory>)".
  QString hostTarget;
};

/// SHELL when set, else "/bin/bash".
std::string localDefaultShell();

/// The last "/"-separated part of a shell's path.
std::string shellName(const std::string& shellPath);

/// The plan for `profile` (its texts trimmed; blanks count as absent).
LocalTerminalPlan planLocalTerminal(const std::optional<LocalTerminalProfile>& profile,
                                    const std::string& defaultShell);

/// "<label> [<session name>]".
QString localTabTitle(const QString& label, const std::string& sessionName);

}  // namespace ternova
