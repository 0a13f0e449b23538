// The code area of the editor: a plain-text editor on the session's document
// with a gutter (line numbers and a fold column), folding by the grammar's
// regions, comment toggling with the language's tokens, the find matches drawn
// over the visible lines, and Ctrl+wheel zooming through the session. Read-only,
// word wrap, font size, indent size, colours and highlighting all come from the
// session and are re-read by applySession().
#pragma once

#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBlock>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QPaintEvent;
class QPainter;

namespace ternova {

class CodeHighlighter;
class FileEditorSession;
class FindController;
struct CodeEditorThemePreset;
struct FindMatch;

/// The editor widget of one text session.
class CodeEditor : public QPlainTextEdit {
  Q_OBJECT

 public:
  /// The width of the fold column, in pixels.
  static constexpr int kFoldColumnWidth = 18;
  /// Line numbers take at least this many digit positions.
  static constexpr int kMinLineNumberDigits = 3;

  /// Shows `session`'s document; the session must outlive the editor.
  explicit CodeEditor(FileEditorSession& session, QWidget* parent = nullptr);
  ~CodeEditor() override;

  FileEditorSession& session() const { return session_; }
  /// Takes over read-only, word wrap, font, indent size, theme colours and
  /// the highlighter's language and preset from the session (only what changed).
  void applySession();
  /// Draws `controller`'s matches and follows its current match; none: no find.
  void setFindController(FindController* controller);

  // The gutter.
  QWidget* gutter() const { return gutter_; }
  /// The number of digit positions the line numbers take.
  int lineNumberDigits() const;
  int gutterWidth() const;
  /// The font of the line numbers; the cursor line's number is semi-bold.
  QFont lineNumberFont(bool active) const;
  /// The first and the last block in sight (numbers).
  std::pair<int, int> visibleBlockRange() const;

  // Folding.
  /// Whether a fold region starts on the block.
  bool canFold(int blockNumber) const;
  bool isFolded(int blockNumber) const;
  /// Folds or unfolds the region starting on the block; false when none starts there.
  bool toggleFold(int blockNumber);
  void unfoldAll();

  /// Comments the selected lines out with the language's line comment (or
  /// its block tokens), or in again when they all are; one undoable edit.
  /// Does nothing for a read-only session or a language without tokens.
  void toggleComment();

  /// The highlighter on the session's document (shared by every editor on
  /// it); none while the language has no grammar or the text is beyond the
  /// size the grammar colours.
  CodeHighlighter* highlighter() const;

 signals:
  /// The gutter or fold state changed (tests).
  void foldsChanged();

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  friend class CodeEditorGutter;
  /// Keys the editor view's shortcuts take (save, find, go to line, zoom, wrap).
  static bool isViewShortcut(const QKeyEvent* event);
  /// Keys that change the text: typing, deleting, line breaks, indents,
  /// paste, cut, undo and redo, comment toggling.
  static bool editsText(const QKeyEvent* event);
  /// Types the keys that waited for the load, in order.
  void typeKeysHeldDuringLoad();
  void paintGutter(QPaintEvent* event);
  void paintFoldArrow(QPainter& painter, QPointF centre, bool folded) const;
  void gutterClicked(QPoint position);
  void updateGutterWidth();
  void updateGutter(const QRect& rect, int dy);
  void syncSelectionToSession();
  void syncSelectionFromSession();
  /// Makes the document's highlighter follow the session's language and
  /// theme; creates it when the language has a grammar and the text is
  /// within the size the grammar colours.
  void updateHighlighter();
  void onCursorMoved();
  /// Unfolds what hides the cursor and centres it when it is out of sight.
  void revealCursor();
  void storeScrollPosition();
  void restoreScrollPosition();
  /// The hidden lines of the region starting on a block: the lines after it,
  /// up to the one closing the region (which stays in sight).
  std::optional<std::pair<QTextBlock, QTextBlock>> foldRange(int blockNumber) const;
  void setBlocksVisible(const QTextBlock& first, const QTextBlock& last, bool visible);
  /// Unfolds whatever hides `block`.
  void revealBlock(const QTextBlock& block);
  void selectMatch(FindMatch match);
  void indentLines(bool outdent);
  /// The cursor line and the find matches, under the text.
  void paintTextBackground(QPainter& painter, const QRect& area);
  /// Fold markers and the cursor, over the text.
  void paintOverText(QPainter& painter, const QRect& area);

  FileEditorSession& session_;
  QWidget* gutter_ = nullptr;
  QPointer<FindController> find_;
  QPointer<CodeHighlighter> highlighter_;
  /// The language whose grammar and size limit `highlightLimit_` holds.
  std::string checkedLanguage_;
  std::optional<int> highlightLimit_;
  double appliedFontSize_ = -1;
  int appliedTabSize_ = -1;
  const CodeEditorThemePreset* appliedPreset_ = nullptr;
  bool flagsApplied_ = false;
  bool syncingFromSession_ = false;
  int cursorBlock_ = -1;
  /// The session's scroll position, until the scroll bars can take it.
  std::optional<QPoint> pendingScroll_;
  /// Keys typed while the text was still loading, in order: they go in once
  /// it is all there.
  std::vector<std::unique_ptr<QKeyEvent>> keysHeldDuringLoad_;
};

}  // namespace ternova
