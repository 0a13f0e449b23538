/*
 * Shows and edits a session's text in a plain-text widget with a gutter, folding, find highlights
 * and comment and indent commands. The session holds the document, settings, selection and scroll
 * position: its signals update the widget, and cursor and scroll changes are written back.
 * Painting goes in three layers: backgrounds, the base class's text, then fold markers and the
 * cursor. Folding only hides blocks, so code that moves the cursor has to reveal its block. Keys
 * that would edit a text still loading are queued and replayed in order.
 */
#include "editor/code_editor.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <climits>
#include <cmath>

#include "editor/code_highlighter.h"
#include "editor/code_language_registry.h"
#include "editor/file_editor_session.h"
#include "editor/find_controller.h"

namespace ternova {

namespace {

/// Space left of the line numbers and between them and the fold column.
constexpr int kNumberLeftPadding = 10;
constexpr int kNumberRightPadding = 6;
/// The width of the text cursor.
constexpr int kCursorWidth = 2;

// The families are tried in this order, and the style hint guides the choice when the system has
// none of them.
QFont editorFontOf(double size) {
  QStringList families;
  families << QStringLiteral("SF Mono") << QStringLiteral("Menlo") << QStringLiteral("Monaco")
           << QStringLiteral("Consolas") << QStringLiteral("Liberation Mono") << QStringLiteral("Courier New")
           << QStringLiteral("monospace");
  QFont font;
  font.setFamilies(families);
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  // The editor's sizes are logical pixels of the desktop's point grid.
  font.setPointSizeF(size);
  return font;
}

// Counts characters, not columns: a tab and a space each count as one, so the result can be added
// to a block's position.
int leadingWhitespace(const QString& text) {
  int n = 0;
  while (n < text.size() && (text[n] == QLatin1Char(' ') || text[n] == QLatin1Char('\t'))) ++n;
  return n;
}

// An empty line counts as blank too, both sides being 0.
bool isBlank(const QString& text) {
  return leadingWhitespace(text) == text.size();
}

/// Whether the document holds `token` at `position`.
bool holdsAt(const QTextDocument* document, int position, const QString& token) {
  // `characterCount()` includes the separator that ends the last block, so the text itself is one
  // shorter.
  if (position < 0 || position + token.size() > document->characterCount() - 1) return false;
  for (int i = 0; i < token.size(); ++i) {
    if (document->characterAt(position + i) != token[i]) return false;
  }
  return true;
}

}  // namespace

/// The strip left of the text: line numbers, fold arrows and the divider.
class CodeEditorGutter : public QWidget {
 public:
  explicit CodeEditorGutter(CodeEditor* editor) : QWidget(editor), editor_(editor) {
    setMouseTracking(false);
    setCursor(Qt::ArrowCursor);
  }

  QSize sizeHint() const override { return {editor_->gutterWidth(), 0}; }

 protected:
  void paintEvent(QPaintEvent* event) override { editor_->paintGutter(event); }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) editor_->gutterClicked(event->pos());
  }

 private:
  // Also the parent widget, which deletes the gutter.
  CodeEditor* editor_;
};

CodeEditor::CodeEditor(FileEditorSession& session, QWidget* parent)
    : QPlainTextEdit(parent), session_(session) {
  // While this is set, `storeScrollPosition` writes nothing, so the scroll bar changes of set-up
  // and first layout cannot replace the session's position.
  pendingScroll_ = session_.scrollPosition();
  setDocument(session_.document());
  // The gutter has to exist before `applySession` runs, which sets its width and repaints it.
  gutter_ = new CodeEditorGutter(this);
  setFrameShape(QFrame::NoFrame);
  setCursorWidth(kCursorWidth);

  connect(this, &QPlainTextEdit::blockCountChanged, this, [this] { updateGutterWidth(); });
  connect(this, &QPlainTextEdit::updateRequest, this, &CodeEditor::updateGutter);
  connect(this, &QPlainTextEdit::cursorPositionChanged, this, [this] { onCursorMoved(); });
  connect(this, &QPlainTextEdit::selectionChanged, this, [this] { syncSelectionToSession(); });
  connect(&session_, &FileEditorSession::cursorRevealRequested, this, [this] {
    // The session's selection is taken over first, so that `revealCursor` works from the new
    // cursor and not from the old one.
    syncSelectionFromSession();
    revealCursor();
  });
  connect(&session_, &EditorDocument::changed, this, [this] { applySession(); });
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { storeScrollPosition(); });
  connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { storeScrollPosition(); });

  // The settings come before the scroll position, since font and wrapping decide how far the
  // scroll bars reach.
  applySession();
  syncSelectionFromSession();
  updateGutterWidth();
  restoreScrollPosition();
}

CodeEditor::~CodeEditor() = default;

CodeHighlighter* CodeEditor::highlighter() const {
  return highlighter_;
}

