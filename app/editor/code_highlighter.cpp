/*
 * Colours a text document with a KSyntaxHighlighting grammar on a thread of its own and stores
 * fold regions on its blocks. An edit raises the revision, is noted in a list and is posted with
 * the new line texts to the worker, which reruns the grammar in short slices and posts back style
 * runs tagged with their revision. The UI thread moves those results past edits made since, parks
 * them by line number and puts them on the text layouts a few milliseconds at a time. Document,
 * layouts and pending lines belong to the UI thread, the grammar and its line copies to the
 * worker. Beyond queued calls, the two share a few atomics.
 */
#include "editor/code_highlighter.h"

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/FoldingRegion>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QPointer>
#include <QTextDocument>
#include <QTextLayout>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

#include "editor/code_language_registry.h"

namespace ternova {

namespace ksh = KSyntaxHighlighting;

// Folds the library's text styles into the fewer class names a preset is keyed by. An empty result
// means no class, and updateFormats() then leaves that style without a format.
std::string_view highlightClassOfStyle(ksh::Theme::TextStyle style) {
  switch (style) {
    case ksh::Theme::Keyword:
    case ksh::Theme::ControlFlow:
      return "keyword";
    case ksh::Theme::Function:
      return "title.function";
    case ksh::Theme::Variable:
      return "variable";
    case ksh::Theme::Operator:
      return "operator";
    case ksh::Theme::BuiltIn:
    case ksh::Theme::Extension:
      return "built_in";
    case ksh::Theme::Preprocessor:
    case ksh::Theme::Import:
    case ksh::Theme::Annotation:
      return "meta";
    case ksh::Theme::Attribute:
      return "attr";
    case ksh::Theme::Char:
    case ksh::Theme::String:
    case ksh::Theme::VerbatimString:
      return "string";
    case ksh::Theme::SpecialChar:
      return "char.escape";
    case ksh::Theme::SpecialString:
      return "regexp";
    case ksh::Theme::DataType:
      return "type";
    case ksh::Theme::DecVal:
    case ksh::Theme::BaseN:
    case ksh::Theme::Float:
      return "number";
    case ksh::Theme::Constant:
      return "literal";
    case ksh::Theme::Comment:
    case ksh::Theme::RegionMarker:
    case ksh::Theme::Information:
    case ksh::Theme::Warning:
    case ksh::Theme::Alert:
      return "comment";
    case ksh::Theme::Documentation:
    case ksh::Theme::CommentVar:
      return "doctag";
    case ksh::Theme::Error:
      return "error";
    case ksh::Theme::Normal:
    case ksh::Theme::Others:
      return {};
  }
  // Catches a value that matches no case, since updateFormats() casts plain indexes to the enum.
  return {};
}

std::string_view highlightClassOf(const ksh::Format& format) {
  return format.isValid() ? highlightClassOfStyle(format.textStyle()) : std::string_view();
}

// Copies just the fields that are set, so the rest stay as the text has them. A field set to false
// is not the same as an unset one: bold = false forces normal weight.
QTextCharFormat textFormatOf(const CodeHighlightStyle& style) {
  QTextCharFormat format;
  if (style.color) format.setForeground(*style.color);
  if (style.background) format.setBackground(*style.background);
  if (style.bold) format.setFontWeight(*style.bold ? QFont::Bold : QFont::Normal);
  if (style.italic) format.setFontItalic(*style.italic);
  if (style.underline) format.setFontUnderline(*style.underline);
  return format;
}

/// What the UI thread and the worker both read.
struct HighlightShared {
  /// The newest text revision: a worker pass over an older one stops early.
  std::atomic<int> latestRevision{0};
  // Set by the highlighter's destructor; stale() reads it, so a running slice ends at its next
  // check instead of going through the whole document.
  std::atomic<bool> stopping{false};
  /// The thread that last ran the grammar.
  std::atomic<QThread*> grammarThread{nullptr};
  /// The last revision the worker went through to the end.
  std::atomic<int> finishedRevision{0};
};

namespace {

/// How long the worker highlights before it hands over what it has and looks
/// for newer text, and how long the UI thread puts colours on per turn of
/// its event loop.
constexpr qint64 kWorkerSliceMs = 8;
// Looked at after every eighth line, so a turn can run somewhat longer than this.
constexpr qint64 kApplySliceMs = 4;

/// Runs a grammar over one line at a time, collecting what it gives.
class LineGrammar : public ksh::AbstractHighlighter {
 public:
  // The base class calls applyFormat() and applyFolding() from within highlightLine(), so `out_`
  // has to point at the line's result for just that long. The returned state is what the next line
  // starts in.
  ksh::State highlight(const QString& text, const ksh::State& state, HighlightedLine& out) {
    out_ = &out;
    ksh::State end = highlightLine(QStringView(text), state);
    out_ = nullptr;
    return end;
  }

