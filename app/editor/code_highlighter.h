// Highlights a QTextDocument with a KSyntaxHighlighting grammar, drawing each
// piece in the style the editor preset gives its highlight class. The grammar
// runs on a worker thread over a copy of the lines; the colours come back per
// line and are put on the document in short slices, the visible lines first.
#pragma once

#include <KSyntaxHighlighting/Theme>
#include <QObject>
#include <QTextBlock>
#include <QTextCharFormat>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editor/code_editor_theme.h"

class QThread;
class QTimer;

namespace KSyntaxHighlighting {
class Format;
}

namespace ternova {

/// The highlight class of a text style ("keyword", "title.function", ...);
/// empty for plain text.
std::string_view highlightClassOfStyle(KSyntaxHighlighting::Theme::TextStyle style);

/// The highlight class of a grammar format, from its default text style
/// ("keyword", "title.function", "string", ...); empty for plain text.
std::string_view highlightClassOf(const KSyntaxHighlighting::Format& format);

/// A character format drawing `style` (unset fields stay unset).
QTextCharFormat textFormatOf(const CodeHighlightStyle& style);

/// What the grammar gives one line: its coloured runs and the folding
/// regions it opens or closes (those opened and closed on the line itself
/// are left out).
struct HighlightedLine {
  struct Run {
    int start = 0;
    int length = 0;
    /// A KSyntaxHighlighting::Theme::TextStyle.
    int style = 0;
  };
  struct Fold {
    std::uint16_t id = 0;
    bool begins = false;
  };
  int line = 0;
  std::vector<Run> runs;
  std::vector<Fold> folds;
};

class HighlightWorker;
struct HighlightShared;

/// The code editor's highlighter. Text beyond the size limit, and lines
/// beyond the line limit, stay unhighlighted.
class CodeHighlighter : public QObject {
  Q_OBJECT

 public:
  explicit CodeHighlighter(QTextDocument* document);
  ~CodeHighlighter() override;

  /// Highlights with the grammar of a language id and the styles of a preset
  /// (looked up by id); "plaintext" and unknown ids highlight nothing.
  void setLanguageAndTheme(std::string_view languageId, std::string_view themeId);
  /// Highlights with the grammar of a language id; keeps the preset.
  void setLanguage(std::string_view languageId);
  /// Colours with the preset of an id; keeps the grammar.
  void setThemePreset(std::string_view themeId);

  const std::string& languageId() const { return languageId_; }
  const CodeEditorThemePreset& preset() const { return *preset_; }

  int maxTextSize() const { return maxTextSize_; }
  int maxLineLength() const { return maxLineLength_; }
  /// Whether the text is longer than the grammar colours (it stays plain).
  bool overLimit() const { return overLimit_; }

  /// Whether a folding region starts on the block.
  bool startsFoldingRegion(const QTextBlock& block) const;
  /// The block closing the region that starts on `start`; invalid when the
  /// region is not closed.
  QTextBlock findFoldingRegionEnd(const QTextBlock& start) const;

  /// Lines (block numbers) whose colours go on before all others.
  void setPriorityLines(int first, int last);
  /// Whether every line of the current text has its colours on.
  bool isFinished() const;
  /// The thread the grammar runs on, and the one it last ran on (tests).
  QThread* workerThread() const { return thread_; }
  QThread* lastGrammarThread() const;
  /// The text revision (one more per edit) and the last one the worker went
  /// through to the end (tests).
  int revision() const { return revision_; }
  int workerFinishedRevision() const;

 signals:
  /// Every line of the current text has its colours on.
  void finished();

 private:
  struct Edit {
    int revision;
    int first;
    int removed;
    int added;
  };

  void restart();
  void onContentsChange(int position, int charsRemoved, int charsAdded);
  void acceptLines(int revision, std::vector<HighlightedLine> lines);
  void acceptDone(int revision);
  /// Where line `line` of text revision `revision` is now; none when an edit
  /// since then changed it.
  std::optional<int> currentLineOf(int line, int revision) const;
  void shiftPending(const Edit& edit);
  void applySlice();
  void applyLine(QTextBlock block, const HighlightedLine& line);
  void clearAllFormats();
  void updateFormats();
  void notifyIfFinished();

  QTextDocument* document_;
  std::string languageId_ = "plaintext";
  const CodeEditorThemePreset* preset_;
  int maxTextSize_;
  int maxLineLength_;
  QString definitionName_;
  // The character format of each text style in the preset; none for plain.
  std::array<std::optional<QTextCharFormat>, KSyntaxHighlighting::Theme::Others + 1> formats_;

  std::shared_ptr<HighlightShared> shared_;
  QThread* thread_ = nullptr;
  HighlightWorker* worker_ = nullptr;
  int revision_ = 0;
  /// Results of revisions before this one belong to another text or grammar.
  int resetRevision_ = 0;
  int blockCount_ = 0;
  std::deque<Edit> edits_;
  /// Results waiting to go on, by current line number.
  std::map<int, HighlightedLine> pending_;
  bool workerDone_ = true;
  bool overLimit_ = false;
  bool applying_ = false;
  int priorityFirst_ = 0;
  int priorityLast_ = -1;
  QTimer* applyTimer_ = nullptr;
};

}  // namespace ternova
