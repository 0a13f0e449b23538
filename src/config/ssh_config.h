// The client configuration file in OpenSSH ssh_config syntax: the parsed model,
// resolution of a host alias, and the writer that edits Host sections and saves
// the file (defined in ssh_config_writer.cpp).
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/ordered_text_map.h"

namespace trel {

/// How host keys of servers not yet known are treated. The order matters: it is
/// the order the policy words are listed in.
enum class StrictHostKeyCheckingPolicy { yes, no, ask, acceptNew, off };

/// The policy of a configuration word ("yes", "no", "ask", "accept-new", "off";
/// trimmed, any case); any other word gives `ask`.
StrictHostKeyCheckingPolicy strictHostKeyCheckingPolicyFromString(std::string_view word);

/// The configuration word of a policy ("accept-new" for `acceptNew`).
std::string_view strictHostKeyCheckingPolicyWord(StrictHostKeyCheckingPolicy policy);

/// The condition that decides whether a Host or Match section applies.
class ConfigSectionCondition {
 public:
  virtual ~ConfigSectionCondition() = default;

  /// True when the section applies. `host` is the host name resolved so far,
  /// `localUser` the local account, `requestedHost` the alias asked for and `user`
  /// the remote user resolved so far (empty when none).
  virtual bool matches(std::string_view host, std::string_view localUser, std::string_view requestedHost,
                       std::string_view user) const = 0;
};

/// The condition of a "Host" line: its list of patterns.
class HostPatternCondition : public ConfigSectionCondition {
 public:
  HostPatternCondition() = default;
  /// A condition over the given patterns.
  explicit HostPatternCondition(std::vector<std::string> patterns) : patterns(std::move(patterns)) {}

  /// Negated patterns ("!" prefix) exclude first; then any plain pattern that matches
  /// `host` or `requestedHost` includes; a list without plain patterns includes
  /// every host that no negation excluded.
  bool matches(std::string_view host, std::string_view localUser, std::string_view requestedHost,
               std::string_view user) const override;

  /// The pattern-list rule of `matches` over any list of patterns (also used for the
  /// host fields of known_hosts lines).
  static bool matchPatternList(std::span<const std::string> patterns, std::string_view host,
                               std::string_view requestedHost);

  /// Glob test: "*" alone matches everything; otherwise the whole text must match,
  /// ASCII case-insensitively, with "*" for any run and "?" for exactly one character.
  static bool matchGlob(std::string_view pattern, std::string_view text);

  /// The words after "Host", in order.
  std::vector<std::string> patterns;
};

/// The condition of a "Match" line.
class MatchCondition : public ConfigSectionCondition {
 public:
  MatchCondition() = default;
  /// A condition over the given criteria text.
  explicit MatchCondition(std::string criteria) : criteria(std::move(criteria)) {}

  /// Evaluates the criteria: "all", "host"/"originalhost", "user" and "localuser" are
  /// tested; every other criterion (such as "exec", which is never run) is satisfied.
  bool matches(std::string_view host, std::string_view localUser, std::string_view requestedHost,
               std::string_view user) const override;

  /// The words after "Match" joined by single blanks (a word holding a blank, a tab,
  /// "#" or "=" is kept in double quotes, so that it stays one word).
  std::string criteria;
};

/// One section of the file: the global section (no condition) or a Host or Match block.
struct SSHConfigSection {
  /// The section's condition; none for the global section.
  std::optional<std::variant<HostPatternCondition, MatchCondition>> condition;
  /// Options by lower-cased keyword; the first value of a keyword wins.
  OrderedTextMap options;
  /// Every IdentityFile value, in file order.
  std::vector<std::string> identityFiles;
  /// Variable names from SendEnv lines.
  std::vector<std::string> sendEnv;
  /// Variables from SetEnv lines; a later line for a name replaces its value.
  OrderedTextMap setEnv;

  /// The Host condition, or null for the global section and Match sections.
  const HostPatternCondition* hostCondition() const;
  /// The Host condition, or null for the global section and Match sections.
  HostPatternCondition* hostCondition();

