/*
 * Turns markdown text into a styled, read-only document and redraws it when the text, colours or
 * font size change. The setters store the new value and raise a shared dirty flag; a restarted
 * timer, or the pane being shown, then leads through rebuildNow() to rebuild(). That parses the
 * text and feeds the blocks in order to a fresh builder, which appends them as text blocks or as
 * tables used as boxes. The builder's cursor and two flags carry over from block to block. The
 * scroll position must be read before the document is cleared, and the document cleared before the
 * builder starts.
 */
#include "editor/markdown_preview_pane.h"

#include <QFontMetricsF>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextFrame>
#include <QTextTable>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <string>

#include "core/markdown_blocks.h"
#include "editor/code_language_registry.h"
#include "editor/hex_inspector_view.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

constexpr qreal kOuterSpace = 18;
constexpr qreal kBlockGap = 10;
constexpr qreal kItemIndent = 10;
constexpr int kHeaderHeight = 28;

const QStringList& monospaceFamilies() {
  static const QStringList families{QStringLiteral("SF Mono"), QStringLiteral("Menlo"),
                                    QStringLiteral("Monaco"), QStringLiteral("monospace")};
  return families;
}

void setMonospace(QTextCharFormat& format, qreal size) {
  format.setFontFamily(monospaceFamilies().front());
  format.setFontFamilies(monospaceFamilies());
  // The hint and the fixed pitch steer Qt's font matching to a fixed-width face when none of the
  // listed families is installed.
  format.setFontStyleHint(QFont::Monospace);
  format.setFontFixedPitch(true);
  format.setFontPointSize(size);
}

/// The sizes of a heading relative to the body text, by level.
qreal headingScale(std::int64_t level) {
  // The factor multiplies the body size: at 13 points a level 1 heading is 13 × 1.7 = 22.1 points.
  // Levels from 5 on keep the body size and stand out by weight and colour alone.
  switch (level) {
    case 1:
      return 1.7;
    case 2:
      return 1.45;
    case 3:
      return 1.25;
    case 4:
      return 1.12;
    default:
      return 1.0;
  }
}

QColor withAlpha(QColor color, int alpha) {
  color.setAlpha(alpha);
  return color;
}

/// Shows only what the preview inserts itself: no image, style sheet or page
/// is ever fetched, whatever a document might name.
class PreviewBrowser : public QTextBrowser {
 public:
  using QTextBrowser::QTextBrowser;

  QVariant loadResource(int, const QUrl&) override { return {}; }
};

/// Per side of a cell: top, right, bottom, left.
struct Sides {
  // The order matters, as callers fill this with bare braces: {0, 0, 0, 3} is a bar 3 wide on the
  // left, and {8, 12, 8, 12} is 8 above and below with 12 at the sides.
  qreal top = 0;
  qreal right = 0;
  qreal bottom = 0;
  qreal left = 0;
};

/// Appends the blocks to a document, one after another. Boxes (code, quotes,
/// rules, tables, ruled headings) are tables; the document keeps an empty
/// block before and after each, which is shrunk to nothing.
class BlockBuilder {
 public:
  // Expects an empty document: the cursor starts at its beginning, and freeBlock_ starts true
  // because the one block every empty document has can be used right away.
  BlockBuilder(QTextDocument* document, const CodeEditorThemePreset& preset, double fontSize)
      : document_(document), cursor_(document), preset_(preset), fontSize_(fontSize) {
    QFont font;
    font.setPointSizeF(fontSize);
    base_.setFont(font);
    base_.setForeground(preset.foreground);
    baseBlock_.setLineHeight(150, QTextBlockFormat::ProportionalHeight);
    spacerBlock_.setLineHeight(0, QTextBlockFormat::FixedHeight);
    spacerChar_.setFontPointSize(1);
    // The first block starts out as a spacer. If a box comes first, this block stays above it
    // without taking up height; if text comes first, textBlock() overwrites both formats.
    cursor_.setBlockFormat(spacerBlock_);
    cursor_.setBlockCharFormat(spacerChar_);
  }

