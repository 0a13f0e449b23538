/*
 * Reads ssh_config text into an ordered list of sections and resolves a host alias against it.
 * `ConfigParser` appends a section for each file start and each Host or Match line, following
 * Include lines recursively; `addOption` sorts the options into the section. `resolve` then walks
 * the sections in order, keeps the first value of each option, and expands the tokens at the end,
 * when user, host and port are settled. Order therefore carries meaning throughout: moving a
 * section or option can change the result. The pattern matching also serves the known-hosts code.
 */
#include "config/ssh_config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/atomic_file.h"
#include "config/ssh_config_text.h"

namespace trel {

namespace {

/// Nested Include levels below the main file that are still read.
constexpr int kMaxIncludeDepth = 16;

// Changes only A to Z, whatever the locale, so matching does not depend on the user's language
// settings.
char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// An unset variable and an empty one give the same result, so callers test only for empty.
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

/// The password database entry of the current user, as (home, name); empty when unknown.
std::pair<std::string, std::string> passwordEntry() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit; the fixed size takes over then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // A user without an entry is reported as success with a null result, so both have to be tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return {};
  }
  // The name pointers lead into `buffer`, which ends with this function; building the strings here
  // copies them in time.
  return {result->pw_dir != nullptr ? result->pw_dir : "", result->pw_name != nullptr ? result->pw_name : ""};
}

