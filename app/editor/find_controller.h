// Find and replace over an editor document: the panel's state (open, find or
// replace mode, pattern, replacement, case and regular-expression options) and
// the matches. Matching is per line: a pattern never spans a line break, and an
// invalid regular expression has no matches. Matches are counted in slices, a
// few milliseconds per turn of the event loop, so typing a pattern in a large
// file never stalls the window; the count grows until the scan is done.
#pragma once

#include <QMetaType>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QTimer>
#include <optional>
#include <vector>

class QTextBlock;
class QTextDocument;

namespace ternova {

/// One match: a range of document positions inside one block.
struct FindMatch {
  int position = 0;
  int length = 0;
  bool operator==(const FindMatch&) const = default;
};

/// The find state of one editor view. Lives on the UI thread, on the
/// document it was given (which must outlive it).
class FindController : public QObject {
  Q_OBJECT

 public:
  /// How long one slice of counting may take.
  static constexpr int kSliceMilliseconds = 8;

  explicit FindController(QTextDocument* document, QObject* parent = nullptr);
  ~FindController() override;

  // State.
  bool isOpen() const { return open_; }
  /// Open with the replace row (the view hides it for a read-only file).
  bool replaceMode() const { return replaceMode_; }
  const QString& pattern() const { return pattern_; }
  const QString& replacement() const { return replacement_; }
  bool caseSensitive() const { return caseSensitive_; }
  bool regex() const { return regex_; }
  /// The matches found so far (all of them once `counting()` is false).
  int matchCount() const;
  /// Whether the scan of the document is still running.
  bool counting() const;
  /// 0-based index of the current match; none without matches.
  std::optional<int> currentIndex() const;
  std::optional<FindMatch> currentMatch() const;
  /// The matches that lie in blocks `firstBlock` to `lastBlock` (the visible
  /// ones), in document order.
  std::vector<FindMatch> matchesInBlocks(int firstBlock, int lastBlock) const;

  // The panel's operations.
  void openFind();
  void openReplace();
  void toggleMode();
  void close();
  void setPattern(const QString& pattern);
  void setReplacement(const QString& replacement);
  void toggleCaseSensitive();
  void toggleRegex();
  /// The match after the current one (wrapping). Before the count has found
  /// anything it counts to the end first.
  void next();
  /// The match before the current one (wrapping).
  void previous();
  /// Replaces the current match and moves to the next one.
  void replaceCurrent();
  /// Replaces every match as one undoable edit.
  void replaceAll();
  /// Where the editor's cursor is: a new scan makes the first match at or
  /// after it current.
  void setAnchorPosition(int position);

  /// Runs the scan to its end now (tests and benchmarks).
  void finishCounting();

 signals:
  /// Anything the panel shows changed (state, count, current match).
  void changed();
  /// The current match moved by next, previous or a replace: the editor
  /// selects it and brings it into sight.
  void currentMatchActivated(FindMatch match);

 private:
  /// Starts counting again; the first match at or after `anchor` becomes current.
  void restart(int anchor);
  void stopScan();
  void runSlice();
  /// Scans blocks for up to `milliseconds` (all of them when negative).
  void scanSlice(int milliseconds);
  void matchBlock(const QTextBlock& block, std::vector<FindMatch>& into) const;
  int firstAtOrAfter(int position) const;
  void activateCurrent();
  /// The text a match is replaced with ($0 to $9 taken from the match with a
  /// regular expression).
  QString replacementFor(const FindMatch& match) const;
  void onContentsChange(int position, int removed, int added);
  /// Where the current match went in the changed text.
  int anchorAfterChange(int position, int removed, int added) const;

  QTextDocument* document_;
  bool open_ = false;
  bool replaceMode_ = false;
  QString pattern_;
  QString replacement_;
  bool caseSensitive_ = false;
  bool regex_ = false;
  int anchorPosition_ = 0;
  std::vector<FindMatch> matches_;
  std::optional<int> current_;
  QTimer sliceTimer_;
  QRegularExpression expression_;
  /// The pattern can match (not empty, a valid expression).
  bool valid_ = false;
  bool scanning_ = false;
  int scanBlock_ = 0;
  int scanAnchor_ = 0;
  int revision_ = 0;
  /// Set while replaceCurrent edits: the match after it becomes current.
  std::optional<int> pendingAnchor_;
};

}  // namespace ternova

Q_DECLARE_METATYPE(ternova::FindMatch)