  void add(const MdBlock& block) {
    switch (block.type) {
      case MdBlockType::heading:
        addHeading(block);
        break;
      case MdBlockType::paragraph: {
        insertSpans(textBlock(baseBlock_, base_), block.text, base_);
        break;
      }
      case MdBlockType::code:
        addCode(block);
        break;
      case MdBlockType::quote:
        addQuote(block);
        break;
      case MdBlockType::bullet:
        addBullet(block);
        break;
      case MdBlockType::numbered: {
        // For a numbered item `level` holds its number, not a depth: level 3 gives the marker
        // "3.".
        QTextCharFormat marker = base_;
        marker.setForeground(preset_.activeLineNumber);
        marker.setFontWeight(QFont::DemiBold);
        addItem(QString::number(block.level) + QLatin1Char('.'), marker, block.text);
        break;
      }
      case MdBlockType::hr:
        addRule();
        break;
      case MdBlockType::table:
        addTable(block);
        break;
    }
    // Cleared only after the block is built, because gapAbove() reads it during the build.
    first_ = false;
  }

 private:
  // Gaps lie above a block, never below, so two neighbours are 10 apart and not 20. The first
  // block has none and sits right at the document's margin.
  qreal gapAbove() const { return first_ ? 0 : kBlockGap; }

  /// A new top-level text block, or the free one after a box.
  QTextCursor& textBlock(QTextBlockFormat format, const QTextCharFormat& charFormat) {
    // `format` is a copy, so the margin set here does not leak into baseBlock_, which callers pass
    // again and again.
    format.setTopMargin(gapAbove());
    // After a box the cursor already stands in an empty block. Inserting another would leave that
    // one as a stray line, so it is restyled from spacer to text instead.
    if (freeBlock_) {
      cursor_.setBlockFormat(format);
      cursor_.setBlockCharFormat(charFormat);
    } else {
      cursor_.insertBlock(format, charFormat);
    }
    freeBlock_ = false;
    return cursor_;
  }

  /// A box of `rows` × `columns` cells after the last block; `fullWidth`
  /// spans the pane, else the cells take what their text needs.
  QTextTable* box(int rows, int columns, bool fullWidth) {
    // After text, the cursor's block is in use, so a new spacer has to go in front of the table.
    // After another box the free spacer serves both: it ends the one and precedes the next.
    if (!freeBlock_) cursor_.insertBlock(spacerBlock_, spacerChar_);
    QTextTableFormat format;
    format.setBorderCollapse(true);
    format.setBorder(0);
    format.setCellSpacing(0);
    format.setCellPadding(0);
    format.setMargin(0);
    // The gap belongs to the table itself, since the spacer above it has no height to give.
    format.setTopMargin(gapAbove());
    format.setAlignment(Qt::AlignLeft);
    if (fullWidth) format.setWidth(QTextLength(QTextLength::PercentageLength, 100));
    QTextTable* table = cursor_.insertTable(rows, columns, format);
    // insertTable() leaves the cursor in the first cell. It has to move to the end of the root
    // frame, the empty block after the table, or the next block would be built inside this one.
    cursor_ = document_->rootFrame()->lastCursorPosition();
    // The block after the table needs the spacer formats too, else it would show as a blank line
    // between two boxes or at the document's end.
    cursor_.setBlockFormat(spacerBlock_);
    cursor_.setBlockCharFormat(spacerChar_);
    freeBlock_ = true;
    return table;
  }

  /// Sets a cell's borders (all in `borderColor`), inner space and background;
  /// the cursor at its start. The cell's format is the char format of its
  /// first block: style that block with mergeBlockCharFormat only.
  static QTextCursor styleCell(QTextTableCell cell, Sides border, const QColor& borderColor, Sides padding,
                               const QColor& background = {}) {
    QTextTableCellFormat format;
    const QBrush brush(borderColor);
    format.setTopBorder(border.top);
    format.setRightBorder(border.right);
    format.setBottomBorder(border.bottom);
    format.setLeftBorder(border.left);
    format.setBorderBrush(brush);
    format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
    format.setTopPadding(padding.top);
    format.setRightPadding(padding.right);
    format.setBottomPadding(padding.bottom);
    format.setLeftPadding(padding.left);
    // The default QColor is invalid and leaves the background unset, so the pane's own colour
    // shows through.
    if (background.isValid()) format.setBackground(background);
    cell.setFormat(format);
    // Callers fill the cell through this separate cursor, while cursor_ stays behind the box,
    // ready for the next block.
    return cell.firstCursorPosition();
  }