std::string localMachineName() {
  // The zero fill together with the size minus one guarantees a terminating zero, even if a long
  // name is cut off.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

/// Parses a whole decimal integer; nothing when the text is not one or out of range.
std::optional<int> parseInteger(std::string_view text) {
  int value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars accepts a minus sign but no plus sign, so a leading '+' is skipped by hand.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // `ptr != end` rejects trailing text as in "22x"; `begin == end` rejects an empty text and a
  // lone "+".
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
}

/// Values of the expandable tokens.
struct TokenValues {
  // The text members are views, so the strings behind them must live until `expandTokens` returns.
  std::string_view host;
  int port = 22;
  std::string_view remoteUser;
  std::string_view localUser;
  std::string_view configDirectory;
};

/// Home expansion of a leading "~/" or a lone "~".
std::string expandHome(std::string_view value) {
  if (value == "~") return configHomeDirectory();
  if (value.starts_with("~/")) {
    std::string home = configHomeDirectory();
    // Avoids a double slash when the home directory is "/" or is written with a slash at its end.
    // Forms such as "~name/x" are not expanded and pass through as they are.
    if (!home.empty() && home.back() != '/') home += '/';
    return home + std::string(value.substr(2));
  }
  return std::string(value);
}

/// Home expansion, then the percent tokens; "%%" gives "%" and is never re-read.
std::string expandTokens(std::string_view value, const TokenValues& tokens) {
  std::string text = expandHome(value);
  std::string out;
  out.reserve(text.size());
  std::string machine;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' that is the last character has no token letter after it and is copied.
    if (text[i] != '%' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    char token = text[i + 1];
    switch (token) {
      case '%':
        out += '%';
        break;
      case 'h':
        out += tokens.host;
        break;
      case 'p':
        out += std::to_string(tokens.port);
        break;
      case 'r':
        out += tokens.remoteUser;
        break;
      case 'u':
        out += tokens.localUser;
        break;
      case 'd':
        out += tokens.configDirectory;
        break;
      case 'l':
        // The machine name is asked for only when "%l" occurs, and is then reused for further
        // occurrences in the same text.
        if (machine.empty()) machine = localMachineName();
        out += machine;
        break;
      default:
        out += '%';
        // This continues the for loop, not the switch, and so bypasses the increment below: "%x"
        // comes out as "%x".
        continue;  // the next character is copied as it is
    }
    // Skips the token letter. For "%%h" this steps over the second '%', so the 'h' is read as
    // plain text and the result is "%h".
    ++i;
  }
  return out;
}

std::filesystem::path identityOf(const std::filesystem::path& file) {
  std::error_code ec;
  // Resolves links and ".." so that one file reached by two paths compares equal on the include
  // stack. If that fails, the path is only tidied as text.
  auto canonical = std::filesystem::weakly_canonical(file, ec);
  return ec ? file.lexically_normal() : canonical;
}

/// Parser state shared by a file and the files it includes.
class ConfigParser {
 public:
  // Only the reference is kept, so the vector must outlive the parser. Nested files append to the
  // same vector.
  explicit ConfigParser(std::vector<SSHConfigSection>& sections) : sections_(sections) {}

  /// Parses `text` and appends its sections. `depth` counts Include levels; `stack`
  /// holds the files being read, so that a file never includes itself again.
  void parse(std::string_view text, const std::filesystem::path& baseDirectory, int depth,
             std::vector<std::filesystem::path>& stack) {
    // Each file starts with a section without a condition, which takes the options that stand
    // before its first Host or Match line.
    sections_.emplace_back();
    // An index rather than a reference, because appending sections, here or in an included file,
    // may move the vector's elements.
    std::size_t current = sections_.size() - 1;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = configtext::trim(text.substr(start, end - start));
      start = end + 1;
      if (line.empty() || line.front() == '#') continue;
      std::vector<std::string> words = configtext::tokenize(line);
      if (words.empty()) continue;
      std::string keyword = configtext::lowerAscii(words.front());
      std::vector<std::string> rest(words.begin() + 1, words.end());
      if (keyword == "host") {
        sections_.emplace_back();
        sections_.back().condition.emplace(std::in_place_type<HostPatternCondition>, std::move(rest));
        current = sections_.size() - 1;
      } else if (keyword == "match") {
        sections_.emplace_back();
        // The words are joined back into one text with quoting, since `MatchCondition` splits its
        // criteria itself when it is evaluated.
        sections_.back().condition.emplace(std::in_place_type<MatchCondition>, configtext::joinQuoted(rest));
        current = sections_.size() - 1;
      } else if (keyword == "include") {
        // `current` is not changed here, so options after the Include line still go to the section
        // in which that line stands.
        if (!rest.empty()) include(rest.front(), baseDirectory, depth, stack);
      } else if (!rest.empty()) {
        std::string value = configtext::join(rest);
        // The value is the remaining words joined together; a keyword without a value is ignored.
        sections_[current].addOption(words.front(), std::move(value));
      }
      // The last line had no line break. When the text does end in one, a further round sees an
      // empty line and ends the loop through `start`.
      if (end == text.size()) break;
    }
  }

 private:
  void include(std::string_view argument, const std::filesystem::path& baseDirectory, int depth,
               std::vector<std::filesystem::path>& stack) {
    // The main file has depth 0, so its includes are parsed at depth 1, and a file at depth 16 can
    // include nothing more.
    if (depth >= kMaxIncludeDepth) return;
    try {
      std::filesystem::path target(expandHome(argument));
      std::filesystem::path directory = target.is_absolute() ? target.parent_path() : baseDirectory;
      std::string pattern = target.filename().string();
      std::error_code ec;
      // With the error code, a missing directory gives false instead of throwing, and the Include
      // adds nothing.
      if (!std::filesystem::is_directory(directory, ec)) return;
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (!entry.is_regular_file()) continue;
        if (HostPatternCondition::matchGlob(pattern, entry.path().filename().string())) {
          files.push_back(entry.path());
        }
      }
      // Directory iteration has no defined order. Sorting by name makes it predictable which file
      // comes first, and the first value of an option wins in `resolve`.
      std::sort(files.begin(), files.end(),
                [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
      for (const auto& file : files) {
        std::filesystem::path identity = identityOf(file);
        // The stack holds only files that are still being read. A file that would include itself,
        // directly or through others, is skipped, while two separate Include lines may both read
        // the same file.
        if (std::find(stack.begin(), stack.end(), identity) != stack.end()) continue;
        // Reading happens before the push, so a failed read leaves the stack as it was.
        std::string text = readWholeFile(file);
        stack.push_back(identity);
        try {
          // Relative includes inside the nested file are looked up from that file's own directory.
          parse(text, file.parent_path(), depth + 1, stack);
        } catch (...) {
          // The stack belongs to the callers as well, so the entry must go on the failure path
          // too, before the outer handler ends this Include.
          stack.pop_back();
          throw;
        }
        stack.pop_back();
      }
    } catch (const std::exception&) {
      // An unreadable directory or file ends this Include; what it added stays.
    }
  }

  std::vector<SSHConfigSection>& sections_;
};

/// Splits Match criteria into words at blanks and tabs outside double quotes.
std::vector<std::string> splitCriteria(std::string_view criteria) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (char c : criteria) {
    if (c == '"') {
      // Quotes only switch the mode and are not copied: `host "a b"` gives the words `host` and `a
      // b`.
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

}  // namespace

// HOME comes before the password database, so a caller can redirect the lookup through the
// environment. The chain ends in "/", which means the result is not empty.
std::string configHomeDirectory() {
  std::string home = environmentValue("HOME");
  if (!home.empty()) return home;
  home = passwordEntry().first;
  if (!home.empty()) return home;
  home = environmentValue("USERPROFILE");
  if (!home.empty()) return home;
  return "/";
}

// Works like `configHomeDirectory`: USER, then the password database, then USERNAME, and "root" as
// the last resort.
std::string configLocalUser() {
  std::string user = environmentValue("USER");
  if (!user.empty()) return user;
  user = passwordEntry().second;
  if (!user.empty()) return user;
  user = environmentValue("USERNAME");
  if (!user.empty()) return user;
  return "root";
}

StrictHostKeyCheckingPolicy strictHostKeyCheckingPolicyFromString(std::string_view word) {
  std::string lowered = configtext::lowerAscii(configtext::trim(word));
  if (lowered == "yes") return StrictHostKeyCheckingPolicy::yes;
  if (lowered == "no") return StrictHostKeyCheckingPolicy::no;
  if (lowered == "accept-new") return StrictHostKeyCheckingPolicy::acceptNew;
  if (lowered == "off") return StrictHostKeyCheckingPolicy::off;
  // An unknown or empty word falls back to asking the user rather than to a setting that accepts
  // keys.
  return StrictHostKeyCheckingPolicy::ask;
}

std::string_view strictHostKeyCheckingPolicyWord(StrictHostKeyCheckingPolicy policy) {
  switch (policy) {
    case StrictHostKeyCheckingPolicy::yes:
      return "yes";
    case StrictHostKeyCheckingPolicy::no:
      return "no";
    case StrictHostKeyCheckingPolicy::ask:
      return "ask";
    case StrictHostKeyCheckingPolicy::acceptNew:
      return "accept-new";
    case StrictHostKeyCheckingPolicy::off:
      return "off";
  }
  // Reached only for a value outside the enumerators; the function then still returns a word.
  return "ask";
}

bool HostPatternCondition::matchGlob(std::string_view pattern, std::string_view text) {
  if (pattern == "*") return true;
  // Iterative wildcard match with one backtracking point: linear in practice,
  // quadratic at worst, never exponential.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t starP = std::string_view::npos;
  std::size_t starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing; its place and the text position are remembered for a
      // retry.
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || asciiLower(pattern[p]) == asciiLower(text[t]))) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      // On a mismatch the latest star takes in one more character and matching resumes after it.
      // With "a*c" and "abcc" the star grows from "" to "b" and then to "bc", after which the
      // final 'c' matches. Earlier stars need no retry, so one remembered place is enough.
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here; after trailing stars are skipped, any pattern character left over
  // has nothing to match.
  return p == pattern.size();
}

