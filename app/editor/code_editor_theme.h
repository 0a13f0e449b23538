// The editor's colour themes: the colours of the code editor's chrome and a
// table of text styles by highlight class name ("keyword", "title.function").
#pragma once

#include <QColor>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ternova {

/// How one highlight class is drawn; an unset field leaves the text as it is.
struct CodeHighlightStyle {
  std::optional<QColor> color{};
  std::optional<QColor> background{};
  std::optional<bool> bold{};
  std::optional<bool> italic{};
  std::optional<bool> underline{};

  bool operator==(const CodeHighlightStyle&) const = default;
};

/// Highlight class name → style. "root" is the style of unclassified text.
using CodeHighlightStyles = std::map<std::string, CodeHighlightStyle, std::less<>>;

/// One of the editor's colour themes. An immutable value.
struct CodeEditorThemePreset {
  std::string id;
  std::string name;
  bool isLight = false;
  QColor background;
  QColor gutterBackground;
  QColor divider;
  QColor foreground;
  QColor lineNumber;
  QColor activeLineNumber;
  QColor cursor;
  QColor currentLine;
  QColor selection;
  QColor matchHighlight;
  QColor foldIndicator;
  CodeHighlightStyles highlightStyles;

  /// The style of a class name; a missing class falls back to its parent
  /// ("title.function" → "title"), then to "root"; null when none is there.
  const CodeHighlightStyle* styleFor(std::string_view className) const;
};

/// A copy of `styles` whose "root" keeps only its colour, weight and slant, so
/// that the editor's own background shows behind the text.
CodeHighlightStyles stripRootBackground(const CodeHighlightStyles& styles);

}  // namespace ternova