 protected:
  // Keeps the style's number, not a colour: the worker needs no preset, and applyLine() looks the
  // number up in formats_ on the UI thread.
  void applyFormat(int offset, int length, const ksh::Format& format) override {
    if (length <= 0 || !format.isValid()) return;
    out_->runs.push_back({offset, length, static_cast<int>(format.textStyle())});
  }

  // Leaves in `folds` just what reaches beyond the line. "{ }" adds a begin and takes it away
  // again, leaving nothing; "} else {" leaves an end, then a begin. For one region id, the ends
  // kept therefore stand before the begins kept, which findFoldingRegionEnd() relies on.
  void applyFolding(int /*offset*/, int /*length*/, ksh::FoldingRegion region) override {
    if (!region.isValid()) return;
    const bool begins = region.type() == ksh::FoldingRegion::Begin;
    auto& folds = out_->folds;
    if (!begins) {
      // An end closes the latest region of its kind opened on the same line.
      for (auto it = folds.rbegin(); it != folds.rend(); ++it) {
        if (it->begins && it->id == region.id()) {
          // A reverse iterator's base() is the element after the one it refers to, so it is
          // advanced once to make base() hit the matched begin itself.
          folds.erase(std::next(it).base());
          return;
        }
      }
    }
    folds.push_back({region.id(), begins});
  }

 private:
  HighlightedLine* out_ = nullptr;
};

/// The folding regions a block opens and closes, as the grammar gave them.
struct HighlightBlockData : QTextBlockUserData {
  std::vector<HighlightedLine::Fold> folds;
};

// Null for a block without user data or with data of another type; callers read that as no folds.
const HighlightBlockData* highlightDataOf(const QTextBlock& block) {
  return dynamic_cast<const HighlightBlockData*>(block.userData());
}

}  // namespace

/// Lives on the highlighter's thread and owns all the grammar touches: its
/// own repository, a copy of the lines and the state each line starts and
/// ends in. A line is highlighted again only when its text changed or it
/// starts in another state than last time, so an edit costs the lines it
/// really changes.
class HighlightWorker : public QObject {
 public:
  using Deliver = std::function<void(int revision, std::vector<HighlightedLine> lines)>;
  using Done = std::function<void(int revision)>;

  // Both callbacks run on the worker's thread, so they have to hand their arguments over to the UI
  // thread themselves.
  HighlightWorker(std::shared_ptr<HighlightShared> shared, Deliver deliver, Done done)
      : shared_(std::move(shared)), deliver_(std::move(deliver)), done_(std::move(done)) {}

  /// Starts over on a whole text; an empty grammar name stops highlighting.
  void reset(int revision, const QString& definitionName, const QString& rawText, int lineCount,
             int maxLineLength) {
    revision_ = revision;
    maxLineLength_ = maxLineLength;
    lines_.clear();
    // Stays false for an empty or unknown grammar name; schedule(), edit() and step() then do
    // nothing until another reset.
    active_ = false;
    if (!definitionName.isEmpty()) {
      // Built at the first grammar needed and kept for later resets, so its cost falls on this
      // thread and is paid once.
      if (!repository_) repository_ = std::make_unique<ksh::Repository>();
      grammar_.setDefinition(repository_->definitionForName(definitionName));
      active_ = grammar_.definition().isValid();
    }
    if (active_) {
      lines_.reserve(static_cast<std::size_t>(lineCount));
      // The raw text has a paragraph separator between blocks, so each piece is one block.
      // toString() gives the worker its own copy, independent of `rawText`.
      for (const QStringRef& line : rawText.splitRef(QChar::ParagraphSeparator))
        lines_.push_back(line.toString());
      // Forces one entry per block, and at least one, so that an index here is the block number
      // the UI thread means.
      lines_.resize(static_cast<std::size_t>(std::max(lineCount, 1)));
    }
    const std::size_t count = lines_.size();
    // The three vectors run parallel to lines_, and edit() has to change all four alike.
    startStates_.assign(count, ksh::State());
    endStates_.assign(count, ksh::State());
    computed_.assign(count, false);
    next_ = 0;
    schedule();
  }

