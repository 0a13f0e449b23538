/*
 * Splits Markdown text into a flat list of blocks and, separately, a piece of text into styled
 * spans. parseBlocks walks the lines with one index; the test that recognises a block consumes its
 * lines, and whatever no test claims becomes a paragraph. Block texts keep their inline markers,
 * which inlineSpans resolves for the text it is given. Both work on views of the input and copy
 * into strings only what they return. Malformed input raises no error: a marker that does not fit
 * stays ordinary text.
 */
#include "core/markdown_blocks.h"

#include <charconv>
#include <cstddef>

namespace ternova {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

/// Skips white space from `at`; the first index that is not.
std::size_t skipSpaces(std::string_view text, std::size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

// Returns at least one line, even for empty text, and a final line break yields an empty last
// line: "a\n" gives "a" and "". The lines are views into the text.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

bool isFence(std::string_view line) {
  return line.starts_with("```") || line.starts_with("~~~");
}

/// Three or more of one of "-", "*", "_" and nothing else.
bool isRule(std::string_view line) {
  // Expects a trimmed line. "---" is a rule, while "- - -" is not and ends up as a bullet.
  if (line.size() < 3) return false;
  const char c = line.front();
  if (c != '-' && c != '*' && c != '_') return false;
  return line.find_first_not_of(c) == std::string_view::npos;
}

/// One to six "#" and white space: the level, and where the text starts.
std::optional<std::pair<int, std::size_t>> headingOf(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  // "#tag" has no white space after the hash and is no heading, nor are a lone "#" or seven
  // hashes.
  if (hashes < 1 || hashes > 6 || hashes >= line.size() || !isSpace(line[hashes])) return std::nullopt;
  return std::pair{static_cast<int>(hashes), skipSpaces(line, hashes)};
}

/// "-", "*" or "+" and white space: where the item's text starts.
std::optional<std::size_t> bulletOf(std::string_view line) {
  // The white space is what tells "* item" from "**bold**" at the start of a line.
  if (line.size() < 2 || (line[0] != '-' && line[0] != '*' && line[0] != '+') || !isSpace(line[1]))
    return std::nullopt;
  return skipSpaces(line, 1);
}

struct NumberedItem {
  std::string_view digits;
  std::size_t textStart;
};

/// Digits, ".", white space.
std::optional<NumberedItem> numberedOf(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && isDigit(line[digits])) ++digits;
  // Rejects "1.5 litres" and a bare "1.". For "12. x" there are 2 digits, and the text starts at
  // index 4.
  if (digits == 0 || digits + 1 >= line.size() || line[digits] != '.' || !isSpace(line[digits + 1]))
    return std::nullopt;
  return NumberedItem{line.substr(0, digits), skipSpaces(line, digits + 1)};
}

/// The separator under a table's header: optional leading blanks and "|",
/// then blanks, ":" or "-" up to a "|", then only blanks, "|", ":" and "-".
/// Given untrimmed.
bool isTableSeparator(std::string_view line) {
  for (char c : line)
    if (!isSpace(c) && c != ':' && c != '-' && c != '|') return false;
  // A line without a bar is refused, so "---" below a text line that contains "|" remains a rule.
  const std::size_t first = line.find('|');
  if (first == std::string_view::npos) return false;
  // Whatever comes before the first "|" (blanks too) is the cell part.
  if (first > 0) return true;
  // A leading "|": the cell part follows it and must not be empty.
  const std::size_t second = line.find('|', first + 1);
  // "|---|" passes with bars at 0 and 4. "||" has an empty cell and "|---" lacks the second bar,
  // so both fail.
  return second != std::string_view::npos && second > first + 1;
}

/// Where a paragraph stops: an empty line or one that starts another block
/// (a table does not: it starts only where a block starts).
bool endsParagraph(std::string_view line) {
  // Any leading "#" ends the paragraph, even where headingOf would refuse the line. "#tag" after a
  // line of text therefore starts a paragraph of its own.
  return line.empty() || line.front() == '#' || isFence(line) || line.front() == '>' ||
         bulletOf(line).has_value() || numberedOf(line).has_value() || isRule(line);
}

// Falls back to 1 when the digits do not fit into 64 bits; "007" gives 7.
std::int64_t itemNumber(std::string_view digits) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return 1;
  return value;
}

// The level holds the depth of a heading or the number of a numbered item; other blocks keep 1.
MdBlock makeBlock(MdBlockType type, std::string text, std::int64_t level = 1) {
  MdBlock block;
  block.type = type;
  block.text = std::move(text);
  block.level = level;
  return block;
}

}  // namespace