  void insertSpans(QTextCursor& cursor, const std::string& text, const QTextCharFormat& base) const {
    for (const MdSpan& span : inlineSpans(text)) {
      QString content = QString::fromStdString(span.text);
      // Each span starts again from `base`. Bold in one span does not run on into the next, yet a
      // quote's italics or a header cell's weight stay in all of them.
      QTextCharFormat format = base;
      switch (span.kind) {
        case MdSpanKind::plain:
          break;
        case MdSpanKind::code: {
          // The added blanks take the background as well, so the shaded patch reaches a little
          // past the code on both sides.
          content = QLatin1Char(' ') + content + QLatin1Char(' ');
          // fontPointSize() returns 0 when the format sets no size, which would make the size
          // below negative; fontSize_ stands in then. Code is drawn half a point smaller than the
          // text around it, 12.5 in a 13-point paragraph.
          const qreal size = base.hasProperty(QTextFormat::FontPointSize) ? base.fontPointSize() : fontSize_;
          setMonospace(format, size - 0.5);
          format.setBackground(preset_.gutterBackground);
          format.setForeground(HexInspectorView::charsColorOf(preset_));
          break;
        }
        case MdSpanKind::bold:
          format.setFontWeight(QFont::Bold);
          break;
        case MdSpanKind::strike:
          format.setFontStrikeOut(true);
          break;
        case MdSpanKind::italic:
          format.setFontItalic(true);
          break;
        case MdSpanKind::link:
          // The label only; it is not an anchor, so a click does nothing.
          format.setForeground(preset_.activeLineNumber);
          format.setFontUnderline(true);
          break;
      }
      cursor.insertText(content, format);
    }
  }

  void addHeading(const MdBlock& block) {
    QTextCharFormat format = base_;
    format.setFontPointSize(fontSize_ * headingScale(block.level));
    format.setFontWeight(QFont::Bold);
    format.setForeground(preset_.isLight ? theme::kHeadingLight : theme::kHeadingDark);
    const QString text = QString::fromStdString(block.text);
    if (block.level > 2) {
      textBlock(QTextBlockFormat(), format).insertText(text, format);
      return;
    }
    // Levels 1 and 2 are ruled off below.
    QTextTable* table = box(1, 1, true);
    // The rule is the cell's bottom border, 1 thick, with 6 of space between it and the text. As
    // the box has full width, the rule spans the pane however short the heading is.
    QTextCursor cursor = styleCell(table->cellAt(0, 0), {0, 0, 1, 0}, preset_.divider, {0, 0, 6, 0});
    cursor.mergeBlockCharFormat(format);
    cursor.insertText(text, format);
  }

  void addCode(const MdBlock& block) {
    QTextTable* table = box(1, 1, true);
    QTextCursor cursor = styleCell(table->cellAt(0, 0), {1, 1, 1, 1}, preset_.divider, {12, 12, 12, 12},
                                   preset_.gutterBackground);
    QTextBlockFormat lines;
    lines.setLineHeight(140, QTextBlockFormat::ProportionalHeight);
    lines.setNonBreakableLines(true);  // long lines scroll sideways
    QTextCharFormat mono;
    setMonospace(mono, fontSize_ - 0.5);
    mono.setForeground(preset_.foreground);
    // Set while the cell is still empty: when Qt inserts text with line breaks, each new block
    // takes over the format of the current one, so the later lines get the same height and do not
    // wrap either.
    cursor.setBlockFormat(lines);
    cursor.mergeBlockCharFormat(mono);
    // A code block without a language is passed on with an empty name.
    const std::string language = block.language.value_or(std::string());
    CodeLanguageRegistry::highlightSnippet(cursor, mono, QString::fromStdString(block.text), language,
                                           preset_);
  }

