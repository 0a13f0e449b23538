/*
 * Builds hex views over generated bytes and reads the result back through the widgets: header
 * text, text blocks, colour ranges, row heights, scroll position and rendered pixels. The tests
 * share a small theme with known colours and a repeating byte pattern, so expected rows and
 * colours can be worked out without fixture files. Checks of text and formats need only a
 * constructed view, while those of geometry, clicks or pixels size and show it first. Two tests
 * also write a screenshot.
 */
#include "editor/hex_inspector_view.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QDir>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>

#include "base/bytes.h"
#include "core/hex_dump.h"
#include "editor/code_language_registry.h"

namespace ternova {
namespace {

/// The chrome colours of the default theme, and a "string" style.
CodeEditorThemePreset testPreset(bool withString = true) {
  CodeEditorThemePreset preset;
  preset.id = "test";
  // fromRgba reads 0xAARRGGBB and keeps the alpha, which the QColor constructor from a QRgb would
  // drop. The selection below depends on this: its leading 0x66 makes it translucent.
  preset.background = QColor::fromRgba(0xFF0D111C);
  preset.gutterBackground = QColor::fromRgba(0xFF101524);
  preset.divider = QColor::fromRgba(0xFF252D42);
  preset.foreground = QColor::fromRgba(0xFFD4D4D4);
  preset.activeLineNumber = QColor::fromRgba(0xFF00D2FF);
  preset.selection = QColor::fromRgba(0x66264F78);
  preset.highlightStyles["root"].color = QColor::fromRgba(0xFFD4D4D4);
  // Differs from the fallback colour 0xFFCE9178, so a test can tell which of the two was used.
  if (withString) preset.highlightStyles["string"].color = QColor::fromRgba(0xFF123456);
  return preset;
}

// Byte i is i * 7 modulo 256, so byte 37 is 259 - 256 = 3. As 7 is odd, all 256 values occur
// before the pattern repeats. Rows 16 apart therefore hold equal bytes and differ only in their
// offset.
trel::Bytes counting(std::size_t count) {
  trel::Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

TEST(HexInspectorView, HeaderSaysWhenTheViewIsCut) {
  struct Case {
    std::size_t length;
    const char* header;
    int rows;
  };
  // A row holds 16 bytes, so 20 bytes take 2 rows and 65536 take 4096. One byte more would need
  // row 4097, but the view stops at 64 KB and the header says so.
  const Case cases[] = {
      {0, "Binary file (0 B)", 1},  // an empty text area still has its one empty block
      {20, "Binary file (20 B)", 2},
      {65536, "Binary file (64.0 KB)", 4096},
      {65537, "Binary file (64.0 KB) \u2014 showing first 64.0 KB", 4096},
      {3 * 1048576, "Binary file (3.00 MB) \u2014 showing first 64.0 KB", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const trel::Bytes bytes = counting(c.length);
    HexInspectorView view(bytes, 13.5, testPreset(), {});
    EXPECT_EQ(view.headerText(), QString::fromUtf8(c.header));
    EXPECT_EQ(view.rows()->document()->blockCount(), c.rows);
    EXPECT_TRUE(view.rows()->isReadOnly());
  }
}

TEST(HexInspectorView, RowsAreTheDumpsRows) {
  // More than the 65536 bytes shown, so the last row must come from the cut and not from the end
  // of the data.
  const trel::Bytes bytes = counting(70000);
  HexInspectorView view(bytes, 13.5, testPreset(), {});
  const QTextDocument* document = view.rows()->document();
  std::string first;
  appendHexDumpRow(first, bytes, 0);
  std::string last;
  // Rows count from 0: row 4095 starts at 4095 * 16 = 65520, which is 0xfff0.
  appendHexDumpRow(last, bytes, 4095);
  EXPECT_EQ(document->firstBlock().text().toStdString(), first);
  EXPECT_EQ(document->lastBlock().text().toStdString(), last);
  // No truncation line among the rows: that is for the clipboard text only.
  EXPECT_EQ(document->lastBlock().text().left(8), QStringLiteral("0000fff0"));
}

TEST(HexInspectorView, ButtonCallsBack) {
  int calls = 0;
  const trel::Bytes bytes = counting(100);
  HexInspectorView view(bytes, 13.5, testPreset(), [&] { ++calls; });
  view.resize(900, 400);
  view.show();
  QToolButton* button = view.openAsTextButton();
  EXPECT_EQ(button->text(), QStringLiteral("Open as UTF-8 Text"));
  EXPECT_FALSE(button->icon().isNull());
  // Clicks the button's centre and delivers the events before returning, so the count can be
  // checked at once.
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(calls, 1);
}

/// The colour of the character at `column` of `block`.
QColor colorAt(const QTextBlock& block, int column) {
  // Reads the formats laid over the block by its layout, not the character formats stored in the
  // document.
  for (const QTextLayout::FormatRange& range : block.layout()->formats()) {
    if (column >= range.start && column < range.start + range.length)
      return range.format.foreground().color();
  }
  // An invalid colour equals none of the expected ones, so a column that no range covers fails the
  // test.
  return {};
}

TEST(HexInspectorView, EachRowHasThreeColouredRuns) {
  const CodeEditorThemePreset preset = testPreset();
  const trel::Bytes bytes = counting(24);  // a full row and a short one
  HexInspectorView view(bytes, 13.5, preset, {});
  for (QTextBlock block = view.rows()->document()->firstBlock(); block.isValid(); block = block.next()) {
    SCOPED_TRACE(block.blockNumber());
    // A block's length includes its paragraph separator, which has no column to check.
    const int length = block.length() - 1;
    for (int column = 0; column < length; ++column) {
      // Offset and its two spaces fill columns 0 to 9, the hex bytes 10 to 59, and the characters
      // start at 60. The short row is held to the same limits, so its missing bytes must be
      // padded.
      const QColor expected = column < 10   ? preset.activeLineNumber
                              : column < 60 ? preset.foreground
                                            : QColor::fromRgba(0xFF123456);
      EXPECT_EQ(colorAt(block, column), expected) << column;
    }
  }
}

TEST(HexInspectorView, RowsAreOnePointFourFontSizesApart) {
  const trel::Bytes bytes = counting(64);
  for (double fontSize : {9.0, 13.5, 28.0}) {
    SCOPED_TRACE(fontSize);
    HexInspectorView view(bytes, fontSize, testPreset(), {});
    view.resize(1600, 400);
    view.show();
    auto* layout = view.rows()->document()->documentLayout();
    const QTextBlock first = view.rows()->document()->firstBlock();
    // Uses the pixel size of the font really chosen, which can differ from the one requested. At
    // 14 pixels the expected height is 19.6, and 18.1 to 21.1 passes.
    const qreal expected = 1.4 * QFontInfo(view.rows()->font()).pixelSize();
    // Within the step of whole pixel sizes.
    EXPECT_NEAR(layout->blockBoundingRect(first).height(), expected, 1.5);
    EXPECT_EQ(layout->blockBoundingRect(first.next()).height(), layout->blockBoundingRect(first).height());
  }
}

TEST(HexInspectorView, OpensAtOffsetZero) {
  const trel::Bytes bytes = counting(65536);
  HexInspectorView view(bytes, 13.5, testPreset(), {});
  view.resize(900, 300);
  view.show();
  QPlainTextEdit* rows = view.rows();
  QScrollBar* scroll = rows->verticalScrollBar();
  // Once the rows are laid out there is something to scroll.
  ASSERT_TRUE(QTest::qWaitFor([&] { return scroll->maximum() > 0; }));
  // Lets work queued during layout run first, so a late scroll would still be caught below.
  QCoreApplication::processEvents();
  EXPECT_EQ(scroll->value(), scroll->minimum());
  EXPECT_EQ(rows->textCursor().position(), 0);
  // Asks which text lies at the top of the viewport, so the check doesn't rest on the scroll bar's
  // value alone.
  const QTextCursor top = rows->cursorForPosition(QPoint(1, 1));
  EXPECT_EQ(top.blockNumber(), 0);
  EXPECT_TRUE(top.block().text().startsWith(QStringLiteral("00000000  ")));
  // Saving doesn't create missing folders, so the directory has to exist first.
  QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  EXPECT_TRUE(view.grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/editor_hex_view_64k.png")));
}

TEST(HexInspectorView, CharactersWithoutAStringStyleAreSalmon) {
  EXPECT_EQ(HexInspectorView::charsColorOf(testPreset(false)), QColor::fromRgba(0xFFCE9178));
  EXPECT_EQ(HexInspectorView::charsColorOf(testPreset(true)), QColor::fromRgba(0xFF123456));
}

TEST(HexInspectorView, DrawsOnThePresetsColours) {
  const trel::Bytes bytes = counting(200);  // 13 rows, room below them
  const CodeEditorThemePreset& preset = CodeLanguageRegistry::themeById("ternova-dark");
  HexInspectorView view(bytes, 13.5, preset, {});
  view.resize(1100, 520);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  const QImage image = view.grab().toImage();
  QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  ASSERT_TRUE(image.save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/editor_hex_view.png")));
  // Header bar, rule under it, and the rows' background.
  const QPoint inHeader(view.width() / 2, 3);
  EXPECT_EQ(image.pixelColor(inHeader), preset.gutterBackground);
  // Ten pixels above the bottom edge, in the empty space under the last row.
  const QPoint belowRows(view.width() / 2, view.height() - 10);
  EXPECT_EQ(image.pixelColor(belowRows), preset.background);
  bool ruleFound = false;
  // The header's height isn't assumed: the scan goes down near the left edge through the upper
  // half until one pixel has exactly the divider colour.
  for (int y = 0; y < view.height() / 2 && !ruleFound; ++y)
    ruleFound = image.pixelColor(QPoint(2, y)) == preset.divider;
  EXPECT_TRUE(ruleFound);
}

}  // namespace
}  // namespace ternova