  /// Lines [first, first + removed) became `added`.
  void edit(int revision, int first, int removed, std::vector<QString> added) {
    revision_ = revision;
    if (!active_) return;
    const int count = static_cast<int>(lines_.size());
    // Clamped so that the iterator ranges below stay inside the vectors.
    first = std::clamp(first, 0, count);
    removed = std::clamp(removed, 0, count - first);
    // Asks for begin() anew on each use, because every erase or insert invalidates earlier
    // iterators.
    const auto at = [first](auto& v) { return v.begin() + first; };
    const auto n = static_cast<std::ptrdiff_t>(added.size());
    lines_.erase(at(lines_), at(lines_) + removed);
    lines_.insert(at(lines_), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    // The lines after the edit keep the state they were highlighted from: when
    // the new lines end in it again, they are left as they are.
    startStates_.erase(at(startStates_), at(startStates_) + removed);
    startStates_.insert(at(startStates_), n, ksh::State());
    endStates_.erase(at(endStates_), at(endStates_) + removed);
    endStates_.insert(at(endStates_), n, ksh::State());
    computed_.erase(at(computed_), at(computed_) + removed);
    computed_.insert(at(computed_), n, false);
    // An unfinished pass above the edit goes on from where it was; one already past it goes back.
    // With next_ at 100, an edit at 40 makes it 40 and an edit at 300 leaves it.
    next_ = std::min(next_, first);
    schedule();
  }

 private:
  // Queues at most one step(). Going through the event queue between slices lets waiting edits and
  // resets in.
  void schedule() {
    if (scheduled_ || !active_) return;
    scheduled_ = true;
    QMetaObject::invokeMethod(
        this, [this] { step(); }, Qt::QueuedConnection);
  }

  // The UI thread raises latestRevision before it posts the edit, so a running slice notices newer
  // text before that text has arrived.
  bool stale() const { return shared_->stopping || shared_->latestRevision.load() != revision_; }

  void step() {
    // Cleared ahead of the early return below; if it stayed set, schedule() would refuse every
    // later step.
    scheduled_ = false;
    // Newer text is on its way (queued behind this call): it starts again.
    if (!active_ || stale()) return;
    shared_->grammarThread = QThread::currentThread();
    QElapsedTimer clock;
    clock.start();
    std::vector<HighlightedLine> batch;
    const int count = static_cast<int>(lines_.size());
    int visited = 0;
    while (next_ < count) {
      const auto i = static_cast<std::size_t>(next_);
      // The line above has been visited or found unchanged by now, so its end state is current;
      // the first line starts from the default state.
      const ksh::State start = next_ == 0 ? ksh::State() : endStates_[i - 1];
      if (!computed_[i] || !(startStates_[i] == start)) {
        HighlightedLine line;
        line.line = next_;
        // A line over the length limit skips the grammar and ends in the default state. It still
        // goes into the batch, with no runs, so that colours it had before are removed.
        endStates_[i] =
            lines_[i].size() > maxLineLength_ ? ksh::State() : grammar_.highlight(lines_[i], start, line);
        startStates_[i] = start;
        computed_[i] = true;
        batch.push_back(std::move(line));
      }
      ++next_;
      // Clock and revision are read once per 32 lines visited, skipped lines included, to keep the
      // check cheap.
      if (++visited % 32 == 0 && (clock.elapsed() >= kWorkerSliceMs || stale())) break;
    }
    // Delivered even when newer text cut the slice short: the lines count as computed here and may
    // not be sent again, and acceptLines() can shift them to their present place.
    if (!batch.empty()) deliver_(revision_, std::move(batch));
    if (next_ < count) {
      schedule();
    } else {
      // Comes after the last batch has been delivered, so the UI thread gets the lines before the
      // notice that the pass is done.
      shared_->finishedRevision = revision_;
      done_(revision_);
    }
  }

  std::shared_ptr<HighlightShared> shared_;
  Deliver deliver_;
  Done done_;
  std::unique_ptr<ksh::Repository> repository_;
  LineGrammar grammar_;
  // Entry i is the text of block i as of revision_.
  std::vector<QString> lines_;
  std::vector<ksh::State> startStates_;
  std::vector<ksh::State> endStates_;
  std::vector<bool> computed_;
  int next_ = 0;
  int revision_ = 0;
  int maxLineLength_ = 0;
  bool active_ = false;
  bool scheduled_ = false;
};

CodeHighlighter::CodeHighlighter(QTextDocument* document)
    : QObject(document),
      document_(document),
      preset_(&CodeLanguageRegistry::themes().front()),
      maxTextSize_(CodeHighlightTheme{}.maxTextSize),
      maxLineLength_(CodeHighlightTheme{}.maxLineLength),
      shared_(std::make_shared<HighlightShared>()) {
  updateFormats();
  // Edits are announced only once the document has a layout.
  document_->documentLayout();
  blockCount_ = document_->blockCount();
  connect(document_, &QTextDocument::contentsChange, this, &CodeHighlighter::onContentsChange);

  applyTimer_ = new QTimer(this);
  // With no interval the timer fires once per turn of the event loop, so input and painting get
  // their chance between slices.
  applyTimer_->setInterval(0);
  connect(applyTimer_, &QTimer::timeout, this, &CodeHighlighter::applySlice);

  thread_ = new QThread(this);
  thread_->setObjectName(QStringLiteral("highlighter"));
  // Created without a parent, because an object with one cannot be moved to another thread.
  worker_ = new HighlightWorker(
      shared_,
      [this](int revision, std::vector<HighlightedLine> lines) {
        // Runs on the worker's thread. The queued call with `this` as its context moves
        // acceptLines() to the UI thread, in the order the batches were made.
        QMetaObject::invokeMethod(
            this,
            [this, revision, lines = std::move(lines)]() mutable { acceptLines(revision, std::move(lines)); },
            Qt::QueuedConnection);
      },
      [this](int revision) {
        QMetaObject::invokeMethod(
            this, [this, revision] { acceptDone(revision); }, Qt::QueuedConnection);
      });
  // From here on the worker's data is reached through queued calls alone; a direct call to reset()
  // or edit() would race with step().
  worker_->moveToThread(thread_);
  connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
  thread_->start(QThread::LowPriority);
}

CodeHighlighter::~CodeHighlighter() {
  // The worker ends its current slice, then the thread deletes it.
  shared_->stopping = true;
  thread_->quit();
  // The worker's callbacks hold `this`, and a QThread must not be destroyed while it runs, so the
  // destructor blocks until the thread has ended.
  thread_->wait();
}

void CodeHighlighter::updateFormats() {
  // The index is the text style's number, the same one the runs carry. Each slot is emptied first
  // so that no format of the previous preset survives where the new one has no style.
  for (std::size_t i = 0; i < formats_.size(); ++i) {
    formats_[i].reset();
    const auto name = highlightClassOfStyle(static_cast<ksh::Theme::TextStyle>(i));
    if (name.empty()) continue;
    if (const auto* style = preset_->styleFor(name)) formats_[i] = textFormatOf(*style);
  }
}

void CodeHighlighter::setLanguageAndTheme(std::string_view languageId, std::string_view themeId) {
  const auto* preset = &CodeLanguageRegistry::themeById(themeId);
  const bool presetChanged = preset != preset_;
  if (presetChanged) {
    // Set before setLanguage(), which builds its theme with preset_'s id.
    preset_ = preset;
    updateFormats();
  }
  // Compared afterwards to tell whether setLanguage() has restarted already, which avoids
  // highlighting the document twice.
  const QString before = definitionName_;
  setLanguage(languageId);
  // A new grammar redoes the document by itself; a new preset alone does not.
  if (presetChanged && !definitionName_.isEmpty() && definitionName_ == before) restart();
}

void CodeHighlighter::setLanguage(std::string_view languageId) {
  languageId_ = std::string(languageId);
  // Stays empty when no theme can be built for the language, which restart() takes as highlighting
  // off.
  QString name;
  if (auto theme = CodeLanguageRegistry::buildHighlightTheme(languageId, preset_->id)) {
    maxTextSize_ = theme->maxTextSize;
    maxLineLength_ = theme->maxLineLength;
    name = theme->definition.name();
  }
  // Languages that share a grammar keep the colours they have.
  if (name == definitionName_) return;
  definitionName_ = name;
  restart();
}

void CodeHighlighter::setThemePreset(std::string_view themeId) {
  const auto* preset = &CodeLanguageRegistry::themeById(themeId);
  // Presets are compared by address, so an id that resolves to the current preset changes nothing.
  if (preset == preset_) return;
  preset_ = preset;
  updateFormats();
  if (!definitionName_.isEmpty()) restart();
}

void CodeHighlighter::restart() {
  ++revision_;
  // Results of earlier revisions belong to another grammar, preset or whole text. acceptLines()
  // drops them by this number, which is why edits_ can be emptied here.
  resetRevision_ = revision_;
  shared_->latestRevision = revision_;
  edits_.clear();
  pending_.clear();
  blockCount_ = document_->blockCount();
  // The character count includes the final paragraph separator, so an empty document counts 1 and
  // has a text size of 0.
  overLimit_ = !definitionName_.isEmpty() && document_->characterCount() - 1 > maxTextSize_;
  const bool active = !definitionName_.isEmpty() && !overLimit_;
  workerDone_ = !active;
  const QString name = active ? definitionName_ : QString();
  const QString text = active ? document_->toRawText() : QString();
  // Sent when inactive too: the empty name makes the worker drop its lines and stop. The text
  // travels by value, as the document must not be read from the other thread.
  QMetaObject::invokeMethod(
      worker_,
      [worker = worker_, revision = revision_, name, text, lines = blockCount_, maxLine = maxLineLength_] {
        worker->reset(revision, name, text, lines, maxLine);
      },
      Qt::QueuedConnection);
  // With an active grammar the old colours stay until new ones replace them line by line; without
  // one nothing would replace them, so they are cleared here.
  if (!active) {
    clearAllFormats();
    notifyIfFinished();
  }
}

void CodeHighlighter::onContentsChange(int position, int /*charsRemoved*/, int charsAdded) {
  // applyLine() and clearAllFormats() mark blocks dirty, which the document can announce as a
  // change; taking that for an edit would highlight the same lines again and again.
  if (applying_) return;
  const int count = document_->blockCount();
  if (definitionName_.isEmpty()) {
    blockCount_ = count;
    return;
  }
  // Crossing the size limit either way starts over: growing past it clears
  // the colours, shrinking below it highlights everything.
  const bool over = document_->characterCount() - 1 > maxTextSize_;
  if (over != overLimit_) {
    restart();
    return;
  }
  if (over) {
    blockCount_ = count;
    return;
  }
  QTextBlock firstBlock = document_->findBlock(position);
  if (!firstBlock.isValid()) firstBlock = document_->lastBlock();
  QTextBlock lastBlock = document_->findBlock(position + charsAdded);
  if (!lastBlock.isValid()) lastBlock = document_->lastBlock();
  const int first = firstBlock.blockNumber();
  const int added = std::max(1, lastBlock.blockNumber() - first + 1);
  // The removed count follows from how the block count changed. A line break typed into one of 10
  // lines touches 2 blocks and makes 11, so 2 - 1 = 1 line was replaced; joining two lines leaves
  // 1 block and makes 9, so 1 + 1 = 2 were.
  const int removed = std::max(0, added - (count - blockCount_));
  blockCount_ = count;
  std::vector<QString> texts;
  texts.reserve(static_cast<std::size_t>(added));
  for (QTextBlock block = firstBlock; block.isValid(); block = block.next()) {
    texts.push_back(block.text());
    if (block == lastBlock) break;
  }
  ++revision_;
  // Published before the edit is posted, so that a slice over the old text stops early.
  shared_->latestRevision = revision_;
  const Edit edit{revision_, first, removed, added};
  edits_.push_back(edit);
  shiftPending(edit);
  workerDone_ = false;
  // Queued calls arrive in order, so each edit's line numbers fit the text the previous edit left
  // on the worker.
  QMetaObject::invokeMethod(
      worker_,
      [worker = worker_, edit, texts = std::move(texts)]() mutable {
        worker->edit(edit.revision, edit.first, edit.removed, std::move(texts));
      },
      Qt::QueuedConnection);
}

std::optional<int> CodeHighlighter::currentLineOf(int line, int revision) const {
  for (const Edit& edit : edits_) {
    if (edit.revision <= revision || line < edit.first) continue;
    if (line < edit.first + edit.removed) return std::nullopt;
    line += edit.added - edit.removed;
  }
  return line;
}

void CodeHighlighter::shiftPending(const Edit& edit) {
  if (edit.added == edit.removed) {
    // What was waiting for a changed line is stale; the others stay put.
    pending_.erase(pending_.lower_bound(edit.first), pending_.lower_bound(edit.first + edit.removed));
    return;
  }
  std::map<int, HighlightedLine> moved;
  for (auto it = pending_.lower_bound(edit.first); it != pending_.end();) {
    // The iterator steps on before its node is taken out, and the node's key can then change
    // without copying the line.
    auto node = pending_.extract(it++);
    if (node.key() < edit.first + edit.removed) continue;
    node.key() += edit.added - edit.removed;
    node.mapped().line = node.key();
    moved.insert(std::move(node));
  }
  pending_.merge(moved);
}

void CodeHighlighter::acceptLines(int revision, std::vector<HighlightedLine> lines) {
  if (revision < resetRevision_) return;
  // No result older than this one comes any more.
  while (!edits_.empty() && edits_.front().revision <= revision) edits_.pop_front();
  for (HighlightedLine& line : lines) {
    const auto at = currentLineOf(line.line, revision);
    // A line replaced by a later edit can be dropped, as that edit marked it for another run on
    // the worker.
    if (!at || *at >= blockCount_) continue;
    line.line = *at;
    // Overwrites an older result still waiting for the same line.
    pending_[*at] = std::move(line);
  }
  if (!pending_.empty() && !applyTimer_->isActive()) applyTimer_->start();
}

void CodeHighlighter::acceptDone(int revision) {
  // A newer edit or restart has its own pass, and that pass reports its own end.
  if (revision != revision_) return;
  workerDone_ = true;
  notifyIfFinished();
}

// Affects just the order in which applySlice() takes waiting lines; the worker still goes from top
// to bottom.
void CodeHighlighter::setPriorityLines(int first, int last) {
  priorityFirst_ = first;
  priorityLast_ = last;
}

// Both halves are needed: the worker may be through while lines still wait to be applied, and the
// waiting list can run empty between two batches.
bool CodeHighlighter::isFinished() const {
  return workerDone_ && pending_.empty();
}

QThread* CodeHighlighter::lastGrammarThread() const {
  return shared_->grammarThread.load();
}

int CodeHighlighter::workerFinishedRevision() const {
  return shared_->finishedRevision.load();
}

// Called where either half of isFinished() can become true, so the signal comes from whichever
// happens last.
void CodeHighlighter::notifyIfFinished() {
  if (isFinished()) emit finished();
}

void CodeHighlighter::applySlice() {
  QElapsedTimer clock;
  clock.start();
  int applied = 0;
  // True for the first seven lines and then subject to the clock at every eighth, so each turn
  // makes progress however slow a line is. Both loops below share the count.
  const auto inTime = [&] { return ++applied % 8 != 0 || clock.elapsed() < kApplySliceMs; };
  QTextBlock block;
  int blockLine = -2;
  const auto applyAt = [&](std::map<int, HighlightedLine>::iterator it) {
    // Neighbouring lines step from block to block, which saves a lookup by number for each.
    block = block.isValid() && it->first == blockLine + 1 ? block.next()
                                                          : document_->findBlockByNumber(it->first);
    blockLine = it->first;
    if (block.isValid()) applyLine(block, it->second);
    return pending_.erase(it);
  };
  bool more = true;
  // The lines in sight first, then the rest from the top.
  for (auto it = pending_.lower_bound(priorityFirst_);
       more && it != pending_.end() && it->first <= priorityLast_;) {
    it = applyAt(it);
    more = inTime();
  }
  for (auto it = pending_.begin(); more && it != pending_.end();) {
    it = applyAt(it);
    more = inTime();
  }
  // Otherwise the timer keeps running and the next turn takes up what is left.
  if (pending_.empty()) {
    applyTimer_->stop();
    notifyIfFinished();
  }
}

void CodeHighlighter::applyLine(QTextBlock block, const HighlightedLine& line) {
  QVector<QTextLayout::FormatRange> ranges;
  ranges.reserve(static_cast<int>(line.runs.size()));
  for (const auto& run : line.runs) {
    // A style without a format yields no range, so that stretch keeps the editor's plain look.
    const auto index = static_cast<std::size_t>(run.style);
    if (index < formats_.size() && formats_[index])
      ranges.push_back({run.start, run.length, *formats_[index]});
  }
  auto* data = dynamic_cast<HighlightBlockData*>(block.userData());
  // Data is made just for blocks that have folds; the block takes ownership of it. Where data
  // exists already, an empty list below wipes the old folds.
  if (data == nullptr && !line.folds.empty()) {
    data = new HighlightBlockData;
    block.setUserData(data);
  }
  if (data != nullptr) data->folds = line.folds;
  QTextLayout* layout = block.layout();
  // Comes after the folds are stored, because they can change while the colours do not. Equal
  // formats need no new layout or repaint.
  if (layout == nullptr || layout->formats() == ranges) return;
  applying_ = true;
  layout->setFormats(ranges);
  document_->markContentsDirty(block.position(), block.length());
  applying_ = false;
}

void CodeHighlighter::clearAllFormats() {
  applying_ = true;
  for (QTextBlock block = document_->firstBlock(); block.isValid(); block = block.next()) {
    if (auto* data = dynamic_cast<HighlightBlockData*>(block.userData())) data->folds.clear();
    QTextLayout* layout = block.layout();
    if (layout == nullptr || layout->formats().isEmpty()) continue;
    layout->clearFormats();
    document_->markContentsDirty(block.position(), block.length());
  }
  applying_ = false;
}

// Regions opened and closed on the same line were dropped by applyFolding(), so a begin found here
// is still open at the line's end.
bool CodeHighlighter::startsFoldingRegion(const QTextBlock& block) const {
  const auto* data = highlightDataOf(block);
  return data != nullptr &&
         std::any_of(data->folds.begin(), data->folds.end(), [](const auto& f) { return f.begins; });
}

QTextBlock CodeHighlighter::findFoldingRegionEnd(const QTextBlock& start) const {
  const auto* data = highlightDataOf(start);
  if (data == nullptr) return {};
  auto it = std::find_if(data->folds.begin(), data->folds.end(), [](const auto& f) { return f.begins; });
  if (it == data->folds.end()) return {};
  const auto id = it->id;
  int depth = 0;
  // Counting starts at the first begin, so in "} else {" the leading end is passed over. Two
  // begins of the same id give a depth of 2, and the region then ends where the outer one closes.
  for (; it != data->folds.end(); ++it) {
    if (it->id == id) depth += it->begins ? 1 : -1;
  }
  for (QTextBlock block = start.next(); block.isValid(); block = block.next()) {
    const auto* next = highlightDataOf(block);
    if (next == nullptr) continue;
    for (const auto& fold : next->folds) {
      if (fold.id != id) continue;
      depth += fold.begins ? 1 : -1;
      // Tested after each fold, not after each line: at a closing "} else {" the depth falls to 0
      // at the end mark, before the new begin could raise it again.
      if (depth == 0) return block;
    }
  }
  // An invalid block means the region is not closed by the folds known so far, which can also be
  // the case while lines below still wait for their results.
  return {};
}

}  // namespace ternova
