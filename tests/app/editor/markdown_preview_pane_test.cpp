/*
 * Checks what the Markdown preview draws by reading back the QTextDocument inside its text
 * browser: the texts of blocks, the character formats of runs, and the cell formats of the tables
 * that stand for boxes. Some tests build a hidden pane and draw it synchronously with
 * rebuildNow(), so they need no event loop. Others show the pane and wait, because they check
 * delayed redraws, scroll bars or pixels. Expected colours mostly come from the theme preset
 * itself, so a changed preset does not break them; the few literal colours are values the preset
 * is not asked for.
 */
#include "editor/markdown_preview_pane.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextTable>
#include <vector>

#include "../qt_test_util.h"
#include "editor/code_language_registry.h"
#include "editor/hex_inspector_view.h"

namespace ternova {
namespace {

using testing_util::waitUntil;

constexpr double kFontSize = 14;

// One stretch of equally formatted text. The block is kept with it so that a test can go on from a
// found text to its margins or its enclosing table.
struct TextRun {
  QString text;
  QTextCharFormat format;
  QTextBlock block;
};

// Walks the blocks in document order, table cells included, and takes their fragments. Qt splits
// fragments where the character format changes, so "**bold** plain" gives the two runs "bold" and
// " plain", the space staying with the plain one. Empty blocks add no run.
std::vector<TextRun> runsOf(const QTextDocument* document) {
  std::vector<TextRun> runs;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it)
      if (it.fragment().isValid()) runs.push_back({it.fragment().text(), it.fragment().charFormat(), block});
  return runs;
}

/// The first run whose text is `text`; fails the test when there is none.
TextRun runWithText(const QTextDocument* document, const QString& text) {
  // The match is exact and the first one wins, so a text looked up here should occur as only one
  // run in the source: "2" does not match "h2", but a second "2" would go unnoticed.
  for (const TextRun& run : runsOf(document))
    if (run.text == text) return run;
  // ADD_FAILURE does not end the test. The caller goes on with a default format and an invalid
  // block, so later expectations may fail as well.
  ADD_FAILURE() << "no run " << text.toStdString();
  return {};
}

/// The texts of the non-empty blocks, table cells included, in order.
QStringList blockTexts(const QTextDocument* document) {
  // Empty blocks are left out because Qt keeps some around tables, and because rules and padded
  // cells are empty too. A source of only "---" and "***" therefore gives an empty list.
  QStringList texts;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
    if (!block.text().isEmpty()) texts << block.text();
  return texts;
}

// Gives the innermost table around the block, or null for a block outside any table. Tests use the
// null to tell a plain paragraph from a boxed one.
QTextTable* tableOf(const QTextBlock& block) {
  return QTextCursor(block).currentTable();
}

const CodeEditorThemePreset& darkPreset() {
  return CodeLanguageRegistry::themeById("ternova-dark");
}

/// A pane holding `source`, drawn without being shown.
struct BuiltPane {
  // setText() only leaves a rebuild pending; without rebuildNow() the document would not hold the
  // source yet.
  explicit BuiltPane(const QString& source, const CodeEditorThemePreset& preset = darkPreset())
      : pane(preset, kFontSize) {
    pane.setText(source);
    pane.rebuildNow();
  }
  // The document belongs to the pane's browser, so the pointer must not outlive this object.
  const QTextDocument* document() const { return pane.browser()->document(); }