void CodeEditor::applySession() {
  if (session_.disposed()) return;
  // A text still loading takes no edits: they would land in a document that
  // does not hold all of it yet.
  const bool readOnly = session_.readOnly() || session_.loading();
  // `flagsApplied_` gets the interaction flags set once even if `isReadOnly()` already agrees with
  // the session.
  if (readOnly != isReadOnly() || !flagsApplied_) {
    setReadOnly(readOnly);
    // Read-only text stays selectable, also with the keyboard.
    setTextInteractionFlags(readOnly ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                     : Qt::TextEditorInteraction);
    flagsApplied_ = true;
  }
  // The held keys are typed from the event loop and not in the middle of the session's change
  // signal. Several timers may be started before the first one fires; the later ones find the
  // queue empty and type nothing.
  if (!readOnly && !keysHeldDuringLoad_.empty())
    QTimer::singleShot(0, this, [this] { typeKeysHeldDuringLoad(); });
  const auto wrap = session_.wordWrap() ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap;
  if (lineWrapMode() != wrap) setLineWrapMode(wrap);

  bool metricsChanged = false;
  if (session_.fontSize() != appliedFontSize_) {
    appliedFontSize_ = session_.fontSize();
    setFont(editorFontOf(appliedFontSize_));
    metricsChanged = true;
  }
  // The tab stop is a distance in pixels, so a new font needs it worked out again even if the tab
  // size stays. With spaces 8 pixels wide and a tab size of 4 it is 32.
  if (metricsChanged || session_.tabSize() != appliedTabSize_) {
    appliedTabSize_ = session_.tabSize();
    setTabStopDistance(QFontMetricsF(font()).horizontalAdvance(QLatin1Char(' ')) * appliedTabSize_);
  }

  const CodeEditorThemePreset& preset = session_.theme();
  // Presets are compared by address, so this relies on the session handing out the same object as
  // long as the theme stays the same.
  if (&preset != appliedPreset_) {
    appliedPreset_ = &preset;
    QPalette colours = palette();
    colours.setColor(QPalette::Base, preset.background);
    colours.setColor(QPalette::Window, preset.background);
    colours.setColor(QPalette::Text, preset.foreground);
    colours.setColor(QPalette::Highlight, preset.selection);
    // Selected text keeps the colours of its syntax.
    colours.setBrush(QPalette::HighlightedText, QBrush(Qt::NoBrush));
    setPalette(colours);
    viewport()->setPalette(colours);
    // A new preset changes no metrics; the flag is set to get the gutter and the text repainted
    // below.
    metricsChanged = true;
  }

  updateHighlighter();
  if (metricsChanged) {
    updateGutterWidth();
    gutter_->update();
    viewport()->update();
  }
}

void CodeEditor::updateHighlighter() {
  // The highlighter is looked up among the document's children, so a second view of the same
  // document takes the one already there instead of adding another.
  if (highlighter_ == nullptr) {
    highlighter_ = document()->findChild<CodeHighlighter*>(QString(), Qt::FindDirectChildrenOnly);
  }
  const std::string& languageId = session_.languageId();
  if (highlighter_ == nullptr) {
    // Without a grammar, or beyond the size the grammar colours, a
    // highlighter would only visit every line for nothing. A loading text
    // is measured and coloured once it is all there.
    if (session_.loading()) return;
    // The limit is looked up once per language and kept, because this method runs on every session
    // change. An empty `highlightLimit_` means that the language has no highlight theme.
    if (languageId != checkedLanguage_) {
      checkedLanguage_ = languageId;
      const auto theme = CodeLanguageRegistry::buildHighlightTheme(languageId, session_.themeId());
      highlightLimit_ = theme ? std::optional<int>(theme->maxTextSize) : std::nullopt;
    }
    // A text exactly as long as the limit is still coloured. The length is checked on each call,
    // so a text that has shrunk far enough gets its highlighter with the next session change.
    if (!highlightLimit_ || document()->characterCount() - 1 > *highlightLimit_) return;
    highlighter_ = new CodeHighlighter(document());
    highlighter_->setLanguageAndTheme(languageId, session_.themeId());
    return;
  }
  // The highlighter's own state is compared, not a copy kept here, since another view of the
  // document can have switched it already.
  if (highlighter_->languageId() != languageId ||
      &highlighter_->preset() != &CodeLanguageRegistry::themeById(session_.themeId())) {
    highlighter_->setLanguageAndTheme(languageId, session_.themeId());
  }
}

void CodeEditor::setFindController(FindController* controller) {
  if (find_ == controller) return;
  // Cuts the signals of the previous controller, which could otherwise still select matches in
  // this view.
  if (find_) disconnect(find_, nullptr, this, nullptr);
  find_ = controller;
  if (controller != nullptr) {
    connect(controller, &FindController::changed, this, [this] { viewport()->update(); });
    connect(controller, &FindController::currentMatchActivated, this,
            [this](FindMatch match) { selectMatch(match); });
    // Handed over at once, because `onCursorMoved` would send it only with the next cursor move.
    controller->setAnchorPosition(textCursor().selectionStart());
  }
  // This also runs when the controller is taken away, to clear the highlights it left.
  viewport()->update();
}

// The gutter.

QFont CodeEditor::lineNumberFont(bool active) const {
  // The size already applied to the text is preferred, so that numbers and text match; the
  // session's size serves until there is one.
  QFont numbers = editorFontOf(appliedFontSize_ > 0 ? appliedFontSize_ : session_.fontSize());
  if (active) numbers.setWeight(QFont::DemiBold);
  return numbers;
}

int CodeEditor::lineNumberDigits() const {
  // Each division by 10 that the count allows adds a digit: 1234 goes to 123, 12 and 1, which
  // makes 4.
  int digits = 1;
  // The whole text's count, also while it loads: the gutter keeps its width.
  for (int n = session_.lineCount(); n >= 10; n /= 10) ++digits;
  return std::max(digits, kMinLineNumberDigits);
}

