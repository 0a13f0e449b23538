// The markdown the editor's preview understands: a small line-based parser
// that cuts the text into blocks (headings, paragraphs, fenced code, quotes,
// list items, rules, pipe tables), and the inline forms inside a block's text
// (code, bold, strike-through, italic, links). It is a fixed subset on
// purpose: no setext headings, indented code, nesting or raw HTML.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ternova {

enum class MdBlockType { heading, paragraph, code, quote, bullet, numbered, hr, table };

struct MdBlock {
  MdBlockType type = MdBlockType::paragraph;
  /// The block's text; empty for rules and tables. Quotes and code keep their
  /// line feeds; paragraph lines are joined with one blank.
  std::string text;
  /// The heading level 1–6, the item number of a numbered item, else 1.
  std::int64_t level = 1;
  /// The info text after a code fence (may be empty); none for other blocks.
  std::optional<std::string> language;
  /// Tables only: the rows' cell texts, the header row first.
  std::vector<std::vector<std::string>> rows;

  bool operator==(const MdBlock&) const = default;
};

/// The blocks of a markdown text, in order. Never throws on any input.
std::vector<MdBlock> parseBlocks(std::string_view text);

/// The cells of a table line: trimmed, one leading and one trailing "|"
/// dropped, split at "|", each cell trimmed.
std::vector<std::string> splitTableRow(std::string_view line);

enum class MdSpanKind { plain, code, bold, strike, italic, link };

/// One run of a block's text. `text` is what is shown: the content without
/// its markers (for a link, its label only).
struct MdSpan {
  MdSpanKind kind = MdSpanKind::plain;
  std::string text;

  bool operator==(const MdSpan&) const = default;
};

/// The runs of a block's text, left to right. Markers do not nest: the
/// content of a form is shown as it is.
std::vector<MdSpan> inlineSpans(std::string_view text);

}  // namespace ternova
