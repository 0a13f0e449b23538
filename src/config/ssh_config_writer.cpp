// Writing an SSHConfigFile back as text and editing its Host sections.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/atomic_file.h"
#include "config/ssh_config.h"
#include "config/ssh_config_text.h"

namespace trel {

namespace {

constexpr std::string_view kIndent = "    ";

/// Written forms of the keywords whose capitalisation is not just a capital first letter.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kWrittenKeywords{{
    {"hostname", "HostName"},
    {"identityfile", "IdentityFile"},
    {"identitiesonly", "IdentitiesOnly"},
    {"stricthostkeychecking", "StrictHostKeyChecking"},
    {"userknownhostsfile", "UserKnownHostsFile"},
    {"serveraliveinterval", "ServerAliveInterval"},
    {"serveralivecountmax", "ServerAliveCountMax"},
    {"connecttimeout", "ConnectTimeout"},
    {"proxycommand", "ProxyCommand"},
    {"proxyjump", "ProxyJump"},
    {"forwardagent", "ForwardAgent"},
    {"requesttty", "RequestTTY"},
    {"sendenv", "SendEnv"},
    {"setenv", "SetEnv"},
    {"kexalgorithms", "KexAlgorithms"},
    {"hostkeyalgorithms", "HostKeyAlgorithms"},
}};

// The table is searched with a lower-cased copy, but the fallback keeps the stored spelling and
// raises only its first letter: "hostname" gives "HostName", "port" gives "Port".
std::string writtenKeyword(std::string_view stored) {
  std::string lowered = configtext::lowerAscii(stored);
  for (const auto& [key, written] : kWrittenKeywords) {
    if (key == lowered) return std::string(written);
  }
  std::string out(stored);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

/// A line break inside a value would end the line early and let the rest be read as
/// a line of its own; it is written as a blank instead. (A carriage return inside
/// double quotes reads back as it is.)
std::string withoutLineBreaks(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

/// A word as written: line breaks flattened, quoted when it would not read back as one word.
std::string written(std::string_view word) {
  // Flattening comes first so that the blank it leaves is seen by the quoting test: a value a\nb
  // becomes "a b" in quotes, still one word.
  return configtext::quoteWord(withoutLineBreaks(word));
}

// Quotes each word on its own, so the patterns {my host, b} become "my host" b and keep their
// boundaries.
std::string joinWritten(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += written(words[i]);
  }
  return out;
}

bool hasContent(const SSHConfigSection& section) {
  return !section.options.empty() || !section.identityFiles.empty() || !section.sendEnv.empty() ||
         !section.setEnv.empty();
}

// Strips one surrounding pair of quotes, so an alias can be given as it stands in the file. The
// length test keeps a lone quote from counting as both ends.
std::string unquoteAlias(std::string_view alias) {
  if (alias.size() > 1 && alias.front() == '"' && alias.back() == '"')
    alias = alias.substr(1, alias.size() - 2);
  return std::string(alias);
}

// Joins without quotes, so that {my, host} compares equal to the alias my host.
std::string joinPatterns(const std::vector<std::string>& patterns) {
  return configtext::join(patterns);
}

}  // namespace

std::string SSHConfigFile::serialize() const {
  std::string out;
  bool firstSection = true;
  for (const SSHConfigSection& section : sections) {
    std::string_view indent = kIndent;
    if (const HostPatternCondition* host = section.hostCondition()) {
      out += "Host " + joinWritten(host->patterns) + "\n";
    } else if (section.condition) {
      // The criteria text already carries the quotes its words need; quoting it again would turn
      // the whole condition into one word.
      out += "Match " + withoutLineBreaks(std::get<MatchCondition>(*section.condition).criteria) + "\n";
    } else if (firstSection) {
      // Only a section at the very start can go without a header, since no Host or Match block
      // stands above it to absorb its lines.
      indent = {};
    } else if (hasContent(section)) {
      // A section without a condition further down (the global part of an included
      // file) applies to every host; without a header its lines would join the
      // section above, so it is written as a block that matches everything.
      out += "Match all\n";
    } else {
      continue;
    }
    firstSection = false;
    for (const auto& [keyword, value] : section.options) {
      out += std::string(indent) + written(writtenKeyword(keyword)) + " " + written(value) + "\n";
    }
    for (const std::string& identity : section.identityFiles) {
      out += std::string(indent) + "IdentityFile " + written(identity) + "\n";
    }
    if (!section.sendEnv.empty()) {
      out += std::string(indent) + "SendEnv " + joinWritten(section.sendEnv) + "\n";
    }
    for (const auto& [name, value] : section.setEnv) {
      // Always quoted: bare, the "=" would split the entry into two words.
      out += std::string(indent) + "SetEnv \"" + withoutLineBreaks(name) + "=" + withoutLineBreaks(value) +
             "\"\n";
    }
    out += "\n";
  }
  // Removes the blank line after the last section and the one an empty leading global section
  // leaves: "\nHost a\n\n" becomes "Host a\n". With no sections the result is a single line break.
  // The view points into `out`, which must stay unchanged until the copy is made.
  std::string_view trimmed = out;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\n' || trimmed.front() == '\r' ||
                              trimmed.front() == '\t')) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\n' || trimmed.back() == '\r' ||
                              trimmed.back() == '\t')) {
    trimmed.remove_suffix(1);
  }
  return std::string(trimmed) + "\n";
}