bool HostPatternCondition::matchPatternList(std::span<const std::string> patterns, std::string_view host,
                                            std::string_view requestedHost) {
  // Negations are checked in a pass of their own, so their place in the list does not matter:
  // "*.org !db.org" rejects "db.org" although the wildcard stands first.
  for (const std::string& pattern : patterns) {
    if (pattern.starts_with('!')) {
      std::string_view rest = std::string_view(pattern).substr(1);
      if (matchGlob(rest, host) || matchGlob(rest, requestedHost)) return false;
    }
  }
  bool anyPlain = false;
  for (const std::string& pattern : patterns) {
    if (pattern.starts_with('!')) continue;
    anyPlain = true;
    if (matchGlob(pattern, host) || matchGlob(pattern, requestedHost)) return true;
  }
  // With negations only, a host that none of them excluded matches. `KnownHostEntry::matches`
  // rules this case out before it calls.
  return !anyPlain;
}

// The unused parameters keep the signature equal to that of `MatchCondition::matches`, so that
// `SSHConfigSection::applies` can call either through std::visit.
bool HostPatternCondition::matches(std::string_view host, std::string_view, std::string_view requestedHost,
                                   std::string_view) const {
  return matchPatternList(patterns, host, requestedHost);
}

bool MatchCondition::matches(std::string_view host, std::string_view localUser,
                             std::string_view requestedHost, std::string_view user) const {
  std::vector<std::string> words = splitCriteria(criteria);
  if (words.empty()) return false;
  if (words.size() == 1 && equalsIgnoreCase(words[0], "all")) return true;
  std::size_t i = 0;
  while (i < words.size()) {
    // "all" takes no argument, so it moves on by one word where other criteria take two.
    if (equalsIgnoreCase(words[i], "all")) {
      ++i;
      continue;
    }
    std::string keyword = configtext::lowerAscii(words[i]);
    // A criterion without its argument makes the whole condition fail.
    if (i + 1 >= words.size()) return false;
    // Negation is written on the criterion ("!exec x") or on its argument ("host !x").
    bool negated = keyword.starts_with('!');
    if (negated) keyword.erase(0, 1);
    std::string_view argument = words[i + 1];
    if (argument.starts_with('!')) {
      // Toggled rather than set, so that a negation on both the criterion and its argument cancels
      // out.
      negated = !negated;
      argument.remove_prefix(1);
    }
    bool satisfied = true;
    if (keyword == "host" || keyword == "originalhost") {
      satisfied = HostPatternCondition::matchGlob(argument, host) ||
                  HostPatternCondition::matchGlob(argument, requestedHost);
    } else if (keyword == "user") {
      satisfied = HostPatternCondition::matchGlob(argument, user);
    } else if (keyword == "localuser") {
      satisfied = HostPatternCondition::matchGlob(argument, localUser);
    }
    // The criterion fails when it holds but is negated, or does not hold and is not negated. For
    // "user !bob" and the user bob both flags are true, so the section does not apply. All
    // criteria must pass.
    if (satisfied == negated) return false;
    i += 2;
  }
  return true;
}