int CodeEditor::gutterWidth() const {
  const QFontMetricsF plain(lineNumberFont(false));
  const QFontMetricsF bold(lineNumberFont(true));
  // The widest digit of both weights sets the column, so a number still fits when its line becomes
  // the cursor line and turns bold.
  qreal digit = 0;
  for (char c = '0'; c <= '9'; ++c) {
    digit =
        std::max({digit, plain.horizontalAdvance(QLatin1Char(c)), bold.horizontalAdvance(QLatin1Char(c))});
  }
  // Digits 7.2 wide and 4 of them give 28.8, rounded up to 29; with the paddings of 10 and 6 that
  // is 45, to which the fold column and one pixel for the divider are added.
  return kNumberLeftPadding + static_cast<int>(std::ceil(digit * lineNumberDigits())) + kNumberRightPadding +
         kFoldColumnWidth + 1;
}

void CodeEditor::updateGutterWidth() {
  const int width = gutterWidth();
  // New margins resize the viewport, which can lead back here through `resizeEvent`. The
  // comparison ends that round.
  if (width != viewportMargins().left()) setViewportMargins(width, 0, 0, 0);
  const QRect area = contentsRect();
  gutter_->setGeometry(area.left(), area.top(), width, area.height());
}

void CodeEditor::updateGutter(const QRect& rect, int dy) {
  // The editor moves its scroll bar quietly when it scrolls to the cursor.
  if (dy != 0) storeScrollPosition();
  if (dy != 0) {
    // A scroll shifts the pixels already drawn, so only the strip that comes into view needs
    // painting.
    gutter_->scroll(0, dy);
  } else {
    gutter_->update(0, rect.y(), gutter_->width(), rect.height());
  }
  // An update of the whole viewport can follow a change of font or layout, so the width is checked
  // again then.
  if (rect.contains(viewport()->rect())) updateGutterWidth();
}

void CodeEditor::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  updateGutterWidth();
}

void CodeEditor::showEvent(QShowEvent* event) {
  QPlainTextEdit::showEvent(event);
  // The constructor's call came before the view was visible and left the position pending, so it
  // is applied once more here.
  restoreScrollPosition();
}

void CodeEditor::paintGutter(QPaintEvent* event) {
  const CodeEditorThemePreset& preset = session_.theme();
  QPainter painter(gutter_);
  const QRect area = event->rect();
  painter.fillRect(area, preset.gutterBackground);
  const int width = gutter_->width();
  painter.fillRect(QRect(width - 1, area.top(), 1, area.height()), preset.divider);

  const QFont plain = lineNumberFont(false);
  const QFont active = lineNumberFont(true);
  const QFontMetricsF plainMetrics(plain);
  const QFontMetricsF activeMetrics(active);
  // Counted from the right edge: one pixel of divider, the fold column, then the padding. Numbers
  // end here whatever their length.
  const qreal numbersRight = width - 1 - kFoldColumnWidth - kNumberRightPadding;
  const int cursorBlock = textCursor().blockNumber();
  const QPointF offset = contentOffset();

  QTextBlock block = firstVisibleBlock();
  while (block.isValid()) {
    const QRectF geometry = blockBoundingGeometry(block).translated(offset);
    if (geometry.top() > area.bottom()) break;
    if (block.isVisible() && geometry.bottom() >= area.top()) {
      const QTextLayout* layout = block.layout();
      // Taken from the first row of the block's layout, so a wrapped line has its number beside
      // its first row, level with the text. A block without laid-out rows falls back to the font's
      // ascent.
      const qreal baseline =
          layout != nullptr && layout->lineCount() > 0
              ? geometry.top() + layout->position().y() + layout->lineAt(0).y() + layout->lineAt(0).ascent()
              : geometry.top() + plainMetrics.ascent();
      const bool isCursorLine = block.blockNumber() == cursorBlock;
      const QString number = QString::number(block.blockNumber() + 1);
      painter.setFont(isCursorLine ? active : plain);
      painter.setPen(isCursorLine ? preset.activeLineNumber : preset.lineNumber);
      const qreal advance = (isCursorLine ? activeMetrics : plainMetrics).horizontalAdvance(number);
      painter.drawText(QPointF(numbersRight - advance, baseline), number);

      // The last block gets no arrow, as there is nothing after it to hide. Whether a region is
      // folded is not stored anywhere: a hidden next line says so.
      if (highlighter_ != nullptr && block.next().isValid() && highlighter_->startsFoldingRegion(block)) {
        // Level with the first line's text, which sits in the middle of its taller line.
        const qreal middle = layout != nullptr && layout->lineCount() > 0
                                 ? layout->lineAt(0).y() + layout->lineAt(0).height() / 2
                                 : geometry.height() / 2;
        paintFoldArrow(painter, QPointF(width - 1 - kFoldColumnWidth / 2.0, geometry.top() + middle),
                       !block.next().isVisible());
      }
    }
    block = block.next();
  }
}

void CodeEditor::paintFoldArrow(QPainter& painter, QPointF centre, bool folded) const {
  // A share of the line height, held between 3 and 6: a height of 20 gives 4.4. The arrow points
  // right for a folded region and down for an open one.
  const qreal size = std::clamp(QFontMetricsF(font()).height() * 0.22, 3.0, 6.0);
  QPainterPath arrow;
  if (folded) {
    arrow.moveTo(centre.x() - size / 2, centre.y() - size);
    arrow.lineTo(centre.x() + size / 2 + 1, centre.y());
    arrow.lineTo(centre.x() - size / 2, centre.y() + size);
  } else {
    arrow.moveTo(centre.x() - size, centre.y() - size / 2);
    arrow.lineTo(centre.x(), centre.y() + size / 2 + 1);
    arrow.lineTo(centre.x() + size, centre.y() - size / 2);
  }
  arrow.closeSubpath();
  // Pen, brush and antialiasing are put back afterwards, because `paintGutter` goes on drawing
  // with the same painter.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(session_.theme().foldIndicator);
  painter.drawPath(arrow);
  painter.restore();
}