  MarkdownPreviewPane pane;
};

TEST(MarkdownPreviewPane, SourceGivesTheBlocksTexts) {
  struct Case {
    const char* source;
    QStringList texts;
  };
  // The near misses matter as much as the hits: "#Title" lacks the space after the mark, seven
  // marks are one too many for a heading, and "- - -" is a bullet holding "- -" rather than a
  // rule. Inline code gains a space on both sides. In the table case the row "1|2" has an empty
  // third cell, which blockTexts() drops, so five texts remain of six cells.
  const Case cases[] = {
      {"# Title\nbody", {"Title", "body"}},
      {"#Title", {"#Title"}},
      {"####### seven", {"####### seven"}},
      {"text\n# Head", {"text", "Head"}},
      {"- - -", {"\u2022 - -"}},
      {"12. word", {"12. word"}},
      {"1) word", {"1) word"}},
      {"- [x] done\n- [X] also\n- [ ] open", {"\u2611 done", "\u2611 also", "\u2610 open"}},
      {"- [x]done", {"\u2022 [x]done"}},
      {"**bold** plain *italic*", {"bold plain italic"}},
      {"see [site](http://127.0.0.1:1/page) here", {"see site here"}},
      {"`a*b`", {" a*b "}},
      {"> quoted *words*\n> next", {"quoted words", "next"}},
      {"```\nline one\n  <b>x</b>", {"line one", "  <b>x</b>"}},
      {"a|b|c\n-|-|-\n1|2", {"a", "b", "c", "1", "2"}},
      {"---\n***", {}},
      {"<b>x</b> <img src=\"http://127.0.0.1:1/a.png\">",
       {"<b>x</b> <img src=\"http://127.0.0.1:1/a.png\">"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // A new pane for each case, so no text or pending state carries over from the one before.
    BuiltPane built(QString::fromUtf8(c.source));
    EXPECT_EQ(blockTexts(built.document()), c.texts);
  }
}

TEST(MarkdownPreviewPane, InlineFormsTakeTheirLook) {
  const CodeEditorThemePreset& preset = darkPreset();
  BuiltPane built("**bold** plain *italic* ~~gone~~ `a*b` [site](http://127.0.0.1:1/)");
  const QTextDocument* document = built.document();

  EXPECT_EQ(runWithText(document, "bold").format.fontWeight(), QFont::Bold);
  // The spaces belong to the looked-up text, since the plain run reaches from the end of the bold
  // word to the start of the italic one.
  const QTextCharFormat plain = runWithText(document, " plain ").format;
  EXPECT_EQ(plain.fontWeight(), QFont::Normal);
  EXPECT_FALSE(plain.fontItalic());
  EXPECT_EQ(plain.foreground().color(), preset.foreground);
  EXPECT_DOUBLE_EQ(plain.fontPointSize(), kFontSize);
  EXPECT_TRUE(runWithText(document, "italic").format.fontItalic());
  EXPECT_TRUE(runWithText(document, "gone").format.fontStrikeOut());

  const QTextCharFormat code = runWithText(document, " a*b ").format;
  EXPECT_EQ(code.background().color(), preset.gutterBackground);
  EXPECT_EQ(code.foreground().color(), HexInspectorView::charsColorOf(preset));
  EXPECT_DOUBLE_EQ(code.fontPointSize(), kFontSize - 0.5);
  // The order counts: Qt tries the families from first to last, with the generic one as the last
  // resort.
  EXPECT_EQ(code.fontFamilies().toStringList(), (QStringList{"SF Mono", "Menlo", "Monaco", "monospace"}));

  const QTextCharFormat link = runWithText(document, "site").format;
  EXPECT_EQ(link.foreground().color(), preset.activeLineNumber);
  EXPECT_TRUE(link.fontUnderline());
  // The link is only coloured and underlined. With no anchor in the format there is nothing to
  // follow, and the next check makes sure the address is not printed beside the label.
  EXPECT_FALSE(link.isAnchor());
  EXPECT_FALSE(document->toPlainText().contains("127.0.0.1"));
}

TEST(MarkdownPreviewPane, RawHtmlIsShownAsTextAndNothingIsLoaded) {
  BuiltPane built("<b>x</b>\n\n<img src=\"file:///etc/hostname\">\n\n<a href=\"http://127.0.0.1:1/\">go</a>");
  const QTextDocument* document = built.document();
  EXPECT_EQ(blockTexts(document), (QStringList{"<b>x</b>", "<img src=\"file:///etc/hostname\">",
                                               "<a href=\"http://127.0.0.1:1/\">go</a>"}));
  // Equal texts alone would not rule out a format set by a tag, so the runs are checked too: a
  // parsed <b> would show up here as bold weight.
  for (const TextRun& run : runsOf(document)) {
    SCOPED_TRACE(run.text.toStdString());
    EXPECT_FALSE(run.format.isImageFormat());
    EXPECT_FALSE(run.format.isAnchor());
    EXPECT_NE(run.format.fontWeight(), QFont::Bold);
  }
  // Even a resource asked for by name is not fetched.
  EXPECT_FALSE(built.pane.browser()
                   ->loadResource(QTextDocument::ImageResource, QUrl("file:///etc/hostname"))
                   .isValid());
  // With both switches off, the browser neither navigates to a link itself nor passes it to the
  // desktop. Being read-only must still leave the text selectable for copying.
  EXPECT_FALSE(built.pane.browser()->openLinks());
  EXPECT_FALSE(built.pane.browser()->openExternalLinks());
  EXPECT_TRUE(built.pane.browser()->isReadOnly());
  EXPECT_TRUE(built.pane.browser()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST(MarkdownPreviewPane, ListMarkersTakeTheirColours) {
  const CodeEditorThemePreset& preset = darkPreset();
  BuiltPane built("- [x] done\n- [ ] open\n- plain\n12. twelfth");
  const QTextDocument* document = built.document();
  // The marker is found without the space that follows it, which shows that it is a run of its own
  // with its own colour. The checked box has a fixed green, while the other markers follow the
  // preset.
  EXPECT_EQ(runWithText(document, "\u2611").format.foreground().color(), QColor::fromRgba(0xFF81C784));
  EXPECT_EQ(runWithText(document, "\u2610").format.foreground().color(), preset.lineNumber);
  const QTextCharFormat bullet = runWithText(document, "\u2022").format;
  EXPECT_EQ(bullet.foreground().color(), preset.activeLineNumber);
  EXPECT_EQ(bullet.fontWeight(), QFont::Bold);
  const TextRun number = runWithText(document, "12.");
  EXPECT_EQ(number.format.foreground().color(), preset.activeLineNumber);
  EXPECT_EQ(number.format.fontWeight(), QFont::DemiBold);
  // Indented by 10, wrapped lines under the text.
  EXPECT_GT(number.block.blockFormat().leftMargin(), 10);
  // A hanging indent: the negative text indent pulls the first line back to 10 while wrapped lines
  // start at the larger margin. For example, a margin of 34 needs an indent of -24.
  EXPECT_DOUBLE_EQ(number.block.blockFormat().leftMargin() + number.block.blockFormat().textIndent(), 10);
}

TEST(MarkdownPreviewPane, HeadingsTakeTheirSizeAndThePresetsColour) {
  const CodeEditorThemePreset& light = CodeLanguageRegistry::themeById("vs-light");
  struct Case {
    const CodeEditorThemePreset& preset;
    QRgb colour;
  };
  // The heading colour is separate from the preset's foreground, so it is given as a literal for
  // one dark and one light theme.
  const Case cases[] = {{darkPreset(), 0xFFE6EDF3}, {light, 0xFF1F2328}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset.id);
    BuiltPane built("# One\n## Two\n### Three\n#### Four\n##### Five\n###### Six", c.preset);
    const QTextDocument* document = built.document();
    struct Level {
      const char* text;
      double scale;
      bool ruled;
    };
    // At size 14 the scales give 23.8, 20.3, 17.5, 15.68, 14 and 14. Only the first two levels
    // have a line below them.
    const Level levels[] = {{"One", 1.7, true},    {"Two", 1.45, true},  {"Three", 1.25, false},
                            {"Four", 1.12, false}, {"Five", 1.0, false}, {"Six", 1.0, false}};
    for (const Level& level : levels) {
      SCOPED_TRACE(level.text);
      const TextRun run = runWithText(document, level.text);
      EXPECT_DOUBLE_EQ(run.format.fontPointSize(), kFontSize * level.scale);
      EXPECT_EQ(run.format.fontWeight(), QFont::Bold);
      EXPECT_EQ(run.format.foreground().color(), QColor::fromRgba(c.colour));
      QTextTable* table = tableOf(run.block);
      // The line under a heading is the bottom border of a one-cell table, so having a table and
      // being ruled must agree. The assertion works both ways: a missing table and an unwanted one
      // both fail.
      ASSERT_EQ(table != nullptr, level.ruled);
      if (!table) continue;
      const QTextTableCellFormat cell = table->cellAt(0, 0).format().toTableCellFormat();
      EXPECT_EQ(cell.bottomBorder(), 1);
      EXPECT_EQ(cell.topBorder(), 0);
      EXPECT_EQ(cell.bottomBorderBrush().color(), c.preset.divider);
      EXPECT_EQ(cell.bottomPadding(), 6);
    }
  }
}

TEST(MarkdownPreviewPane, BoxesTakeThePresetsColours) {
  const CodeEditorThemePreset& preset = darkPreset();
  // The order of the boxes in this source fixes the indexes used on the collected tables below.
  BuiltPane built("> quoted\n\n---\n\n```\ncode\n```\n\nh1|h2|h3\n--|--|--\n1|2");
  const QTextDocument* document = built.document();

  const TextRun quote = runWithText(document, "quoted");
  EXPECT_TRUE(quote.format.fontItalic());
  // The quote's text is the preset's foreground with its alpha lowered to 210, so it looks fainter
  // than body text.
  EXPECT_EQ(quote.format.foreground().color(),
            QColor(preset.foreground.red(), preset.foreground.green(), preset.foreground.blue(), 210));
  const QTextTableCellFormat quoteCell = tableOf(quote.block)->cellAt(0, 0).format().toTableCellFormat();
  EXPECT_EQ(quoteCell.leftBorder(), 3);
  EXPECT_EQ(quoteCell.rightBorder(), 0);
  EXPECT_EQ(quoteCell.leftBorderBrush().color(), preset.activeLineNumber);
  EXPECT_EQ(quoteCell.background().color(), preset.gutterBackground);

  const TextRun code = runWithText(document, "code");
  const QTextTableCellFormat codeCell = tableOf(code.block)->cellAt(0, 0).format().toTableCellFormat();
  EXPECT_EQ(codeCell.topBorder(), 1);
  EXPECT_EQ(codeCell.leftBorder(), 1);
  EXPECT_EQ(codeCell.topBorderBrush().color(), preset.divider);
  EXPECT_EQ(codeCell.leftPadding(), 12);
  EXPECT_EQ(codeCell.background().color(), preset.gutterBackground);

  // The rule: an empty box 16 high with a 1-px line.
  std::vector<QTextTable*> tables;
  // A table's cells follow one another in the document, so comparing with the last table found is
  // enough to list it once. The six cells of the final table add one entry.
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
    if (QTextTable* table = tableOf(block); table && (tables.empty() || tables.back() != table))
      tables.push_back(table);
  // Has to be fatal, because the code below indexes this vector up to 3.
  ASSERT_EQ(tables.size(), 4u);  // quote, rule, code, table
  const QTextTableCell ruleCell = tables[1]->cellAt(0, 0);
  EXPECT_EQ(ruleCell.firstCursorPosition().block().text(), QString());
  const QTextTableCellFormat ruleFormat = ruleCell.format().toTableCellFormat();
  EXPECT_EQ(ruleFormat.topBorder(), 1);
  EXPECT_EQ(ruleFormat.topBorderBrush().color(), preset.divider);
  // With a border of 1, the two paddings have to add up to 15.
  EXPECT_EQ(ruleFormat.topPadding() + ruleFormat.topBorder() + ruleFormat.bottomPadding(), 16);

  // The table: three columns, the short row padded, the header bold on the gutter.
  QTextTable* table = tables[3];
  ASSERT_EQ(table->rows(), 2);
  ASSERT_EQ(table->columns(), 3);
  // The source row "1|2" has two cells under three headers; the third is filled with an empty one
  // so that the grid stays complete.
  EXPECT_EQ(table->cellAt(1, 2).firstCursorPosition().block().text(), QString());
  for (int column = 0; column < 3; ++column) {
    SCOPED_TRACE(column);
    const QTextTableCellFormat header = table->cellAt(0, column).format().toTableCellFormat();
    EXPECT_EQ(header.background().color(), preset.gutterBackground);
    EXPECT_EQ(header.leftPadding(), 10);
    EXPECT_EQ(header.topPadding(), 6);
    EXPECT_EQ(header.bottomBorder(), 1);
    EXPECT_EQ(header.bottomBorderBrush().color(), preset.divider);
    // Body cells have no brush at all, so the pane's own background shows through.
    EXPECT_EQ(table->cellAt(1, column).format().background().style(), Qt::NoBrush);
  }
  EXPECT_EQ(runWithText(document, "h2").format.fontWeight(), QFont::Bold);
  EXPECT_EQ(runWithText(document, "2").format.fontWeight(), QFont::Normal);
}

TEST(MarkdownPreviewPane, CodeIsHighlightedInUnbrokenLines) {
  const CodeEditorThemePreset& preset = darkPreset();
  // 28 characters and 400 more: even at one pixel per character the line would be 428 wide, more
  // than the pane's 320, so it cannot fit without wrapping or scrolling.
  const QString longLine = "int main() { return 0; } // " + QString(400, 'x');
  MarkdownPreviewPane pane(preset, kFontSize);
  pane.setText("```cpp\n" + longLine + "\nint second;\n```");
  pane.resize(320, 400);
  pane.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
  const QTextDocument* document = pane.browser()->document();
  EXPECT_EQ(blockTexts(document), (QStringList{longLine, "int second;"}));

  bool highlighted = false;
  for (const TextRun& run : runsOf(document)) {
    if (run.block.text().isEmpty()) continue;
    SCOPED_TRACE(run.text.toStdString());
    EXPECT_TRUE(run.block.blockFormat().nonBreakableLines());
    EXPECT_DOUBLE_EQ(run.format.fontPointSize(), kFontSize - 0.5);
    // One run in another colour than the foreground is enough. Which tokens get which colour is
    // not checked here, so changes to the highlighter's rules do not break this test.
    highlighted = highlighted || run.format.foreground().color() != preset.foreground;
  }
  EXPECT_TRUE(highlighted);
  // Polled, since the scroll range may be updated only after further events. A range above zero
  // shows that the long line scrolls sideways instead of being wrapped.
  EXPECT_TRUE(waitUntil([&] { return pane.browser()->horizontalScrollBar()->maximum() > 0; }));
}

TEST(MarkdownPreviewPane, QuickChangesAreDrawnOnce) {
  MarkdownPreviewPane pane(darkPreset(), kFontSize);
  QSignalSpy rebuilt(&pane, &MarkdownPreviewPane::rebuilt);
  pane.setText("first");
  EXPECT_EQ(rebuilt.count(), 0) << "nothing is drawn while hidden";
  EXPECT_TRUE(pane.rebuildPending());
  pane.show();
  // Becoming visible draws what waits at once.
  EXPECT_EQ(rebuilt.count(), 1);
  EXPECT_EQ(blockTexts(pane.browser()->document()), QStringList{"first"});

  // Forgets the draw made by show(), so that the counts below cover only the burst of changes.
  rebuilt.clear();
  // Four texts and one font size are five changes made without returning to the event loop. They
  // must end in a single rebuild that uses the last text and the new size of 15.
  for (const char* text : {"# o", "# on", "# one", "# one\n\ntwo"}) pane.setText(text);
  pane.setFontSize(kFontSize + 1);
  EXPECT_EQ(rebuilt.count(), 0);
  EXPECT_TRUE(pane.rebuildPending());
  // Runs the event loop until the signal comes. The ten seconds are an upper limit for slow
  // machines, not a delay that is always spent.
  ASSERT_TRUE(rebuilt.wait(10000));
  EXPECT_EQ(rebuilt.count(), 1);
  EXPECT_FALSE(pane.rebuildPending());
  EXPECT_EQ(blockTexts(pane.browser()->document()), (QStringList{"one", "two"}));
  EXPECT_DOUBLE_EQ(runWithText(pane.browser()->document(), "two").format.fontPointSize(), kFontSize + 1);

  // Setting what is already shown starts nothing.
  pane.setText("# one\n\ntwo");
  pane.setFontSize(kFontSize + 1);
  // All three setters have to compare with the current value; a setter that always scheduled a
  // rebuild would leave one pending here.
  pane.setPreset(darkPreset());
  EXPECT_FALSE(pane.rebuildPending());
}

TEST(MarkdownPreviewPane, RebuildKeepsTheScrollPosition) {
  QString source;
  for (int i = 0; i < 200; ++i)
    source += QStringLiteral("## Section %1\n\nSome text for section %1.\n\n").arg(i);
  MarkdownPreviewPane pane(darkPreset(), kFontSize);
  pane.setText(source);
  pane.resize(400, 300);
  pane.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
  QScrollBar* vertical = pane.browser()->verticalScrollBar();
  // A scroll bar clamps its value to its range, so 1500 can be set only once the layout has made
  // the range long enough. The spare 500 keeps it reachable after the rebuild.
  ASSERT_TRUE(waitUntil([&] { return vertical->maximum() > 2000; }));
  vertical->setValue(1500);
  // Created after the first draw, so the wait below can only be ended by the rebuild that the new
  // text causes.
  QSignalSpy rebuilt(&pane, &MarkdownPreviewPane::rebuilt);
  // The text is added at the end, which leaves everything above the scroll position at its old
  // height, so the same value still means the same place.
  pane.setText(source + "more");
  ASSERT_TRUE(rebuilt.wait(10000));
  EXPECT_EQ(vertical->value(), 1500);
}

TEST(MarkdownPreviewPane, NewPresetRecoloursHeaderAndBlocks) {
  const CodeEditorThemePreset& light = CodeLanguageRegistry::themeById("vs-light");
  MarkdownPreviewPane pane(darkPreset(), kFontSize);
  pane.setText("body");
  pane.rebuildNow();
  pane.setPreset(light);
  EXPECT_TRUE(pane.rebuildPending());
  // Draws at once although the pane was never shown; while it is hidden, the change would
  // otherwise stay pending.
  pane.rebuildNow();
  EXPECT_EQ(runWithText(pane.browser()->document(), "body").format.foreground().color(), light.foreground);
  EXPECT_EQ(pane.headerLabel()->text(), "MARKDOWN PREVIEW");
  EXPECT_EQ(pane.headerLabel()->palette().color(QPalette::WindowText), light.lineNumber);
  EXPECT_EQ(pane.browser()->palette().color(QPalette::Base), light.background);
}

TEST(MarkdownPreviewPane, DrawsAPreviewOnThePresetsColours) {
  const CodeEditorThemePreset& preset = darkPreset();
  MarkdownPreviewPane pane(preset, kFontSize);
  pane.setText(
      "# Release notes\n"
      "The preview draws **bold**, *italic*, ~~struck~~, `inline code` and [links](http://127.0.0.1:1/).\n"
      "\n"
      "## Tasks\n"
      "- [x] Parse the blocks\n"
      "- [ ] Draw the tables\n"
      "- A plain bullet\n"
      "1. First\n"
      "2. Second\n"
      "\n"
      "> A quote with *emphasis*\n"
      "\n"
      "```cpp\n"
      "int main() {\n"
      "  return answer(42); // the reply\n"
      "}\n"
      "```\n"
      "\n"
      "| Name | Kind | Size |\n"
      "|------|:----:|-----:|\n"
      "| notes.md | markdown | 1.2 KB |\n"
      "| main.cpp | cpp |\n"
      "\n"
      "---\n"
      "### The end\n");
  pane.resize(640, 1000);
  pane.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
  const QImage image = pane.grab().toImage();
  QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  // Saved before the pixel checks, so that when one of them fails there is a picture to look at.
  ASSERT_TRUE(image.save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/markdown_preview.png")));

  // Two sample points near the edges, away from text: the header strip at the top and the empty
  // area in the bottom right corner.
  EXPECT_EQ(image.pixelColor(pane.width() / 2, 3), preset.gutterBackground);
  EXPECT_EQ(image.pixelColor(pane.width() - 3, pane.height() - 3), preset.background);
  QSet<QRgb> colours;
  int gutter = 0;
  int divider = 0;
  // Starts below the header, which has the gutter colour as well. Its pixels could pass the gutter
  // check by themselves: 30 rows of 640 make 19200, well over 5000.
  for (int y = 30; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      colours.insert(pixel);
      // The comparison adds 1 for an exact match and 0 otherwise, so blended pixels at the edges
      // of letters are not counted.
      gutter += pixel == preset.gutterBackground.rgb();
      divider += pixel == preset.divider.rgb();
    }
  }
  // Smoothed letter edges blend text and background colours, which takes the count far beyond the
  // handful of colours in the preset; a blank or unformatted picture would stay low.
  EXPECT_GT(colours.size(), 50) << "text drawn in several colours";
  EXPECT_GT(gutter, 5000) << "code, quote and table header boxes";
  EXPECT_GT(divider, 500) << "rules, box borders and the grid";
}

}  // namespace
}  // namespace ternova
