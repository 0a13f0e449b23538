/*
 * Checks three parsing steps of a Markdown reader: source text into blocks, a table line into
 * cells, and inline text into spans. The table-driven tests run one function on an input and
 * compare the whole result with an expected value, which for blocks comes from small builders such
 * as heading() and code(). The two PrintTo overloads make a failed comparison readable. No state
 * is shared between tests or cases, so a new case can go anywhere in its table.
 */
#include "core/markdown_blocks.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace ternova {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of MdBlock and outside the unnamed one below.
void PrintTo(const MdBlock& block, std::ostream* out) {
  // The enumerator's number is the index here, so the names must follow the order of MdBlockType.
  // A new enumerator needs a name at the same position, or the index runs past the array.
  static const char* const names[] = {"heading", "paragraph", "code", "quote",
                                      "bullet",  "numbered",  "hr",   "table"};
  *out << names[static_cast<int>(block.type)] << "(" << block.level << ", \"" << block.text << "\"";
  // An unset language prints nothing, while an empty one prints as lang "", so the two can be told
  // apart in a failure.
  if (block.language) *out << ", lang \"" << *block.language << "\"";
  for (const auto& row : block.rows) {
    *out << " [";
    for (const auto& cell : row) *out << "\"" << cell << "\" ";
    *out << "]";
  }
  *out << ")";
}

void PrintTo(const MdSpan& span, std::ostream* out) {
  // Same rule as for blocks: the position of a name is the number of its MdSpanKind.
  static const char* const names[] = {"plain", "code", "bold", "strike", "italic", "link"};
  *out << names[static_cast<int>(span.kind)] << " \"" << span.text << "\"";
}

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Base of the other builders. Language stays unset and rows stay empty unless a builder fills
// them. Level carries the heading depth or the item number, and is 1 for the remaining types.
MdBlock block(MdBlockType type, std::string text, std::int64_t level = 1) {
  MdBlock b;
  b.type = type;
  b.text = std::move(text);
  b.level = level;
  return b;
}

MdBlock heading(int level, std::string text) {
  return block(MdBlockType::heading, std::move(text), level);
}
MdBlock paragraph(std::string text) {
  return block(MdBlockType::paragraph, std::move(text));
}
// Language is set even when the string is empty: code("x", "") expects a language that is present
// but empty, as for a fence with nothing after it.
MdBlock code(std::string text, std::string language) {
  MdBlock b = block(MdBlockType::code, std::move(text));
  b.language = std::move(language);
  return b;
}
MdBlock quote(std::string text) {
  return block(MdBlockType::quote, std::move(text));
}
MdBlock bullet(std::string text) {
  return block(MdBlockType::bullet, std::move(text));
}
MdBlock numbered(std::int64_t number, std::string text) {
  return block(MdBlockType::numbered, std::move(text), number);
}
MdBlock hr() {
  return block(MdBlockType::hr, {});
}
// The first row is the header. The separator line has no row of its own, so "a|b", "-|-", "1|2"
// gives two rows.
MdBlock table(Rows rows) {
  MdBlock b = block(MdBlockType::table, {});
  b.rows = std::move(rows);
  return b;
}