void CodeEditor::gutterClicked(QPoint position) {
  // Clicks on the numbers do nothing. The edge is the one `paintGutter` uses to place its arrows,
  // so the two have to change together.
  if (position.x() < gutter_->width() - 1 - kFoldColumnWidth) return;
  // The top margin is 0, so gutter and viewport start at the same height and the gutter's y can be
  // used in the viewport unchanged.
  const QTextBlock block = cursorForPosition(QPoint(0, position.y())).block();
  if (block.isValid()) toggleFold(block.blockNumber());
}

// Folding.

std::optional<std::pair<QTextBlock, QTextBlock>> CodeEditor::foldRange(int blockNumber) const {
  // The result holds the blocks to hide, both ends included, without the line that opens the
  // region. A region opened in block 4 and closed in block 9 gives 5 to 8. Without a highlighter
  // there are no regions, and so no folds.
  const QTextBlock start = document()->findBlockByNumber(blockNumber);
  if (!start.isValid() || highlighter_ == nullptr || !highlighter_->startsFoldingRegion(start))
    return std::nullopt;
  const QTextBlock first = start.next();
  // The line that closes the region stays in sight; an unclosed region folds
  // to the end of the text.
  const QTextBlock end = highlighter_->findFoldingRegionEnd(start);
  const QTextBlock last = end.isValid() ? end.previous() : document()->lastBlock();
  // Catches a region with nothing between its ends: opened in block 4 and closed in block 5, it
  // has 5 as `first` but 4 as `last`.
  if (!first.isValid() || !last.isValid() || last.blockNumber() < first.blockNumber()) return std::nullopt;
  return std::make_pair(first, last);
}

bool CodeEditor::canFold(int blockNumber) const {
  return foldRange(blockNumber).has_value();
}

bool CodeEditor::isFolded(int blockNumber) const {
  const auto range = foldRange(blockNumber);
  // The first line speaks for the whole range, since `toggleFold` shows or hides all of it
  // together.
  return range && !range->first.isVisible();
}

bool CodeEditor::toggleFold(int blockNumber) {
  const auto range = foldRange(blockNumber);
  if (!range) return false;
  const auto [first, last] = *range;
  const bool fold = first.isVisible();
  // Unfolding shows every block of the range, so folds nested inside it are opened as well.
  setBlocksVisible(first, last, !fold);
  if (fold) {
    // The cursor never stays on a hidden line.
    const int position = textCursor().position();
    if (position >= first.position() && position < last.position() + last.length()) {
      QTextCursor cursor = textCursor();
      // The end of the line that opens the region. A block's length counts its separator, so one
      // less puts the cursor right behind the last character.
      cursor.setPosition(first.previous().position() + first.previous().length() - 1);
      setTextCursor(cursor);
    }
  }
  return true;
}

void CodeEditor::unfoldAll() {
  QTextBlock first;
  QTextBlock last;
  for (QTextBlock block = document()->firstBlock(); block.isValid(); block = block.next()) {
    if (block.isVisible()) continue;
    // Only the outer ends of the hidden lines are kept, and one call shows all between them.
    // `foldsChanged` is thus emitted once however many folds there were, and not at all if nothing
    // was hidden.
    if (!first.isValid()) first = block;
    last = block;
  }
  if (first.isValid()) setBlocksVisible(first, last, true);
}

void CodeEditor::setBlocksVisible(const QTextBlock& first, const QTextBlock& last, bool visible) {
  for (QTextBlock block = first; block.isValid(); block = block.next()) {
    block.setVisible(visible);
    // `last` is included and must not lie before `first`, or the loop would run on to the end of
    // the document.
    if (block == last) break;
  }
  const int from = first.position();
  const int to = std::min(last.position() + last.length(), document()->characterCount());
  // Changing a block's visibility does not lay the text out again by itself. Marking the range
  // dirty makes the layout take the new heights into account.
  document()->markContentsDirty(from, to - from);
  viewport()->update();
  gutter_->update();
  emit foldsChanged();
}

void CodeEditor::revealBlock(const QTextBlock& target) {
  // Unfold the regions hiding the block, innermost last.
  for (int guard = 0; guard < 64 && !target.isVisible(); ++guard) {
    // Climbs to the nearest visible line above, which is where a fold hiding the block would
    // start. The round limit ends the search even if the block stays hidden.
    QTextBlock start = target;
    while (start.isValid() && !start.isVisible()) start = start.previous();
    // `isFolded` has to be asked first, because `toggleFold` on an open region would close it.
    if (!start.isValid() || !isFolded(start.blockNumber()) || !toggleFold(start.blockNumber())) {
      // Hidden by something else: show the run of hidden lines around it.
      QTextBlock first = target;
      while (first.previous().isValid() && !first.previous().isVisible()) first = first.previous();
      QTextBlock last = target;
      while (last.next().isValid() && !last.next().isVisible()) last = last.next();
      setBlocksVisible(first, last, true);
    }
  }
}

// The session.

void CodeEditor::onCursorMoved() {
  const QTextBlock block = textCursor().block();
  // Undo, for instance, can put the cursor into a fold. The fold is opened then, so that the
  // cursor does not stay out of sight.
  if (!block.isVisible()) revealBlock(block);
  syncSelectionToSession();
  if (find_) find_->setAnchorPosition(textCursor().selectionStart());
  // Moves within a line skip the full repaint, as the highlighted line and the bold number stay
  // where they are.
  if (block.blockNumber() != cursorBlock_) {
    cursorBlock_ = block.blockNumber();
    // The current line's background and number move.
    viewport()->update();
    gutter_->update();
  }
}

