// The registry of highlight languages and editor themes: which language a
// file gets, each language's display name and comment tokens, the list the
// language picker shows, the eight colour themes, and the highlighting of code
// snippets. Grammars come from KSyntaxHighlighting; a checked-in table maps
// our language ids to its definitions. Use it on the UI thread only.
#pragma once

#include <KSyntaxHighlighting/Definition>
#include <QString>
#include <QTextCharFormat>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/language_detection.h"
#include "editor/code_editor_theme.h"

class QTextCursor;

namespace KSyntaxHighlighting {
class Repository;
}

namespace ternova {

/// Comment tokens the editor toggles comments with.
struct CodeCommentTokens {
  std::optional<std::string> lineComment;
  std::optional<std::string> blockCommentStart;
  std::optional<std::string> blockCommentEnd;
};

/// A language id and the name of the KSyntaxHighlighting definition it
/// stands for.
struct LanguageDefinitionRow {
  std::string_view id;
  std::string_view definitionName;
};

/// What the code editor highlights with: one grammar, its limits and the
/// preset whose styles colour it.
struct CodeHighlightTheme {
  std::string languageId;
  KSyntaxHighlighting::Definition definition;
  /// Beyond this many characters of text the editor shows it unhighlighted.
  int maxTextSize = 2'097'152;
  /// Lines longer than this stay unhighlighted.
  int maxLineLength = 20'000;
  const CodeEditorThemePreset* preset = nullptr;
};

/// Static registry; no instances.
class CodeLanguageRegistry {
 public:
  CodeLanguageRegistry() = delete;

  /// Most characters `highlightSnippet` highlights.
  static constexpr int kMaxSnippetLength = 65'536;

  /// The language id of a file from its path and its text (the first line
  /// suffices).
  static std::string detectLanguage(std::string_view path, std::string_view text);
  /// The info of a language id; the "Plain Text" info for an unknown id.
  static CodeLanguageInfo infoFor(std::string_view id);
  /// Every language, "Plain Text" first, the rest by display name.
  static const std::vector<CodeLanguageInfo>& allLanguages();
  /// "plaintext", or an id with a grammar.
  static bool isSupported(std::string_view id);
  /// The language id a code-fence name stands for.
  static std::string resolveAlias(std::string_view name);

  /// The eight presets in the theme picker's order.
  static const std::vector<CodeEditorThemePreset>& themes();
  /// The preset of an id; the first ("ternova-dark") when none has it.
  static const CodeEditorThemePreset& themeById(std::string_view id);

  /// The grammar registry, one for the process.
  static KSyntaxHighlighting::Repository& repository();
  /// The KSyntaxHighlighting definition name of a language id; empty for
  /// "plaintext" and ids without one.
  static QString definitionName(std::string_view id);
  /// The grammar of a language id; invalid for "plaintext" and unknown ids.
  static KSyntaxHighlighting::Definition definitionFor(std::string_view id);
  /// The checked-in table of language ids and definition names.
  static std::span<const LanguageDefinitionRow> definitionRows();
  /// The ids that have a grammar, in the table's order.
  static const std::vector<std::string>& supportedIds();

  /// What the editor highlights a language with in a theme; none for
  /// "plaintext" and ids without a grammar.
  static std::optional<CodeHighlightTheme> buildHighlightTheme(std::string_view languageId,
                                                               std::string_view themeId);
  /// Inserts `code` at `cursor` as runs in `base` merged with the preset's
  /// class styles; one plain run when the language has no grammar, the code
  /// is longer than kMaxSnippetLength or highlighting gives nothing.
  static void highlightSnippet(QTextCursor& cursor, const QTextCharFormat& base, const QString& code,
                               std::string_view languageName, const CodeEditorThemePreset& preset);
  /// The tokens the editor toggles comments with; none when the language has
  /// neither a line comment nor both block delimiters.
  static std::optional<CodeCommentTokens> commentFormatter(const CodeLanguageInfo& info);
};

}  // namespace ternova
