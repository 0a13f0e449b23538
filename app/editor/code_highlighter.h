// Highlights a QTextDocument with a KSyntaxHighlighting grammar, drawing each
// piece in the style the editor preset gives its highlight class.
#pragma once

#include <KSyntaxHighlighting/SyntaxHighlighter>
#include <KSyntaxHighlighting/Theme>
#include <QTextCharFormat>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "editor/code_editor_theme.h"

namespace ternova {

/// The highlight class of a text style ("keyword", "title.function", ...);
/// empty for plain text.
std::string_view highlightClassOfStyle(KSyntaxHighlighting::Theme::TextStyle style);

/// The highlight class of a grammar format, from its default text style
/// ("keyword", "title.function", "string", ...); empty for plain text.
std::string_view highlightClassOf(const KSyntaxHighlighting::Format& format);

/// A character format drawing `style` (unset fields stay unset).
QTextCharFormat textFormatOf(const CodeHighlightStyle& style);

/// The code editor's highlighter. Text beyond the size limit, and lines
/// beyond the line limit, stay unhighlighted.
class CodeHighlighter : public KSyntaxHighlighting::SyntaxHighlighter {
  Q_OBJECT

 public:
  explicit CodeHighlighter(QTextDocument* document);

  /// Highlights with the grammar of a language id and the styles of a preset
  /// (looked up by id); "plaintext" and unknown ids highlight nothing.
  void setLanguageAndTheme(std::string_view languageId, std::string_view themeId);
  /// Highlights with the grammar of a language id; keeps the preset.
  void setLanguage(std::string_view languageId);
  /// Colours with the preset of an id; keeps the grammar.
  void setThemePreset(std::string_view themeId);

  const std::string& languageId() const { return languageId_; }
  const CodeEditorThemePreset& preset() const { return *preset_; }

  int maxTextSize() const { return maxTextSize_; }
  int maxLineLength() const { return maxLineLength_; }

 protected:
  void highlightBlock(const QString& text) override;
  void applyFormat(int offset, int length, const KSyntaxHighlighting::Format& format) override;

 private:
  std::string languageId_ = "plaintext";
  const CodeEditorThemePreset* preset_;
  int maxTextSize_;
  int maxLineLength_;
  bool overLimit_ = false;
  bool highlightedAny_ = false;
  // The character format of each text style in the preset; none for plain.
  std::array<std::optional<QTextCharFormat>, KSyntaxHighlighting::Theme::Others + 1> formats_;

  void updateFormats();
};

}  // namespace ternova