// Feeds a source to parseBlocks() and compares the complete block list, so an extra, missing or
// misplaced block fails the case too.
TEST(MarkdownBlocks, SourceGivesBlocks) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<MdBlock> blocks;
  };
  // Some results follow from the order of the rules. "#tag" ends a paragraph though it is no
  // heading, but a table header cannot interrupt one. An unclosed fence keeps the final line feed,
  // because the empty piece after it counts as a code line. A separator needs dashes with a bar:
  // "|--|" passes, "|---" and "||" do not. The twenty-digit item number does not fit in 64 bits
  // and falls back to 1.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"blank lines only", "\n  \n\t\n", {}},
      // Headings.
      {"one hash, blank, word", "# Title", {heading(1, "Title")}},
      {"hash glued to a word", "#Title", {paragraph("#Title")}},
      {"six hashes", "###### six", {heading(6, "six")}},
      {"seven hashes", "####### seven", {paragraph("####### seven")}},
      {"heading text trimmed", "  ##   Two words  ", {heading(2, "Two words")}},
      {"hash alone", "#", {paragraph("#")}},
      {"hash and blanks only", "#   ", {paragraph("#")}},
      {"tab after hashes", "###\tTab", {heading(3, "Tab")}},
      // Paragraphs.
      {"lines joined with one blank", "one\n  two  \nthree", {paragraph("one two three")}},
      {"blank line ends a paragraph", "one\n\ntwo", {paragraph("one"), paragraph("two")}},
      {"heading line ends a paragraph", "text\n# Head", {paragraph("text"), heading(1, "Head")}},
      {"hash-word line ends a paragraph too", "text\n#tag", {paragraph("text"), paragraph("#tag")}},
      {"pipe line continues a paragraph", "text\na | b\n--|--", {paragraph("text a | b --|--")}},
      {"fence ends a paragraph", "text\n```\nx\n```", {paragraph("text"), code("x", "")}},
      {"tilde fence ends a paragraph", "text\n~~~\nx", {paragraph("text"), code("x", "")}},
      {"quote ends a paragraph", "text\n> q", {paragraph("text"), quote("q")}},
      {"bullet ends a paragraph", "text\n+ item", {paragraph("text"), bullet("item")}},
      {"numbered item ends a paragraph", "text\n3. item", {paragraph("text"), numbered(3, "item")}},
      {"rule ends a paragraph", "text\n___", {paragraph("text"), hr()}},
      {"dash without blank continues", "text\n-x", {paragraph("text -x")}},
      {"CRLF lines", "one\r\ntwo\r\n\r\n# h\r\n", {paragraph("one two"), heading(1, "h")}},
      // Rules.
      {"three hyphens", "---", {hr()}},
      {"three asterisks", "***", {hr()}},
      {"three underscores", "___", {hr()}},
      {"long rule, indented", "   ----------  ", {hr()}},
      {"two hyphens", "--", {paragraph("--")}},
      {"mixed rule characters", "-*-", {paragraph("-*-")}},
      {"spaced hyphens are a bullet", "- - -", {bullet("- -")}},
      // Fenced code.
      {"code keeps lines untrimmed",
       "```cpp\n  int x;\n\n\tcall();\n```\nafter",
       {code("  int x;\n\n\tcall();", "cpp"), paragraph("after")}},
      {"language trimmed", "```   python  \nx\n```", {code("x", "python")}},
      {"tilde fence", "~~~ sh\nls\n~~~", {code("ls", "sh")}},
      {"unclosed fence runs to the end",
       "```\n# not a heading\n- not a bullet\n",
       {code("# not a heading\n- not a bullet\n", "")}},
      {"four backticks close a three-backtick fence",
       "```\ncode\n````\nafter",
       {code("code", ""), paragraph("after")}},
      {"indented closing fence", "```\ncode\n   ```\nafter", {code("code", ""), paragraph("after")}},
      {"other fence does not close", "```\na\n~~~\nb\n```", {code("a\n~~~\nb", "")}},
      {"empty code", "```\n```", {code("", "")}},
      {"indented opening fence", "  ```js\nx\n```", {code("x", "js")}},
      // Quotes.
      {"quote lines joined with line feeds",
       "> one\n>two\n  >  three\nafter",
       {quote("one\ntwo\n three"), paragraph("after")}},
      {"quote stops at a blank line", "> a\n\n> b", {quote("a"), quote("b")}},
      {"empty quote line", ">\n> x", {quote("\nx")}},
      // Tables.
      {"table with rows",
       "| a | b |\n|---|:-:|\n| 1 | 2 |\n3|4\nnext",
       {table({{"a", "b"}, {"1", "2"}, {"3", "4"}}), paragraph("next")}},
      {"table ends at a blank line",
       "a|b\n-|-\n1|2\n\n3|4",
       {table({{"a", "b"}, {"1", "2"}}), paragraph("3|4")}},
      {"short row kept short", "a|b|c\n--|--|--\n1|2", {table({{"a", "b", "c"}, {"1", "2"}})}},
      {"separator without outer bars", "a | b\n --- | --- ", {table({{"a", "b"}})}},
      {"separator with a leading bar only", "a|b\n|--|", {table({{"a", "b"}})}},
      {"leading bar alone is no separator", "a|b\n|---", {paragraph("a|b |---")}},
      {"two bars alone are no separator", "a|b\n||", {paragraph("a|b ||")}},
      {"separator without a bar", "a|b\n---", {paragraph("a|b"), hr()}},
      {"separator with other characters", "a|b\n--|x-", {paragraph("a|b --|x-")}},
      {"header needs a bar", "head\n--|--", {paragraph("head --|--")}},
      {"table at the very end without separator", "a|b", {paragraph("a|b")}},
      // List items.
      {"bullets, one per line, nesting flattened",
       "- one\n  * two\n+ three",
       {bullet("one"), bullet("two"), bullet("three")}},
      {"task bullet text kept", "- [x] done", {bullet("[x] done")}},
      {"bullet text after all blanks", "-    wide", {bullet("wide")}},
      {"numbered item", "12. word", {numbered(12, "word")}},
      {"numbered item with leading zeros", "007. bond", {numbered(7, "bond")}},
      {"too large a number reads as 1", "99999999999999999999. big", {numbered(1, "big")}},
      {"parenthesis is no numbered item", "1) word", {paragraph("1) word")}},
      {"dot without blank", "1.word", {paragraph("1.word")}},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure, since the line number is the same for the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseBlocks(c.source), c.blocks);
  }
}