void SSHConfigFile::saveSync(const std::filesystem::path& file) const {
  // The whole text is built before the file is touched. The mode passed below grants read and
  // write to the owner alone.
  std::string text = serialize();
  writeFileAtomically(file, asBytes(text), S_IRUSR | S_IWUSR, AtomicFileMode::kKeepExisting);
}

// Compares text exactly and never expands wildcards, so web1 does not find "Host web*". The
// pointer refers into `sections` and is invalidated when that vector reallocates or the section is
// erased.
const SSHConfigSection* SSHConfigFile::hostSection(std::string_view aliasText) const {
  const std::string alias = unquoteAlias(aliasText);
  for (const SSHConfigSection& section : sections) {
    const HostPatternCondition* host = section.hostCondition();
    if (host == nullptr) continue;
    if (joinPatterns(host->patterns) == alias ||
        std::find(host->patterns.begin(), host->patterns.end(), alias) != host->patterns.end()) {
      return &section;
    }
  }
  return nullptr;
}

// If the alias shares a section with others, as in "Host a b", the settings are written to that
// section and so apply to the others as well.
void SSHConfigFile::upsertHostSection(std::string_view aliasText, const HostSectionSettings& settings) {
  const std::string alias = unquoteAlias(aliasText);
  // Casting const away is well defined here because this member function is not const, so the
  // sections may be modified.
  SSHConfigSection* target = const_cast<SSHConfigSection*>(std::as_const(*this).hostSection(alias));
  if (target != nullptr) {
    // A section whose patterns read as the alias only when joined becomes that alias alone.
    HostPatternCondition* host = target->hostCondition();
    if (host->patterns.size() != 1 && joinPatterns(host->patterns) == alias) host->patterns = {alias};
  }
  if (target == nullptr) {
    SSHConfigSection created;
    created.condition.emplace(std::in_place_type<HostPatternCondition>, std::vector<std::string>{alias});
    // In ssh_config the first value obtained for a keyword wins, so a new section has to precede
    // the catch-all or its values would be hidden. With sections global, Host a, Host *, it goes
    // in at index 2; without a literal "*" pattern it is appended.
    auto catchAll = std::find_if(sections.begin(), sections.end(), [](const SSHConfigSection& s) {
      const HostPatternCondition* host = s.hostCondition();
      return host != nullptr &&
             std::find(host->patterns.begin(), host->patterns.end(), "*") != host->patterns.end();
    });
    // Inserting can move every section, so the target is taken from the returned iterator.
    target = &*sections.insert(catchAll, std::move(created));
  }

  OrderedTextMap& options = target->options;
  // Absent or out-of-range values delete the stored option, so a caller must pass again each value
  // it wants to keep; identity files and the host key policy are the exceptions. Keys are in lower
  // case, the form in which the section stores its options.
  auto setOrRemove = [&](std::string_view key, bool keep, std::string value) {
    if (keep) {
      options.set(key, std::move(value));
    } else {
      options.remove(key);
    }
  };
  // Arguments are evaluated even when the option is to be removed, hence value_or here and the
  // conditional for the port below, which avoid reading an empty optional.
  setOrRemove("hostname", settings.hostName && !settings.hostName->empty(), settings.hostName.value_or(""));
  setOrRemove("port", settings.port && *settings.port >= 1,
              settings.port ? std::to_string(*settings.port) : "");
  setOrRemove("user", settings.user && !settings.user->empty(), settings.user.value_or(""));
  // An empty list clears the identities, while no list leaves them as they are.
  if (settings.identityFiles) target->identityFiles = *settings.identityFiles;
  setOrRemove("serveraliveinterval", settings.serverAliveInterval >= 1,
              std::to_string(settings.serverAliveInterval));
  setOrRemove("serveralivecountmax", settings.serverAliveCountMax >= 1,
              std::to_string(settings.serverAliveCountMax));
  if (settings.strictHostKeyChecking) {
    options.set("stricthostkeychecking",
                std::string(strictHostKeyCheckingPolicyWord(*settings.strictHostKeyChecking)));
  }
}

// Removes at most one match per call. Sections belonging wholly to the alias are tried first: with
// "Host a b" followed by "Host a", removing a erases the second section and leaves the first
// intact.
bool SSHConfigFile::removeHostSection(std::string_view aliasText) {
  const std::string alias = unquoteAlias(aliasText);
  for (auto it = sections.begin(); it != sections.end(); ++it) {
    const HostPatternCondition* host = it->hostCondition();
    if (host == nullptr) continue;
    if ((host->patterns.size() == 1 && host->patterns[0] == alias) || joinPatterns(host->patterns) == alias) {
      sections.erase(it);
      // Returning at once matters, because the erase has invalidated the iterator.
      return true;
    }
  }
  // No section is the alias's own, so it is taken out of the first list naming it: "Host a b"
  // becomes "Host b" with its options kept. A negated !a is different text and stays.
  for (auto it = sections.begin(); it != sections.end(); ++it) {
    HostPatternCondition* host = it->hostCondition();
    if (host == nullptr) continue;
    auto pattern = std::find(host->patterns.begin(), host->patterns.end(), alias);
    if (pattern == host->patterns.end()) continue;
    host->patterns.erase(pattern);
    if (host->patterns.empty()) sections.erase(it);
    return true;
  }
  return false;
}

}  // namespace trel