  void addQuote(const MdBlock& block) {
    QTextTable* table = box(1, 1, true);
    // Only the left border has a width, which makes the bar beside the quote.
    QTextCursor cursor = styleCell(table->cellAt(0, 0), {0, 0, 0, 3}, preset_.activeLineNumber,
                                   {8, 12, 8, 12}, preset_.gutterBackground);
    QTextCharFormat format = base_;
    format.setFontItalic(true);
    // 210 of 255 is about 82 % opacity, so quoted text looks slightly paler than the body. The
    // same format is the base for the spans, which keeps the italics under their own styles.
    format.setForeground(withAlpha(preset_.foreground, 210));
    cursor.setBlockFormat(baseBlock_);
    cursor.mergeBlockCharFormat(format);
    insertSpans(cursor, block.text, format);
  }

  void addBullet(const MdBlock& block) {
    const std::string_view text = block.text;
    // The blank after the bracket is part of the test: "[x] Buy milk" is a ticked task, while
    // "[x]" alone or "[x]Buy" stays an ordinary bullet and shows its brackets.
    const bool ticked = text.starts_with("[x] ") || text.starts_with("[X] ");
    const bool open = text.starts_with("[ ] ");
    QTextCharFormat marker = base_;
    if (ticked) {
      marker.setForeground(theme::kSecondary);
      // Drops the four characters matched above: "[x] Buy milk" leaves "Buy milk".
      addItem(QStringLiteral("\u2611"), marker, block.text.substr(4));
    } else if (open) {
      marker.setForeground(preset_.lineNumber);
      addItem(QStringLiteral("\u2610"), marker, block.text.substr(4));
    } else {
      marker.setForeground(preset_.activeLineNumber);
      marker.setFontWeight(QFont::Bold);
      addItem(QStringLiteral("\u2022"), marker, block.text);
    }
  }

  /// An item row indented by 10: the marker, a blank, then the text; wrapped
  /// lines start under the text, not under the marker.
  void addItem(const QString& marker, const QTextCharFormat& markerFormat, const std::string& text) {
    const QString lead = marker + QLatin1Char(' ');
    // Each part is measured in the font it is drawn with below, the marker in its own and the
    // blank in the body's. Measured otherwise, a bold marker would push the first line out of step
    // with the wrapped ones.
    const qreal leadWidth = QFontMetricsF(markerFormat.font()).horizontalAdvance(marker) +
                            QFontMetricsF(base_.font()).horizontalAdvance(QLatin1Char(' '));
    QTextBlockFormat format = baseBlock_;
    format.setLeftMargin(kItemIndent + leadWidth);
    // The negative indent pulls only the first line back. With a lead of 16 the left margin is 10
    // + 16 = 26, so the marker starts at 26 - 16 = 10 and wrapped lines start at 26.
    format.setTextIndent(-leadWidth);
    QTextCursor& cursor = textBlock(format, base_);
    cursor.insertText(marker, markerFormat);
    cursor.insertText(QStringLiteral(" "), base_);
    insertSpans(cursor, text, base_);
  }

  /// A line 1 thick in the middle of a box 16 high.
  void addRule() {
    QTextTable* table = box(1, 1, true);
    QTextCursor cursor = styleCell(table->cellAt(0, 0), {1, 0, 0, 0}, preset_.divider, {7, 0, 8, 0});
    // A cell cannot be without a block. The spacer formats flatten this one, so that it does not
    // add a line of text to the height made up by the border and paddings.
    cursor.setBlockFormat(spacerBlock_);
    cursor.mergeBlockCharFormat(spacerChar_);
  }