// Null both for a section without a condition and for a Match section.
const HostPatternCondition* SSHConfigSection::hostCondition() const {
  return condition ? std::get_if<HostPatternCondition>(&*condition) : nullptr;
}

HostPatternCondition* SSHConfigSection::hostCondition() {
  return condition ? std::get_if<HostPatternCondition>(&*condition) : nullptr;
}

bool SSHConfigSection::applies(std::string_view host, std::string_view localUser,
                               std::string_view requestedHost, std::string_view user) const {
  // Options that stand before the first Host or Match line of a file apply to each host.
  if (!condition) return true;
  return std::visit(
      [&](const ConfigSectionCondition& c) { return c.matches(host, localUser, requestedHost, user); },
      *condition);
}

void SSHConfigSection::addOption(std::string_view keyword, std::string value) {
  // Keys are stored in lower case, which is why `resolve` asks for names such as "hostname" and
  // "stricthostkeychecking".
  std::string key = configtext::lowerAscii(keyword);
  if (key == "identityfile") {
    // Identity files accumulate instead of following the first-value rule, so several can be tried
    // for one host.
    identityFiles.push_back(std::move(value));
  } else if (key == "sendenv") {
    std::string name;
    for (char c : value) {
      if (c == ' ' || c == ',') {
        if (!name.empty()) sendEnv.push_back(std::move(name));
        name.clear();
      } else {
        name += c;
      }
    }
    // The last name has no separator after it and is added here.
    if (!name.empty()) sendEnv.push_back(std::move(name));
  } else if (key == "setenv") {
    std::size_t eq = value.find('=');
    // An assignment without '=' is ignored. Otherwise only the first '=' splits, so "A=b=c" sets A
    // to "b=c".
    if (eq == std::string::npos) return;
    setEnv.set(configtext::trim(std::string_view(value).substr(0, eq)),
               std::string(configtext::trim(std::string_view(value).substr(eq + 1))));
  } else {
    // Within a section the first value of a keyword stays and later ones are dropped; `resolve`
    // applies the same rule across sections.
    options.setIfAbsent(key, std::move(value));
  }
}

SSHConfigFile SSHConfigFile::parse(std::string_view text, const std::filesystem::path& baseDirectory) {
  SSHConfigFile file;
  // Plain text has no path of its own, so the stack starts empty; `fromFileSync` starts it with
  // the file being read.
  std::vector<std::filesystem::path> stack;
  ConfigParser(file.sections).parse(text, baseDirectory, 0, stack);
  return file;
}

SSHConfigFile SSHConfigFile::fromFileSync(const std::filesystem::path& file) {
  SSHConfigFile result;
  if (!std::filesystem::exists(file)) return result;
  std::string text = readWholeFile(file);
  std::vector<std::filesystem::path> stack{identityOf(file)};
  std::filesystem::path base = file.parent_path();
  // A bare file name has an empty parent path; "." lets its relative includes be found in the
  // working directory.
  ConfigParser(result.sections).parse(text, base.empty() ? std::filesystem::path(".") : base, 0, stack);
  return result;
}

#if defined(ASIO_HAS_CO_AWAIT)
asio::awaitable<SSHConfigFile> SSHConfigFile::fromFile(std::filesystem::path file) {
  co_return fromFileSync(file);
}
#endif