  /// True when the section has no condition or its condition matches.
  bool applies(std::string_view host, std::string_view localUser, std::string_view requestedHost,
               std::string_view user) const;

  /// Adds one option line: IdentityFile, SendEnv and SetEnv go to their own lists,
  /// every other keyword to `options` unless already there.
  void addOption(std::string_view keyword, std::string value);
};

/// The settings that apply to one host alias.
struct ResolvedHostConfig {
  std::string alias;                       ///< The alias asked for.
  std::string hostName;                    ///< The host to connect to.
  std::optional<std::string> user;         ///< The remote user, if any.
  int port = 22;                           ///< The TCP port.
  std::vector<std::string> identityFiles;  ///< Identity files with tokens expanded.
  StrictHostKeyCheckingPolicy strictHostKeyChecking = StrictHostKeyCheckingPolicy::ask;  ///< Host key policy.
  int serverAliveInterval = 0;        ///< Keep-alive interval in seconds; 0 is off.
  int serverAliveCountMax = 3;        ///< Unanswered keep-alives before giving up.
  std::optional<int> connectTimeout;  ///< Connect time-out in seconds, if any.
};

/// Overrides given to `SSHConfigFile::resolve`.
struct ResolveOverrides {
  std::optional<int> port{};          ///< Takes precedence over the file's Port.
  std::optional<std::string> user{};  ///< Takes precedence over the file's User.
};

/// The settings `SSHConfigFile::upsertHostSection` writes into a Host section.
struct HostSectionSettings {
  std::optional<std::string> hostName{};                    ///< HostName; none or empty removes it.
  std::optional<std::vector<std::string>> identityFiles{};  ///< Replaces the identity list when given.
  std::optional<int> port{};                                ///< Port; none or below 1 removes it.
  int serverAliveCountMax = 0;                              ///< Below 1 removes it.
  int serverAliveInterval = 0;                              ///< Below 1 removes it.
  std::optional<StrictHostKeyCheckingPolicy> strictHostKeyChecking{};  ///< Left alone when none.
  std::optional<std::string> user{};                                   ///< User; none or empty removes it.
};

/// A parsed ssh_config file: the ordered list of its sections.
class SSHConfigFile {
 public:
  /// Parses a whole text. `baseDirectory` is where relative Include arguments are looked for.
  static SSHConfigFile parse(std::string_view text, const std::filesystem::path& baseDirectory);

  /// Reads and parses a file; a missing file gives no sections. Read errors propagate.
  static SSHConfigFile fromFileSync(const std::filesystem::path& file);

#if defined(ASIO_HAS_CO_AWAIT)
  /// Asynchronous form of `fromFileSync`.
  static asio::awaitable<SSHConfigFile> fromFile(std::filesystem::path file);
#endif

  /// The settings for `alias`. `configDirectory` is the value of "%d".
  ResolvedHostConfig resolve(std::string_view alias, std::string_view configDirectory,
                             const ResolveOverrides& overrides = {}) const;

  /// The literal aliases of all Host lines (no wildcard, no negation), first occurrence first.
  std::vector<std::string> listHostAliases() const;

  /// The file as ssh_config text, ending with exactly one line break.
  std::string serialize() const;

  /// Writes `serialize()` to `file` atomically (temporary file, then rename). Errors propagate.
  void saveSync(const std::filesystem::path& file) const;

  /// The Host section `upsertHostSection` would write for `alias`: the first whose patterns
  /// are the alias (also when joined by blanks) or include it; null when there is none.
  const SSHConfigSection* hostSection(std::string_view alias) const;

  /// Creates or updates the Host section of `alias` with `settings`.
  void upsertHostSection(std::string_view alias, const HostSectionSettings& settings);

  /// Removes the Host section of `alias`, or the alias from a shared section; true when
  /// something was removed.
  bool removeHostSection(std::string_view alias);

  /// The sections in file order (included files' sections in place of their Include).
  std::vector<SSHConfigSection> sections;
};

/// The home directory used for "~": HOME, the password database, USERPROFILE, else "/".
std::string configHomeDirectory();

/// The local account name used for "%u": USER, the password database, USERNAME, else "root".
std::string configLocalUser();

}  // namespace trel
