#include "editor/code_highlighter.h"

#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <QTextDocument>

#include "editor/code_language_registry.h"

namespace ternova {

namespace ksh = KSyntaxHighlighting;

std::string_view highlightClassOfStyle(ksh::Theme::TextStyle style) {
  switch (style) {
    case ksh::Theme::Keyword:
    case ksh::Theme::ControlFlow:
      return "keyword";
    case ksh::Theme::Function:
      return "title.function";
    case ksh::Theme::Variable:
      return "variable";
    case ksh::Theme::Operator:
      return "operator";
    case ksh::Theme::BuiltIn:
    case ksh::Theme::Extension:
      return "built_in";
    case ksh::Theme::Preprocessor:
    case ksh::Theme::Import:
    case ksh::Theme::Annotation:
      return "meta";
    case ksh::Theme::Attribute:
      return "attr";
    case ksh::Theme::Char:
    case ksh::Theme::String:
    case ksh::Theme::VerbatimString:
      return "string";
    case ksh::Theme::SpecialChar:
      return "char.escape";
    case ksh::Theme::SpecialString:
      return "regexp";
    case ksh::Theme::DataType:
      return "type";
    case ksh::Theme::DecVal:
    case ksh::Theme::BaseN:
    case ksh::Theme::Float:
      return "number";
    case ksh::Theme::Constant:
      return "literal";
    case ksh::Theme::Comment:
    case ksh::Theme::RegionMarker:
    case ksh::Theme::Information:
    case ksh::Theme::Warning:
    case ksh::Theme::Alert:
      return "comment";
    case ksh::Theme::Documentation:
    case ksh::Theme::CommentVar:
      return "doctag";
    case ksh::Theme::Error:
      return "error";
    case ksh::Theme::Normal:
    case ksh::Theme::Others:
      return {};
  }
  return {};
}

std::string_view highlightClassOf(const ksh::Format& format) {
  return format.isValid() ? highlightClassOfStyle(format.textStyle()) : std::string_view();
}

QTextCharFormat textFormatOf(const CodeHighlightStyle& style) {
  QTextCharFormat format;
  if (style.color) format.setForeground(*style.color);
  if (style.background) format.setBackground(*style.background);
  if (style.bold) format.setFontWeight(*style.bold ? QFont::Bold : QFont::Normal);
  if (style.italic) format.setFontItalic(*style.italic);
  if (style.underline) format.setFontUnderline(*style.underline);
  return format;
}

CodeHighlighter::CodeHighlighter(QTextDocument* document)
    : ksh::SyntaxHighlighter(document),
      preset_(&CodeLanguageRegistry::themes().front()),
      maxTextSize_(CodeHighlightTheme{}.maxTextSize),
      maxLineLength_(CodeHighlightTheme{}.maxLineLength) {
  updateFormats();
}

void CodeHighlighter::updateFormats() {
  for (std::size_t i = 0; i < formats_.size(); ++i) {
    formats_[i].reset();
    const auto name = highlightClassOfStyle(static_cast<ksh::Theme::TextStyle>(i));
    if (name.empty()) continue;
    if (const auto* style = preset_->styleFor(name)) formats_[i] = textFormatOf(*style);
  }
}

void CodeHighlighter::setLanguageAndTheme(std::string_view languageId, std::string_view themeId) {
  const auto* preset = &CodeLanguageRegistry::themeById(themeId);
  const bool presetChanged = preset != preset_;
  if (presetChanged) {
    preset_ = preset;
    updateFormats();
  }
  const auto before = definition();
  setLanguage(languageId);
  // A new grammar redoes the document by itself; a new preset alone does not.
  if (presetChanged && before.isValid() && definition() == before) rehighlight();
}

void CodeHighlighter::setLanguage(std::string_view languageId) {
  languageId_ = std::string(languageId);
  if (auto theme = CodeLanguageRegistry::buildHighlightTheme(languageId, preset_->id)) {
    maxTextSize_ = theme->maxTextSize;
    maxLineLength_ = theme->maxLineLength;
    setDefinition(theme->definition);
  } else {
    setDefinition(ksh::Definition());
  }
}

void CodeHighlighter::setThemePreset(std::string_view themeId) {
  const auto* preset = &CodeLanguageRegistry::themeById(themeId);
  if (preset == preset_) return;
  preset_ = preset;
  updateFormats();
  if (definition().isValid()) rehighlight();
}

void CodeHighlighter::highlightBlock(const QString& text) {
  if (!definition().isValid()) return;
  // Past a limit the text stays plain. Crossing the size limit redoes the
  // whole document once: growing past it clears what was highlighted (if
  // anything was), shrinking below it highlights everything.
  const bool overLimit = document()->characterCount() - 1 > maxTextSize_;
  if (overLimit != overLimit_) {
    overLimit_ = overLimit;
    if (!overLimit || highlightedAny_) {
      QMetaObject::invokeMethod(this, &QSyntaxHighlighter::rehighlight, Qt::QueuedConnection);
    }
    highlightedAny_ = false;
  }
  if (overLimit || text.size() > maxLineLength_) return;
  highlightedAny_ = true;
  ksh::SyntaxHighlighter::highlightBlock(text);
}

void CodeHighlighter::applyFormat(int offset, int length, const ksh::Format& format) {
  if (length <= 0) return;
  if (!format.isValid()) return;
  const auto index = static_cast<std::size_t>(format.textStyle());
  if (index < formats_.size() && formats_[index]) setFormat(offset, length, *formats_[index]);
}

}  // namespace ternova