// Drops one bar at each end, then cuts at every bar left. "| a | b |" gives "a" and "b", and
// "|a||b|" gives "a", an empty cell and "b". There is at least one cell, and rows of one table may
// differ in length.
std::vector<std::string> splitTableRow(std::string_view line) {
  std::string_view rest = trim(line);
  if (rest.starts_with('|')) rest.remove_prefix(1);
  if (rest.ends_with('|')) rest.remove_suffix(1);
  std::vector<std::string> cells;
  while (true) {
    const std::size_t bar = rest.find('|');
    cells.emplace_back(trim(rest.substr(0, bar)));
    if (bar == std::string_view::npos) return cells;
    rest.remove_prefix(bar + 1);
  }
}

// Each branch must move the index past at least one line, or the loop would not end. The order
// decides mixed cases: "# a | b" is a heading even above a table separator, while "- a | b" there
// is a table header, because tables are tested before bullets.
std::vector<MdBlock> parseBlocks(std::string_view source) {
  std::string text;
  text.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    // Turns CRLF into LF up front, because the lines of a code block are kept untrimmed and would
    // carry the carriage return into the block's text.
    if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') continue;
    text += source[i];
  }
  const std::vector<std::string_view> lines = splitLines(text);
  const std::size_t count = lines.size();

  std::vector<MdBlock> blocks;
  std::size_t i = 0;
  while (i < count) {
    const std::string_view line = trim(lines[i]);
    if (line.empty()) {
      ++i;
      continue;
    }

    if (isFence(line)) {
      // Only the same three characters close the block, so "~~~" inside a backtick fence is code.
      // Without a closing fence the block runs to the end of the text.
      const std::string_view fence = line.substr(0, 3);
      MdBlock block = makeBlock(MdBlockType::code, {});
      block.language = std::string(trim(line.substr(3)));
      std::vector<std::string_view> code;
      ++i;
      while (i < count && !trim(lines[i]).starts_with(fence)) code.push_back(lines[i++]);
      if (i < count) ++i;  // the closing fence
      // Joins the raw lines, so indentation survives here, unlike in the other blocks.
      block.text = join(code, "\n");
      blocks.push_back(std::move(block));
      continue;
    }

    if (isRule(line)) {
      blocks.push_back(makeBlock(MdBlockType::hr, {}));
      ++i;
      continue;
    }

    if (const auto heading = headingOf(line)) {
      blocks.push_back(
          makeBlock(MdBlockType::heading, std::string(trim(line.substr(heading->second))), heading->first));
      ++i;
      continue;
    }

    if (line.front() == '>') {
      std::vector<std::string_view> parts;
      while (i < count) {
        std::string_view quoted = trim(lines[i]);
        if (!quoted.starts_with('>')) break;
        quoted.remove_prefix(1);
        // One blank after the ">" belongs to the marker; further ones stay. A lone ">" adds an
        // empty line, and ">> a" leaves "> a" in the text.
        if (!quoted.empty() && isSpace(quoted.front())) quoted.remove_prefix(1);
        parts.push_back(quoted);
        ++i;
      }
      blocks.push_back(makeBlock(MdBlockType::quote, join(parts, "\n")));
      continue;
    }

    if (line.find('|') != std::string_view::npos && i + 1 < count && isTableSeparator(lines[i + 1])) {
      MdBlock block = makeBlock(MdBlockType::table, {});
      block.rows.push_back(splitTableRow(line));
      // Skips the header and the separator. The separator's colons are not stored, and row 0 of
      // the block is the header.
      i += 2;
      while (i < count) {
        const std::string_view row = trim(lines[i]);
        if (row.empty() || row.find('|') == std::string_view::npos) break;
        block.rows.push_back(splitTableRow(row));
        ++i;
      }
      blocks.push_back(std::move(block));
      continue;
    }

    if (const auto start = bulletOf(line)) {
      // The line was trimmed, so indentation is lost: nested items become plain siblings, one
      // block per item.
      blocks.push_back(makeBlock(MdBlockType::bullet, std::string(line.substr(*start))));
      ++i;
      continue;
    }

    if (const auto item = numberedOf(line)) {
      blocks.push_back(makeBlock(MdBlockType::numbered, std::string(line.substr(item->textStart)),
                                 itemNumber(item->digits)));
      ++i;
      continue;
    }

    // The first line is taken without asking endsParagraph. A line such as "#tag" would be refused
    // there, and the index would never move on.
    std::vector<std::string_view> parts{line};
    ++i;
    while (i < count) {
      const std::string_view next = trim(lines[i]);
      if (endsParagraph(next)) break;
      parts.push_back(next);
      ++i;
    }
    blocks.push_back(makeBlock(MdBlockType::paragraph, join(parts, " ")));
  }
  return blocks;
}