  void addTable(const MdBlock& block) {
    // A table without rows draws nothing; Qt cannot insert a table of zero rows, and box() would
    // have none to return.
    if (block.rows.empty()) return;
    // Starting at 1 keeps the column count valid even if every row is empty. Otherwise the longest
    // row decides: rows of 2, 3 and 1 cells make 3 columns.
    std::size_t columns = 1;
    for (const auto& row : block.rows) columns = std::max(columns, row.size());
    QTextTable* table = box(static_cast<int>(block.rows.size()), static_cast<int>(columns), false);
    QTextBlockFormat cellBlock = baseBlock_;
    cellBlock.setNonBreakableLines(true);  // a wide table scrolls sideways
    QTextCharFormat headerFormat = base_;
    headerFormat.setFontWeight(QFont::Bold);
    for (std::size_t r = 0; r < block.rows.size(); ++r) {
      const bool header = r == 0;
      const QTextCharFormat& format = header ? headerFormat : base_;
      for (std::size_t c = 0; c < columns; ++c) {
        // Cells are styled for the full width, so a short row still gets its borders.
        QTextCursor cursor =
            styleCell(table->cellAt(static_cast<int>(r), static_cast<int>(c)), {1, 1, 1, 1}, preset_.divider,
                      {6, 10, 6, 10}, header ? preset_.gutterBackground : QColor());
        cursor.setBlockFormat(cellBlock);
        cursor.mergeBlockCharFormat(format);
        // Rows may be shorter than the table; their missing cells stay empty instead of being read
        // past the end of the row.
        if (c < block.rows[r].size()) insertSpans(cursor, block.rows[r][c], format);
      }
    }
  }

  QTextDocument* document_;
  QTextCursor cursor_;
  // A reference, so the preset must outlive the builder. rebuild() passes the pane's own copy and
  // drops the builder when it returns.
  const CodeEditorThemePreset& preset_;
  double fontSize_;
  QTextCharFormat base_;
  QTextBlockFormat baseBlock_;
  QTextBlockFormat spacerBlock_;
  QTextCharFormat spacerChar_;
  /// The cursor's block is the empty one after a box (or the document's
  /// first), free for the next text.
  bool freeBlock_ = true;
  bool first_ = true;
};

// Decides whether setPreset() does anything. A preset field that the preview draws with has to be
// compared here, or a change to it alone would be ignored.
bool sameColors(const CodeEditorThemePreset& a, const CodeEditorThemePreset& b) {
  return a.id == b.id && a.isLight == b.isLight && a.background == b.background &&
         a.gutterBackground == b.gutterBackground && a.divider == b.divider && a.foreground == b.foreground &&
         a.lineNumber == b.lineNumber && a.activeLineNumber == b.activeLineNumber &&
         a.selection == b.selection && a.highlightStyles == b.highlightStyles;
}

}  // namespace

MarkdownPreviewPane::MarkdownPreviewPane(const CodeEditorThemePreset& preset, double fontSize,
                                         QWidget* parent)
    : QWidget(parent), preset_(preset), fontSize_(fontSize) {
  headerBar_ = new QWidget(this);
  headerBar_->setFixedHeight(kHeaderHeight);
  auto* headerLayout = new QHBoxLayout(headerBar_);
  headerLayout->setContentsMargins(theme::kSpacingXl, 0, theme::kSpacingXl, 0);
  headerLabel_ = new QLabel(QStringLiteral("MARKDOWN PREVIEW"), headerBar_);
  headerLabel_->setTextFormat(Qt::PlainText);
  headerLayout->addWidget(headerLabel_, 1);
  headerRule_ = new QWidget(this);
  headerRule_->setFixedHeight(1);

  browser_ = new PreviewBrowser(this);
  browser_->setReadOnly(true);
  browser_->setOpenLinks(false);
  browser_->setOpenExternalLinks(false);
  browser_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // A width of 0 hides the caret, which keyboard selection would otherwise show.
  browser_->setCursorWidth(0);  // a preview: selection, but no caret
  browser_->setFrameShape(QFrame::NoFrame);
  browser_->setUndoRedoEnabled(false);
  browser_->document()->setDocumentMargin(kOuterSpace);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(headerBar_);
  layout->addWidget(headerRule_);
  layout->addWidget(browser_, 1);

  rebuildTimer_ = new QTimer(this);
  rebuildTimer_->setSingleShot(true);
  rebuildTimer_->setInterval(kRebuildDelayMs);
  // The pane may have been hidden while the timer ran. The change then stays marked as dirty, and
  // showEvent() draws it later.
  connect(rebuildTimer_, &QTimer::timeout, this, [this] {
    if (isVisible()) rebuildNow();
  });

  // Comes last because it colours the header, the rule and the browser, which must all exist. The
  // blocks are not built here: dirty_ starts true, so the first showing does that.
  applyChrome();
}