void CodeEditor::syncSelectionToSession() {
  // Stops the echo: `setTextCursor` in `syncSelectionFromSession` emits signals that lead back
  // here, and the session would be told what it has just said itself.
  if (syncingFromSession_) return;
  const QTextCursor cursor = textCursor();
  const QTextCursor& current = session_.selection();
  // Both ends are compared, as direction matters: 3 to 8 and 8 to 3 select the same text but have
  // the cursor at different ends. The check also drops the repeated call when one move emits both
  // the cursor and the selection signal.
  if (current.anchor() == cursor.anchor() && current.position() == cursor.position()) return;
  session_.setSelection(cursor.anchor(), cursor.position());
}

void CodeEditor::syncSelectionFromSession() {
  const QTextCursor& selection = session_.selection();
  QTextCursor cursor(document());
  // Setting the anchor first and then moving with `KeepAnchor` keeps the direction of the
  // selection.
  cursor.setPosition(selection.anchor());
  cursor.setPosition(selection.position(), QTextCursor::KeepAnchor);
  syncingFromSession_ = true;
  setTextCursor(cursor);
  syncingFromSession_ = false;
}

void CodeEditor::revealCursor() {
  const QTextBlock block = textCursor().block();
  // The block is revealed before the cursor is measured, since a hidden line has no place on the
  // screen. The view then scrolls only if the cursor is not fully inside it.
  if (!block.isVisible()) revealBlock(block);
  const QRect cursorArea = cursorRect();
  if (!viewport()->rect().contains(cursorArea)) centerCursor();
}

void CodeEditor::storeScrollPosition() {
  if (pendingScroll_) return;
  session_.setScrollPosition(QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value()));
}

// Runs from the constructor and again from `showEvent`. While the view is hidden, `pendingScroll_`
// stays set; once visible, it is cleared, and the closing call stores what the scroll bars
// accepted. That can be less than was asked for if the text has become shorter.
void CodeEditor::restoreScrollPosition() {
  if (!pendingScroll_) return;
  const QPoint position = *pendingScroll_;
  verticalScrollBar()->setValue(position.y());
  horizontalScrollBar()->setValue(position.x());
  // Showing scrolls to the cursor once more: the position holds from then on.
  if (isVisible()) pendingScroll_.reset();
  storeScrollPosition();
}

// Find matches.

std::pair<int, int> CodeEditor::visibleBlockRange() const {
  // Both ends of the result are block numbers and belong to the range; folded blocks in between
  // count too. A block that starts inside the viewport is included even if it ends below the edge.
  QTextBlock block = firstVisibleBlock();
  const int first = block.isValid() ? block.blockNumber() : 0;
  int last = first;
  const QPointF offset = contentOffset();
  const int height = viewport()->height();
  while (block.isValid()) {
    const QRectF geometry = blockBoundingGeometry(block).translated(offset);
    if (geometry.top() > height) break;
    last = block.blockNumber();
    block = block.next();
  }
  return {first, last};
}

void CodeEditor::selectMatch(FindMatch match) {
  const QTextBlock block = document()->findBlock(match.position);
  if (block.isValid() && !block.isVisible()) revealBlock(block);
  QTextCursor cursor(document());
  cursor.setPosition(match.position);
  // The cursor ends up behind the match with the anchor at its start. `onCursorMoved` passes the
  // start on to the controller as its anchor position.
  cursor.setPosition(match.position + match.length, QTextCursor::KeepAnchor);
  setTextCursor(cursor);
  if (!viewport()->rect().contains(cursorRect())) centerCursor();
  viewport()->update();
}

void CodeEditor::paintTextBackground(QPainter& painter, const QRect& area) {
  const CodeEditorThemePreset& preset = session_.theme();
  const QPointF offset = contentOffset();
  const int width = viewport()->width();

  // The cursor line.
  const QTextBlock cursorBlock = textCursor().block();
  if (cursorBlock.isVisible()) {
    const QRectF geometry = blockBoundingGeometry(cursorBlock).translated(offset);
    if (geometry.intersects(area)) {
      // Full width and the height of the whole block, so a wrapped line is marked on all its rows.
      painter.fillRect(QRectF(0, geometry.top(), width, geometry.height()), preset.currentLine);
    }
  }

  if (!find_ || !find_->isOpen() || find_->matchCount() == 0) return;
  // Only matches in the blocks on screen are requested, folded ones among them; those are skipped
  // in the loop below.
  const auto [first, last] = visibleBlockRange();
  const std::vector<FindMatch> matches = find_->matchesInBlocks(first, last);
  if (matches.empty()) return;
  const std::optional<FindMatch> current = find_->currentMatch();
  QColor outline = preset.matchHighlight;
  outline.setAlpha(255);
  // Block and match move forward together and the block never steps back, so the matches have to
  // come in ascending order.
  QTextBlock block = document()->findBlock(matches.front().position);
  for (const FindMatch& match : matches) {
    while (block.isValid() && block.position() + block.length() <= match.position) block = block.next();
    if (!block.isValid()) break;
    if (!block.isVisible()) continue;
    const QTextLayout* layout = block.layout();
    if (layout == nullptr) continue;
    const QPointF origin = blockBoundingGeometry(block).translated(offset).topLeft() + layout->position();
    const int from = match.position - block.position();
    const int to = from + match.length;
    const bool isCurrent = current && *current == match;
    for (int i = 0; i < layout->lineCount(); ++i) {
      const QTextLine line = layout->lineAt(i);
      const int lineStart = line.textStart();
      const int lineEnd = lineStart + line.textLength();
      // A match that crosses a wrap gets one rectangle per row. With rows 0 to 40 and 40 to 60, a
      // match from 38 to 43 is drawn as 38 to 40 and 40 to 43.
      if (to <= lineStart || from >= lineEnd) continue;
      const qreal x1 = line.cursorToX(std::max(from, lineStart));
      const qreal x2 = line.cursorToX(std::min(to, lineEnd));
      const QRectF rect(origin.x() + x1, origin.y() + line.y(), x2 - x1, line.height());
      painter.fillRect(rect, preset.matchHighlight);
      if (isCurrent) {
        // Where the colour is translucent, a second coat makes the current match stand out from
        // the others.
        painter.fillRect(rect, preset.matchHighlight);
        painter.setPen(QPen(outline, 1));
        painter.setBrush(Qt::NoBrush);
        // Moving the edges in by half a pixel keeps the one-pixel outline inside the highlight.
        painter.drawRect(rect.adjusted(0.5, 0.5, -0.5, -0.5));
      }
    }
  }
}