namespace {

/// Finds the next `c` at or after a position. The answer of the last search
/// holds for every position between its start and its result, so a scan
/// whose positions mostly grow looks at each character about once.
class NextOf {
 public:
  NextOf(std::string_view text, char c) : text_(text), c_(c) {}

  // On "a*b*" a search from 0 finds 1, which also answers position 1; position 2 lies beyond it
  // and searches again, finding 3. The starting values force a search on the first call. A result
  // of npos answers all later positions, so many unclosed markers do not each scan to the end.
  std::size_t from(std::size_t at) {
    if (at < searchedFrom_ || at > found_) {
      searchedFrom_ = at;
      found_ = text_.find(c_, at);
    }
    return found_;
  }

 private:
  std::string_view text_;
  char c_;
  std::size_t searchedFrom_ = std::string_view::npos;
  std::size_t found_ = 0;
};

// Offsets into the text, with both ends exclusive: the content lies between the markers, and the
// last field is where scanning resumes.
struct InlineMatch {
  MdSpanKind kind;
  std::size_t contentStart;
  std::size_t contentEnd;
  std::size_t end;
};

}  // namespace

std::vector<MdSpan> inlineSpans(std::string_view text) {
  constexpr auto npos = std::string_view::npos;
  NextOf backtick(text, '`');
  NextOf star(text, '*');
  NextOf tilde(text, '~');
  NextOf closeBracket(text, ']');
  NextOf closeParen(text, ')');

  // The five forms tried in order at `at`: code, bold, strike-through,
  // italic, link. Each content runs up to the next closing character.
  auto matchAt = [&](std::size_t at) -> std::optional<InlineMatch> {
    const char c = text[at];
    if (c == '`') {
      const std::size_t close = backtick.from(at + 1);
      if (close != npos && close > at + 1) return InlineMatch{MdSpanKind::code, at + 1, close, close + 1};
    }
    if (c == '*' && at + 1 < text.size() && text[at + 1] == '*') {
      const std::size_t close = star.from(at + 2);
      // The next star must be the first of a pair. In "**a*b**" it is followed by "b", so bold
      // fails; scanning goes on at the second star and yields plain "*", italic "a" and plain
      // "b**".
      if (close != npos && close > at + 2 && close + 1 < text.size() && text[close + 1] == '*')
        return InlineMatch{MdSpanKind::bold, at + 2, close, close + 2};
    }
    if (c == '~' && at + 1 < text.size() && text[at + 1] == '~') {
      const std::size_t close = tilde.from(at + 2);
      if (close != npos && close > at + 2 && close + 1 < text.size() && text[close + 1] == '~')
        return InlineMatch{MdSpanKind::strike, at + 2, close, close + 2};
    }
    if (c == '*') {
      const std::size_t close = star.from(at + 1);
      // Also reached by a "**" that did not match as bold. Its second star is then the nearest
      // closer, the content would be empty, and nothing matches.
      if (close != npos && close > at + 1) return InlineMatch{MdSpanKind::italic, at + 1, close, close + 1};
    }
    if (c == '[') {
      const std::size_t close = closeBracket.from(at + 1);
      if (close != npos && close > at + 1 && close + 1 < text.size() && text[close + 1] == '(') {
        const std::size_t end = closeParen.from(close + 2);
        // The match covers the target in parentheses, but the content is the label alone: "[a](b)"
        // gives a link span "a", and "b" appears in no span. An empty label or target leaves the
        // text plain.
        if (end != npos && end > close + 2) return InlineMatch{MdSpanKind::link, at + 1, close, end + 1};
      }
    }
    return std::nullopt;
  };

  std::vector<MdSpan> spans;
  // Start of the text not yet put into a span. It goes out as one plain span before the next match
  // or at the end: "a *b* c" gives plain "a ", italic "b" and plain " c".
  std::size_t plainStart = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto match = matchAt(at);
    if (!match) {
      ++at;
      continue;
    }
    if (at > plainStart)
      spans.push_back({MdSpanKind::plain, std::string(text.substr(plainStart, at - plainStart))});
    // The content is not scanned again, so markers inside it stay as characters: a code span
    // within bold keeps its backticks.
    spans.push_back({match->kind,
                     std::string(text.substr(match->contentStart, match->contentEnd - match->contentStart))});
    at = plainStart = match->end;
  }
  if (plainStart < text.size()) spans.push_back({MdSpanKind::plain, std::string(text.substr(plainStart))});
  return spans;
}

}  // namespace ternova