MarkdownPreviewPane::~MarkdownPreviewPane() = default;

void MarkdownPreviewPane::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  changed();
}

void MarkdownPreviewPane::setPreset(const CodeEditorThemePreset& preset) {
  if (sameColors(preset, preset_)) return;
  preset_ = preset;
  // The surrounding widgets take the new colours at once. The blocks carry colours in their own
  // formats, so they need the rebuild that changed() asks for.
  applyChrome();
  changed();
}

void MarkdownPreviewPane::setFontSize(double fontSize) {
  if (fontSize == fontSize_) return;
  fontSize_ = fontSize;
  changed();
}

void MarkdownPreviewPane::rebuildNow() {
  if (!dirty_) return;
  // Drops a waiting timer, as its change is about to be drawn. When the timer itself led here,
  // this does nothing.
  rebuildTimer_->stop();
  rebuild();
}

void MarkdownPreviewPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Changes made while hidden started no timer, so they are drawn here, without the delay.
  rebuildNow();
}

void MarkdownPreviewPane::changed() {
  dirty_ = true;
  // start() on a running timer begins the wait again: changes at 0, 100 and 200 ms give one
  // rebuild at 350 ms. While hidden, only the flag is kept.
  if (isVisible()) rebuildTimer_->start();
}

void MarkdownPreviewPane::applyChrome() {
  theme::fillBackground(this, preset_.background);
  theme::fillBackground(headerBar_, preset_.gutterBackground);
  theme::fillBackground(headerRule_, preset_.divider);
  QFont labelFont = headerLabel_->font();
  labelFont.setPointSizeF(theme::kBodyPointSize);
  labelFont.setBold(true);
  labelFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.7);
  headerLabel_->setFont(labelFont);
  QPalette labelPalette = headerLabel_->palette();
  labelPalette.setColor(QPalette::WindowText, preset_.lineNumber);
  headerLabel_->setPalette(labelPalette);

  QPalette palette = browser_->palette();
  palette.setColor(QPalette::Base, preset_.background);
  palette.setColor(QPalette::Text, preset_.foreground);
  palette.setColor(QPalette::Highlight, preset_.selection);
  palette.setColor(QPalette::HighlightedText, preset_.foreground);
  browser_->setPalette(palette);
}

void MarkdownPreviewPane::rebuild() {
  // Cleared first, so that a slot of rebuilt() that changes the text marks the pane dirty again
  // and that mark is not lost.
  dirty_ = false;
  QScrollBar* vertical = browser_->verticalScrollBar();
  QScrollBar* horizontal = browser_->horizontalScrollBar();
  // Read before clear(), which empties the document and with it the scroll range.
  const int top = vertical->value();
  const int left = horizontal->value();

  // Kept in a variable because the view passed to the parser points into it.
  const QByteArray source = text_.toUtf8();
  const std::vector<MdBlock> blocks = parseBlocks(std::string_view(source.constData(), source.size()));
  QTextDocument* document = browser_->document();
  QFont font = document->defaultFont();
  font.setPointSizeF(fontSize_);
  document->setDefaultFont(font);
  document->clear();
  document->setDocumentMargin(kOuterSpace);
  QTextCursor edit(document);
  // Edit blocks count for the whole document, so this one also covers the builder's cursor: the
  // inserts are laid out together at the end, not one by one.
  edit.beginEditBlock();
  BlockBuilder builder(document, preset_, fontSize_);
  for (const MdBlock& block : blocks) builder.add(block);
  edit.endEditBlock();

  // Puts the cursor at the start and drops any selection. It must precede the scroll values, as
  // setting a cursor can scroll to it.
  browser_->setTextCursor(QTextCursor(document));
  // Typing in the editor should not throw the reader back to the top.
  vertical->setValue(top);
  // A scroll bar limits the value to its range, so a preview that got smaller ends at its new
  // edge.
  horizontal->setValue(left);
  emit rebuilt();
}

}  // namespace ternova