// Language must be present exactly for code blocks, which lets a reader of blocks use it without
// checking for other types.
TEST(MarkdownBlocks, OnlyCodeBlocksHaveALanguage) {
  // By the rules tested above, this source holds one block of each of the eight types. The fence
  // carries no language, so the code block at the end also shows that an empty one counts as
  // present.
  for (const MdBlock& b : parseBlocks("# h\n\np\n\n> q\n- b\n1. n\n---\na|b\n-|-\n```\nc\n```")) {
    SCOPED_TRACE(static_cast<int>(b.type));
    EXPECT_EQ(b.language.has_value(), b.type == MdBlockType::code);
  }
}

// One outer bar is dropped at either end, the rest is split at the bars, and the cells are
// trimmed. "||a||" becomes "|a|" and then "", "a", "". Both "|" and "||" leave an empty text,
// which is still one empty cell, not zero cells.
TEST(MarkdownBlocks, RowSplit) {
  struct Case {
    std::string line;
    std::vector<std::string> cells;
  };
  const std::vector<Case> cases = {
      {"| a | b |", {"a", "b"}},
      {"a|b", {"a", "b"}},
      {"  |a|  ", {"a"}},
      {"||", {""}},
      {"|", {""}},
      {"| a || c |", {"a", "", "c"}},
      {"a | `x` | **b** ", {"a", "`x`", "**b**"}},
      {"||a||", {"", "a", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(splitTableRow(c.line), c.cells);
  }
}

// Spans come out in text order with their markers removed, and text that matches no form stays
// plain. For a link the expected text is the label alone.
TEST(MarkdownBlocks, InlineTextGivesSpans) {
  using K = MdSpanKind;
  struct Case {
    std::string text;
    std::vector<MdSpan> spans;
  };
  // In "*a **b** c*" the first italic closes at the next star, giving "a ", then "b", then " c".
  // In "***x***" nothing matches at the first star, so it stays plain and bold starts one
  // character later. A link label may hold "[" but not "]", and the address ends at the first ")".
  // An opener without a closer joins the plain text around it instead of making a span of its own.
  const std::vector<Case> cases = {
      {"", {}},
      {"plain", {{K::plain, "plain"}}},
      {"**bold** plain *italic*", {{K::bold, "bold"}, {K::plain, " plain "}, {K::italic, "italic"}}},
      {"see [site](https://example.com) now", {{K::plain, "see "}, {K::link, "site"}, {K::plain, " now"}}},
      {"`a*b`", {{K::code, "a*b"}}},
      {"~~gone~~", {{K::strike, "gone"}}},
      {"`**not bold**`", {{K::code, "**not bold**"}}},
      {"**`code in bold`**", {{K::bold, "`code in bold`"}}},
      // Markers do not nest: the italic form cannot hold "*".
      {"***x***", {{K::plain, "*"}, {K::bold, "x"}, {K::plain, "*"}}},
      {"**a*", {{K::plain, "*"}, {K::italic, "a"}}},
      {"*a **b** c*", {{K::italic, "a "}, {K::italic, "b"}, {K::italic, " c"}}},
      {"``", {{K::plain, "``"}}},
      {"` `", {{K::code, " "}}},
      {"unclosed `code and *star", {{K::plain, "unclosed `code and *star"}}},
      {"**", {{K::plain, "**"}}},
      {"~single~", {{K::plain, "~single~"}}},
      {"[]()", {{K::plain, "[]()"}}},
      {"[a]()", {{K::plain, "[a]()"}}},
      {"[a] (b)", {{K::plain, "[a] (b)"}}},
      {"[[a]](b)", {{K::plain, "[[a]](b)"}}},
      {"[[a](b)]", {{K::link, "[a"}, {K::plain, "]"}}},
      {"[a](b(c))", {{K::link, "a"}, {K::plain, ")"}}},
      {"x*y*z", {{K::plain, "x"}, {K::italic, "y"}, {K::plain, "z"}}},
      {"two\nlines *across\nlines*", {{K::plain, "two\nlines "}, {K::italic, "across\nlines"}}},
      {"ünï *cödé*", {{K::plain, "ünï "}, {K::italic, "cödé"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(inlineSpans(c.text), c.spans);
  }
}

TEST(MarkdownBlocks, LongUnclosedMarkersStayLinear) {
  // Every opener looks for its closer; with none there the scan must not
  // start over at each opener.
  std::string text;
  // Gives 800,000 characters without a single ")". Rescanning the rest at each of the 200,000
  // openers would cost about 80 billion steps.
  for (int i = 0; i < 200000; ++i) text += "[a](";
  const auto spans = inlineSpans(text);
  // An assertion, not an expectation, because the next line reads spans[0]. The size check there
  // shows that no character was lost.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].text.size(), text.size());
  // Bold and italic both need some text without a star between their markers, so a run of stars
  // matches neither and stays one plain span.
  std::string stars(300000, '*');
  EXPECT_EQ(inlineSpans(stars).size(), 1u);
}

}  // namespace
}  // namespace ternova
