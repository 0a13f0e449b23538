// Agent mode of the daemon: one request from a remote client, answered over the
// process's standard streams. "list", "status", "kill" and "version" print the
// session marker line and one JSON line; "attach" prints the marker and then
// pipes standard input and output to the session's socket unchanged, starting the
// session's daemon first when needed. The agent works on HOME/.trel/mux through a
// MuxManager of its own and neither authenticates nor decodes session frames.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trel {

/// The line in front of every reply and of the attach byte stream.
inline constexpr std::string_view kAgentMarker = "@@TREL-MUX1@@";
/// The "configVersion" of the version reply.
inline constexpr int kAgentConfigVersion = 2;
/// Exit status when HOME is unset or empty.
inline constexpr int kAgentExitNoHome = 2;
/// How long the end of an attach bridge waits for standard output to take what is
/// queued for it.
inline constexpr std::chrono::seconds kBridgeCloseTimeout{2};

/// An agent command line after the command, scanned left to right: "--name" options
/// take the next argument as their value (a later one replaces it; one without a
/// value is ignored), except the flags "create-only", "existing-only" and "force";
/// every other argument is positional. A "--" of its own ends the options: every
/// argument after it is positional, so a session name may begin with dashes.
struct AgentArguments {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positional;

  static AgentArguments scan(std::span<const std::string> args);

  /// The option's value, or nothing.
  const std::string* value(const std::string& name) const;
  bool hasFlag(const std::string& name) const { return flags.contains(name); }
};

/// Whether `command` is one of the agent commands.
bool isAgentCommand(std::string_view command);

/// Runs the agent command `command` with the arguments after it; gives the exit
/// status: 0 a reply was printed or the bridge ran; 1 attach failed before its marker;
/// 2 HOME unset; 64 an invalid --initiator-key or a missing session name.
int agentMain(std::string_view command, std::span<const std::string> args);

}  // namespace trel