void CodeEditor::paintOverText(QPainter& painter, const QRect& area) {
  const CodeEditorThemePreset& preset = session_.theme();
  const QPointF offset = contentOffset();

  // A marker after each folded line.
  const QFontMetricsF metrics(font());
  QTextBlock block = firstVisibleBlock();
  while (block.isValid()) {
    const QRectF geometry = blockBoundingGeometry(block).translated(offset);
    if (geometry.top() > area.bottom()) break;
    // A visible line before a hidden one gets the marker whatever hid the lines, also when no
    // highlighter is there.
    if (block.isVisible() && block.next().isValid() && !block.next().isVisible() &&
        block.layout() != nullptr && block.layout()->lineCount() > 0) {
      const QTextLayout* layout = block.layout();
      // A wrapped line has its marker after the last row, where its text ends.
      const QTextLine line = layout->lineAt(layout->lineCount() - 1);
      const QString marker = QStringLiteral(" \u2026 ");
      // The box stays 2 pixels clear of the row above and below: a row 18 high gives a box of 14.
      const QRectF box(
          geometry.left() + layout->position().x() + line.naturalTextWidth() + metrics.averageCharWidth(),
          geometry.top() + layout->position().y() + line.y() + 2, metrics.horizontalAdvance(marker),
          line.height() - 4);
      painter.save();
      painter.setRenderHint(QPainter::Antialiasing);
      QColor fill = preset.foldIndicator;
      fill.setAlpha(60);
      painter.setPen(Qt::NoPen);
      painter.setBrush(fill);
      painter.drawRoundedRect(box, 3, 3);
      painter.setPen(preset.foldIndicator);
      painter.setFont(font());
      painter.drawText(box, Qt::AlignCenter, marker);
      painter.restore();
    }
    block = block.next();
  }

  // The cursor in the preset's colour, over the one drawn in the text colour.
  const QAbstractTextDocumentLayout::PaintContext context = getPaintContext();
  const bool showsCursor = !isReadOnly() || (textInteractionFlags() & Qt::TextSelectableByKeyboard);
  if (!showsCursor || context.cursorPosition < 0) return;
  const QTextBlock cursorBlock = document()->findBlock(context.cursorPosition);
  if (!cursorBlock.isValid() || !cursorBlock.isVisible() || cursorBlock.layout() == nullptr) return;
  const QTextLayout* layout = cursorBlock.layout();
  const int relative = context.cursorPosition - cursorBlock.position();
  // Picks the row of a wrapped line that holds the cursor; the position has to be relative to the
  // block.
  const QTextLine line = layout->lineForTextPosition(relative);
  if (!line.isValid()) return;
  const QPointF origin = blockBoundingGeometry(cursorBlock).translated(offset).topLeft() + layout->position();
  const QRectF caret(origin.x() + line.cursorToX(relative), origin.y() + line.y(), cursorWidth(),
                     line.height());
  if (caret.intersects(area)) painter.fillRect(caret, preset.cursor);
}

void CodeEditor::paintEvent(QPaintEvent* event) {
  if (highlighter_ != nullptr) {
    const auto [first, last] = visibleBlockRange();
    highlighter_->setPriorityLines(first, last);
  }
  {
    // The inner scope ends this painter before the base class opens its own, since a widget can
    // have only one active painter at a time.
    QPainter painter(viewport());
    painter.setClipRect(event->rect());
    paintTextBackground(painter, event->rect());
  }
  QPlainTextEdit::paintEvent(event);
  QPainter painter(viewport());
  painter.setClipRect(event->rect());
  paintOverText(painter, event->rect());
}

// Editing.