// Works in two stages: the loop collects raw values while tracking host and user for the section
// conditions, and the code after it expands and converts them. Explicit overrides for user and
// port win over the file.
ResolvedHostConfig SSHConfigFile::resolve(std::string_view alias, std::string_view configDirectory,
                                          const ResolveOverrides& overrides) const {
  const std::string localUser = configLocalUser();
  const int tokenPort = overrides.port.value_or(22);
  OrderedTextMap merged;
  std::vector<std::string> identities;
  std::string currentHost(alias);
  std::optional<std::string> currentUser = overrides.user;

  for (const SSHConfigSection& section : sections) {
    if (!section.applies(currentHost, localUser, alias, currentUser.value_or(""))) continue;
    for (const auto& [keyword, value] : section.options) {
      // The first section to set a keyword wins, so specific sections have to stand before general
      // ones. A later duplicate must not reach the tracking below either.
      if (!merged.setIfAbsent(keyword, value)) continue;
      if (keyword == "hostname") {
        // Later sections are tested against the new name as well as the alias: with alias "web"
        // and HostName "%h.example.org", a following "Host *.example.org" applies. The temporary
        // user text lives until the end of this statement, so the view of it stays valid during
        // the call.
        currentHost = expandTokens(value, {.host = alias,
                                           .port = tokenPort,
                                           .remoteUser = currentUser.value_or(""),
                                           .localUser = localUser,
                                           .configDirectory = configDirectory});
      } else if (keyword == "user" && !currentUser) {
        currentUser = value;
      }
    }
    // Identity files from each applying section are added in section order.
    identities.insert(identities.end(), section.identityFiles.begin(), section.identityFiles.end());
  }

  ResolvedHostConfig result;
  result.alias = std::string(alias);
  result.user = overrides.user ? overrides.user : merged.get("user");
  std::string userText = result.user.value_or("");
  if (auto hostName = merged.get("hostname")) {
    // Expanded again from the raw value, because a User option that came after HostName was not
    // known in the loop and may change "%r". "%h" stands for the alias here, since the real name
    // is only being formed.
    result.hostName = expandTokens(*hostName, {.host = alias,
                                               .port = tokenPort,
                                               .remoteUser = userText,
                                               .localUser = localUser,
                                               .configDirectory = configDirectory});
  } else {
    result.hostName = std::string(alias);
  }
  if (overrides.port) {
    result.port = *overrides.port;
  } else {
    auto portText = merged.get("port");
    // A missing port and one that is not an integer both give 22.
    result.port = portText ? parseInteger(*portText).value_or(22) : 22;
  }
  for (const std::string& identity : identities) {
    // These are expanded last because their "%h" and "%p" mean the resolved host name and final
    // port: for "web.example.org", "~/.ssh/%h" ends in ".ssh/web.example.org".
    result.identityFiles.push_back(expandTokens(identity, {.host = result.hostName,
                                                           .port = result.port,
                                                           .remoteUser = userText,
                                                           .localUser = localUser,
                                                           .configDirectory = configDirectory}));
  }
  auto policy = merged.get("stricthostkeychecking");
  result.strictHostKeyChecking =
      policy ? strictHostKeyCheckingPolicyFromString(*policy) : StrictHostKeyCheckingPolicy::ask;
  // Treats an absent option and an unreadable number alike, so the defaults below cover both; the
  // connect timeout has no default and stays empty.
  auto number = [&](std::string_view key) -> std::optional<int> {
    auto text = merged.get(key);
    return text ? parseInteger(*text) : std::nullopt;
  };
  result.serverAliveInterval = number("serveraliveinterval").value_or(0);
  result.serverAliveCountMax = number("serveralivecountmax").value_or(3);
  result.connectTimeout = number("connecttimeout");
  return result;
}

std::vector<std::string> SSHConfigFile::listHostAliases() const {
  std::vector<std::string> aliases;
  for (const SSHConfigSection& section : sections) {
    const HostPatternCondition* host = section.hostCondition();
    // Sections without a condition and Match sections name no aliases.
    if (host == nullptr) continue;
    for (const std::string& pattern : host->patterns) {
      if (pattern.find_first_of("*?") != std::string::npos || pattern.starts_with('!')) continue;
      // The linear search keeps the aliases in file order, each once; the comparison is exact, so
      // spellings that differ in case are listed separately.
      if (std::find(aliases.begin(), aliases.end(), pattern) == aliases.end()) aliases.push_back(pattern);
    }
  }
  return aliases;
}

}  // namespace trel
