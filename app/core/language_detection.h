// Which highlight language a file gets, from its path and its first line, and
// the constant tables behind that decision: file names, extensions (also the
// names written after a markdown code fence) and the languages that have a
// display name or comment tokens of their own. Pure logic: whether a language
// id is supported (has a grammar) is asked of the caller.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ternova {

/// A language as the editor shows it: its id, the name in the language picker
/// and its comment tokens.
struct CodeLanguageInfo {
  std::string id;
  std::string displayName;
  std::optional<std::string> lineComment;
  std::optional<std::string> blockCommentStart;
  std::optional<std::string> blockCommentEnd;

  /// Whether the editor can toggle comments: a line comment, or both block
  /// delimiters.
  bool hasCommentTokens() const {
    return lineComment.has_value() || (blockCommentStart.has_value() && blockCommentEnd.has_value());
  }

  bool operator==(const CodeLanguageInfo&) const = default;
};

/// Whether a language id has a grammar ("plaintext" always counts).
using LanguageSupportCheck = std::function<bool(std::string_view id)>;

/// Lookup tables keyed by lower-case text.
using LanguageTable = std::map<std::string, std::string, std::less<>>;

/// Lower-case file name (last path segment) → language id.
const LanguageTable& languageFileNameMap();
/// Lower-case extension or code-fence alias → language id.
const LanguageTable& languageExtensionMap();
/// Language id → its info, for the languages with a display name or comment
/// tokens of their own.
const std::map<std::string, CodeLanguageInfo, std::less<>>& languageInfoMap();

/// The language id of a file: by its base name, its extension, a shebang or
/// the first line of `text`; "plaintext" when nothing matches.
std::string detectLanguageId(std::string_view path, std::string_view text,
                             const LanguageSupportCheck& isSupported);

/// The language id a code-fence name stands for: trimmed and lower-cased, a
/// supported id as it is, else the extension table's id, else "plaintext".
std::string resolveLanguageAlias(std::string_view name, const LanguageSupportCheck& isSupported);

/// The language picker's list: "plaintext" first, then every id of
/// `registryIds` not yet listed with `infoOf` of it, the rest sorted by display
/// name compared in lower case.
std::vector<CodeLanguageInfo> buildLanguageList(
    const std::vector<std::string>& registryIds,
    const std::function<CodeLanguageInfo(std::string_view id)>& infoOf);

/// A display name made from an id: parts between "-" joined by blanks, parts
/// shorter than three characters upper-cased, others capitalised ("1c" → "1C",
/// "python-repl" → "Python Repl").
std::string formatLanguageDisplayName(std::string_view id);

}  // namespace ternova