void CodeEditor::toggleComment() {
  // `applySession` makes the view read-only during a load too, so the first test also covers a
  // text that is not all there yet.
  if (isReadOnly() || session_.readOnly()) return;
  const auto tokens = CodeLanguageRegistry::commentFormatter(session_.languageInfo());
  if (!tokens) return;
  const QTextCursor selection = textCursor();
  QTextBlock first = document()->findBlock(selection.selectionStart());
  QTextBlock last = document()->findBlock(selection.selectionEnd());
  // A selection ending at the start of a line leaves that line alone.
  if (selection.hasSelection() && last != first && selection.selectionEnd() == last.position()) {
    last = last.previous();
  }
  // The edits use a cursor of their own, so the view's selection stays and is only shifted along
  // with the text.
  QTextCursor edit(document());
  if (tokens->lineComment) {
    const QString token = QString::fromStdString(*tokens->lineComment);
    // This pass decides for all lines together: comments are removed only if every line with text
    // starts with the token. A mixed selection gets one more token on each line with text, which
    // the next toggle takes off again.
    bool allCommented = true;
    bool anyText = false;
    // The smallest indent of the lines with text. Lines indented by 4 and by 8 both get their
    // token at 4, so the tokens stand in one column.
    int indent = INT_MAX;
    for (QTextBlock block = first; block.isValid(); block = block.next()) {
      const QString text = block.text();
      if (!isBlank(text)) {
        anyText = true;
        const int lead = leadingWhitespace(text);
        indent = std::min(indent, lead);
        if (!QStringView(text).mid(lead).startsWith(token)) allCommented = false;
      }
      if (block == last) break;
    }
    // With nothing but blank lines, the tokens go to the line starts, so the command also works on
    // an empty line. `indent` would still be `INT_MAX` here.
    if (!anyText) {
      allCommented = false;
      indent = 0;
    }
    // The edit block makes the changes to all lines a single undo step.
    edit.beginEditBlock();
    for (QTextBlock block = first; block.isValid(); block = block.next()) {
      const QString text = block.text();
      if (!anyText || !isBlank(text)) {
        if (allCommented) {
          const int lead = leadingWhitespace(text);
          int length = static_cast<int>(token.size());
          // The space after the token goes with it, as commenting adds one. In "  // x" `lead` is
          // 2 and `length` grows from 2 to 3, which leaves "  x".
          if (lead + length < text.size() && text[lead + length] == QLatin1Char(' ')) ++length;
          edit.setPosition(block.position() + lead);
          edit.setPosition(block.position() + lead + length, QTextCursor::KeepAnchor);
          edit.removeSelectedText();
        } else {
          edit.setPosition(block.position() + std::min(indent, static_cast<int>(text.size())));
          edit.insertText(token + QLatin1Char(' '));
        }
      }
      if (block == last) break;
    }
    edit.endEditBlock();
    return;
  }
  // Reached only by languages without a line comment; block comments need both tokens.
  if (!tokens->blockCommentStart || !tokens->blockCommentEnd) return;
  const QString open = QString::fromStdString(*tokens->blockCommentStart);
  const QString close = QString::fromStdString(*tokens->blockCommentEnd);
  // The selection, or the current line, without the white space around it.
  int from = selection.hasSelection() ? selection.selectionStart() : first.position();
  // The line's separator is left out, so that the closing token stays on the same line.
  int to = selection.hasSelection() ? selection.selectionEnd() : first.position() + first.length() - 1;
  const auto isSpace = [this](int position) {
    const QChar c = document()->characterAt(position);
    return c.isSpace();
  };
  while (from < to && isSpace(from)) ++from;
  while (to > from && isSpace(to - 1)) --to;
  const int openLength = static_cast<int>(open.size());
  const int closeLength = static_cast<int>(close.size());
  edit.beginEditBlock();
  if (to - from >= openLength + closeLength && holdsAt(document(), from, open) &&
      holdsAt(document(), to - closeLength, close)) {
    int closeFrom = to - closeLength;
    if (closeFrom > from + openLength && document()->characterAt(closeFrom - 1) == QLatin1Char(' '))
      --closeFrom;
    // The closing token goes first: removing it leaves the positions before it valid for the
    // second removal.
    edit.setPosition(closeFrom);
    edit.setPosition(to, QTextCursor::KeepAnchor);
    edit.removeSelectedText();
    int openTo = from + openLength;
    if (openTo < closeFrom && document()->characterAt(openTo) == QLatin1Char(' ')) ++openTo;
    edit.setPosition(from);
    edit.setPosition(openTo, QTextCursor::KeepAnchor);
    edit.removeSelectedText();
  } else {
    edit.setPosition(to);
    edit.insertText(QLatin1Char(' ') + close);
    edit.setPosition(from);
    edit.insertText(open + QLatin1Char(' '));
  }
  edit.endEditBlock();
}

bool CodeEditor::isViewShortcut(const QKeyEvent* event) {
  // The keypad flag is dropped, so plus, minus and 0 on the number pad count as well.
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  const int key = event->key();
  if (modifiers == Qt::AltModifier && key == Qt::Key_Z) return true;
  if (!(modifiers & Qt::ControlModifier) || (modifiers & Qt::AltModifier)) return false;
  switch (key) {
    case Qt::Key_S:
    case Qt::Key_F:
    case Qt::Key_H:
    case Qt::Key_G:
      // The letters need Control alone; with Shift held they are left to other handlers.
      return modifiers == Qt::ControlModifier;
    case Qt::Key_Equal:
    case Qt::Key_Plus:
    case Qt::Key_Minus:
    case Qt::Key_0:
      // Shift is allowed here, because a plus needs it on many keyboards.
      return true;
    default:
      return false;
  }
}

bool CodeEditor::event(QEvent* event) {
  // The view's shortcuts win over the editor's own keys.
  if (event->type() == QEvent::ShortcutOverride && isViewShortcut(static_cast<QKeyEvent*>(event))) {
    // Ignoring the override lets Qt go on to the shortcut itself. If it were accepted, the key
    // would come to the editor as an ordinary key press.
    event->ignore();
    return true;
  }
  return QPlainTextEdit::event(event);
}

void CodeEditor::indentLines(bool outdent) {
  const QTextCursor selection = textCursor();
  const QTextBlock first = document()->findBlock(selection.selectionStart());
  QTextBlock last = document()->findBlock(selection.selectionEnd());
  // As in `toggleComment`, a selection that ends at the start of a line leaves that line out.
  if (last != first && selection.selectionEnd() == last.position()) last = last.previous();
  // At least 1, so that indenting always inserts something.
  const int size = std::max(1, session_.tabSize());
  QTextCursor edit(document());
  edit.beginEditBlock();
  for (QTextBlock block = first; block.isValid(); block = block.next()) {
    const QString text = block.text();
    if (outdent) {
      // Takes off one tab or up to `size` spaces: with a size of 4, six leading spaces lose four
      // and three lose all three.
      int remove = 0;
      if (!text.isEmpty() && text[0] == QLatin1Char('\t')) {
        remove = 1;
      } else {
        while (remove < size && remove < text.size() && text[remove] == QLatin1Char(' ')) ++remove;
      }
      if (remove > 0) {
        edit.setPosition(block.position());
        edit.setPosition(block.position() + remove, QTextCursor::KeepAnchor);
        edit.removeSelectedText();
      }
    } else if (!text.isEmpty()) {
      // Empty lines are passed over, so that indenting leaves no trailing spaces on them.
      edit.setPosition(block.position());
      edit.insertText(QString(size, QLatin1Char(' ')));
    }
    if (block == last) break;
  }
  edit.endEditBlock();
}

bool CodeEditor::editsText(const QKeyEvent* event) {
  // These keys are listed by name because the text they carry, if any, is not printable and would
  // fail the last test.
  switch (event->key()) {
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return true;
    default:
      break;
  }
  for (QKeySequence::StandardKey edit :
       {QKeySequence::Paste, QKeySequence::Cut, QKeySequence::Undo, QKeySequence::Redo})
    if (event->matches(edit)) return true;
  // Shift is left out of the mask, so that capitals count as typing. A letter with Control, Alt or
  // Meta does not.
  const Qt::KeyboardModifiers modifiers =
      event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  if (event->key() == Qt::Key_Slash && modifiers == Qt::ControlModifier) return true;
  return modifiers == Qt::NoModifier && !event->text().isEmpty() && event->text().at(0).isPrint();
}

void CodeEditor::typeKeysHeldDuringLoad() {
  // If the text is loading again by now, the keys stay queued, and a later `applySession` starts a
  // new timer for them.
  if (session_.loading() || session_.disposed()) return;
  // The queue is emptied before the replay, since `keyPressEvent` may add to it and must not
  // change the list being walked.
  std::vector<std::unique_ptr<QKeyEvent>> keys = std::move(keysHeldDuringLoad_);
  keysHeldDuringLoad_.clear();
  for (const std::unique_ptr<QKeyEvent>& key : keys) keyPressEvent(key.get());
}

void CodeEditor::keyPressEvent(QKeyEvent* event) {
  // Tested before the queue, so these shortcuts also work during a load. An ignored key event
  // travels on to the parent widget.
  if (isViewShortcut(event)) {
    event->ignore();
    return;
  }
  // A key that edits the text before all of it is in waits for the load and
  // goes in then, where it was typed; every key after it waits too, so that
  // they keep their order. Moving around needs no wait.
  if (session_.loading() && !session_.readOnly() && (!keysHeldDuringLoad_.empty() || editsText(event))) {
    // A copy is needed because Qt's event lives only as long as this call.
    keysHeldDuringLoad_.push_back(std::make_unique<QKeyEvent>(
        event->type(), event->key(), event->modifiers(), event->nativeScanCode(), event->nativeVirtualKey(),
        event->nativeModifiers(), event->text(), event->isAutoRepeat(), event->count()));
    event->accept();
    return;
  }
  // Shift is dropped for the comparison, as some keyboards need it to type a slash. The Tab branch
  // therefore asks the event itself about Shift.
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
  if (event->key() == Qt::Key_Slash && modifiers == Qt::ControlModifier) {
    toggleComment();
    event->accept();
    return;
  }
  if (!isReadOnly() && (event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) &&
      !(modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
    const QTextCursor cursor = textCursor();
    const bool multiLine =
        document()->findBlock(cursor.selectionStart()) != document()->findBlock(cursor.selectionEnd());
    // Shift with Tab can arrive as either key. It outdents even a single line without a selection.
    if (event->key() == Qt::Key_Backtab || (event->modifiers() & Qt::ShiftModifier)) {
      indentLines(true);
    } else if (multiLine) {
      indentLines(false);
    } else {
      // Spaces up to the next indent stop.
      QTextCursor edit = cursor;
      // Counted in characters from the selection's start, as the inserted spaces replace the
      // selection. With a size of 4, column 6 gets 2 spaces and column 8 a full 4.
      const int column = edit.selectionStart() - edit.block().position();
      const int size = std::max(1, session_.tabSize());
      edit.insertText(QString(size - column % size, QLatin1Char(' ')));
      setTextCursor(edit);
    }
    event->accept();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void CodeEditor::wheelEvent(QWheelEvent* event) {
  if (event->modifiers() & Qt::ControlModifier) {
    // Zooming is the session's, so every view of it follows.
    const int delta = event->angleDelta().y();
    // A purely sideways movement has a delta of 0 and does not zoom, but the event is still
    // accepted, so the text does not scroll while Control is held.
    if (delta > 0) {
      session_.zoomIn();
    } else if (delta < 0) {
      session_.zoomOut();
    }
    event->accept();
    return;
  }
  QPlainTextEdit::wheelEvent(event);
}

}  // namespace ternova
