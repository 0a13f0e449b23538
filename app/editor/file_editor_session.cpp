#include "editor/file_editor_session.h"

#include <QElapsedTimer>
#include <QPlainTextDocumentLayout>
#include <QPointer>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "core/hex_dump.h"
#include "editor/code_language_registry.h"

namespace ternova {
namespace {

constexpr QChar kLineFeed = u'\n';

/// The format of every line: 1.42 times the font's line height.
QTextBlockFormat lineFormat() {
  QTextBlockFormat format;
  format.setLineHeight(FileEditorSession::kLineHeightPercent, QTextBlockFormat::ProportionalHeight);
  return format;
}

/// The plain-text layout, with the proportional line height of the blocks'
/// format (which the plain layout leaves aside): each line takes that share of
/// its natural height, its text centred in it.
class SpacedPlainTextLayout final : public QPlainTextDocumentLayout {
 public:
  using QPlainTextDocumentLayout::QPlainTextDocumentLayout;

  QRectF blockBoundingRect(const QTextBlock& block) const override {
    // Lays the block out when due; a folded block has no height.
    QRectF rect = QPlainTextDocumentLayout::blockBoundingRect(block);
    const QTextBlockFormat format = block.blockFormat();
    if (rect.height() <= 0 || format.lineHeightType() != QTextBlockFormat::ProportionalHeight ||
        format.lineHeight() <= 100)
      return rect;
    // The lines are placed again on every call: a new layout of the block puts
    // them back where the plain layout has them.
    QTextLayout* layout = block.layout();
    qreal y = 0;
    for (int i = 0; i < layout->lineCount(); ++i) {
      QTextLine line = layout->lineAt(i);
      const qreal natural = line.height();
      const qreal pitch = std::round(natural * format.lineHeight() / 100);
      line.setPosition(QPointF(line.position().x(), y + std::floor((pitch - natural) / 2)));
      y += pitch;
    }
    rect.setHeight(y + (block.next().isValid() ? 0 : document()->documentMargin()));
    return rect;
  }
};

/// The text with every stand-in turned back into the character it holds
/// (shares the data when there is none).
QString releaseHeld(const QString& text) {
  QString out = text;
  for (int i = 0; i < text.size(); ++i) {
    const char16_t c = text.at(i).unicode();
    if (releaseCharacter(c) != c) out[i] = QChar(releaseCharacter(c));
  }
  return out;
}

/// A long text goes into the document a slice at a time: at most this many
/// lines, and no more characters than this unless one line has more; slices
/// for at most this long per turn of the event loop.
constexpr int kLoadSliceLines = 2000;
constexpr int kLoadSliceChars = 128 * 1024;
constexpr qint64 kLoadTurnBudgetNs = 8'000'000;

/// Whether the document turns `c` into a line break of its own.
bool breaksLine(char16_t c) {
  return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c == 0xFDD0 || c == 0xFDD1;
}

/// Where the slice of `text` that starts at `from` ends: after a line break
/// (a CR LF pair is one). A line longer than a slice goes whole: laid out
/// again for every piece appended to it, it would cost far more.
int loadSliceEnd(const QString& text, int from) {
  const int size = static_cast<int>(text.size());
  int lines = 0;
  int lastBreak = -1;
  for (int i = from; i < size; ++i) {
    if (i - from >= kLoadSliceChars && lastBreak > from) return lastBreak;
    const char16_t c = text[i].unicode();
    if (!breaksLine(c)) continue;
    if (c == u'\r' && i + 1 < size && text[i + 1] == kLineFeed) ++i;
    lastBreak = i + 1;
    if (++lines == kLoadSliceLines) return lastBreak;
  }
  return size;
}

/// The number of lines (blocks) the document makes of `text`.
int countDocumentLines(const QString& text) {
  int lines = 1;
  const int size = static_cast<int>(text.size());
  for (int i = 0; i < size; ++i) {
    const char16_t c = text[i].unicode();
    if (!breaksLine(c)) continue;
    if (c == u'\r' && i + 1 < size && text[i + 1] == kLineFeed) ++i;
    ++lines;
  }
  return lines;
}

/// Whether a backend gave the entry a modification time (a host without
/// python3 lists none).
bool hasTime(const trel::FsEntry& entry) {
  return entry.modified != trel::FsEntry::Time{};
}

/// Throws FileChangedOnDisk unless the file at `baseline.path` still is what
/// `baseline` describes. Where the host gives no times, the file's contents are
/// compared with `baselineBytes`: by `cksum`, else by reading them.
asio::awaitable<void> ensureUnchangedOnDisk(std::shared_ptr<trel::FileSystemBackend> backend,
                                            trel::FsEntry baseline,
                                            std::shared_ptr<const trel::Bytes> baselineBytes) {
  auto statting = backend->stat(baseline.path);
  std::optional<trel::FsEntry> now = co_await std::move(statting);
  if (!now) throw FileChangedOnDisk("The file is no longer on disk.");
  const char* changed = "The file was changed on disk since it was read.";
  if (now->size != baseline.size) throw FileChangedOnDisk(changed);
  if (hasTime(baseline) && hasTime(*now)) {
    if (now->modified != baseline.modified) throw FileChangedOnDisk(changed);
    co_return;
  }
  if (!baselineBytes) co_return;
  auto summing = backend->checksum(baseline.path);
  std::optional<std::uint32_t> sum = co_await std::move(summing);
  if (sum) {
    if (*sum != posixChecksum(*baselineBytes)) throw FileChangedOnDisk(changed);
    co_return;
  }
  auto reading = backend->readFile(baseline.path);
  trel::Bytes current = co_await std::move(reading);
  if (current != *baselineBytes) throw FileChangedOnDisk(changed);
}

}  // namespace

std::unique_ptr<FileEditorSession> FileEditorSession::fromBytes(
    std::shared_ptr<trel::FileSystemBackend> backend, trel::Bytes bytes, trel::FsEntry entry, bool readOnly,
    std::optional<std::string> sshAlias, bool truncated) {
  const bool binary = looksBinary(bytes);
  std::unique_ptr<FileEditorSession> session(new FileEditorSession(std::move(backend), std::move(sshAlias),
                                                                   std::move(entry), binary, std::move(bytes),
                                                                   truncated, readOnly));
  if (!binary) session->loadDecodedBytes(true);
  return session;
}

std::string FileEditorSession::formatSize(std::uint64_t n) {
  return ternova::formatSize(n);
}

std::string FileEditorSession::formatHexDump(trel::ByteView bytes) {
  return ternova::formatHexDump(bytes);
}

FileEditorSession::FileEditorSession(std::shared_ptr<trel::FileSystemBackend> backend,
                                     std::optional<std::string> sshAlias, trel::FsEntry entry, bool isBinary,
                                     trel::Bytes bytes, bool truncated, bool readOnly)
    : backend_(std::move(backend)),
      sshAlias_(std::move(sshAlias)),
      entry_(std::move(entry)),
      isBinary_(isBinary),
      bytes_(std::move(bytes)),
      truncated_(truncated),
      readOnly_(readOnly || isBinary || truncated),
      document_(new QTextDocument(this)) {
  document_->setDocumentLayout(new SpacedPlainTextLayout(document_));
  document_->setUndoRedoEnabled(true);
  selection_ = QTextCursor(document_);
  statusTimer_.setSingleShot(true);
  statusTimer_.setTimerType(Qt::PreciseTimer);
  connect(&statusTimer_, &QTimer::timeout, this, [this] {
    if (disposed_ || !statusMessage_) return;
    statusMessage_.reset();
    notify();
  });
  connect(document_, &QTextDocument::contentsChange, this, &FileEditorSession::onContentsChange);
  loadTimer_.setInterval(0);
  connect(&loadTimer_, &QTimer::timeout, this, &FileEditorSession::loadSlices);
  loadText(QString());
}

FileEditorSession::~FileEditorSession() = default;

void FileEditorSession::notify() {
  if (disposed_ || notifyScheduled_) return;
  notifyScheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        notifyScheduled_ = false;
        if (!disposed_) emit changed();
      },
      Qt::QueuedConnection);
}

void FileEditorSession::onContentsChange(int position, int removed, int added) {
  if (removed == 0 && added == 0) return;  // layout or formats only
  if (load_) return;                       // the baseline arriving
  ++textRevision_;
  const int length = document_->characterCount() - 1;
  changedFrom_ = std::min(changedFrom_, std::max(0, position));
  unchangedTail_ = std::min(unchangedTail_, std::max(0, length - (position + added)));
  notify();
}

void FileEditorSession::resetChangeWindow() {
  changedFrom_ = std::numeric_limits<int>::max();
  unchangedTail_ = std::numeric_limits<int>::max();
}

void FileEditorSession::loadText(const QString& text) {
  // One block per line; the first slice now, the rest from the event loop,
  // with no undo history. The selection keeps its place as far as the new
  // text reaches.
  loadTimer_.stop();
  load_.emplace();
  load_->text = text;
  load_->anchor = selection_.anchor();
  load_->position = selection_.position();
  document_->setUndoRedoEnabled(false);
  document_->setPlainText(QString());
  // The line format on the first line, which every line appended takes over.
  QTextCursor(document_).setBlockFormat(lineFormat());
  savedText_ = text;
  savedTextRaw_ = true;
  loadUpTo(loadSliceEnd(text, 0));
  if (load_) loadTimer_.start();
}

void FileEditorSession::loadUpTo(int end) {
  PendingLoad& load = *load_;
  if (end > load.loadedTo) {
    QTextCursor tail(document_);
    tail.movePosition(QTextCursor::End);
    tail.insertText(load.text.mid(load.loadedTo, end - load.loadedTo));
    load.loadedTo = end;
  }
  document_->setModified(false);
  // A cursor at the end moves with what is appended: put it back.
  const int last = document_->characterCount() - 1;
  selection_.setPosition(std::min(load.anchor, last));
  selection_.setPosition(std::min(load.position, last), QTextCursor::KeepAnchor);
  if (load.loadedTo == load.text.size()) endLoading();
}

void FileEditorSession::loadSlices() {
  QElapsedTimer turn;
  turn.start();
  while (load_ && turn.nsecsElapsed() < kLoadTurnBudgetNs)
    loadUpTo(loadSliceEnd(load_->text, load_->loadedTo));
  if (!load_) notify();
}

void FileEditorSession::finishLoading() {
  if (!load_) return;
  loadUpTo(static_cast<int>(load_->text.size()));
  notify();
}

void FileEditorSession::endLoading() {
  loadTimer_.stop();
  load_.reset();
  // Enabling the history again leaves it empty: the load is not an edit.
  document_->setUndoRedoEnabled(true);
  document_->setModified(false);
  savedLength_ = document_->characterCount() - 1;
  dirtyCacheRevision_.reset();
  resetChangeWindow();
}

void FileEditorSession::loadDecodedBytes(bool detectLanguage) {
  DecodedText decoded = decodeEditorText(bytes_);
  hasBom_ = decoded.hasBom;
  replacements_ = decoded.replacements;
  standInsRead_ = decoded.standInsRead;
  lineBreak_ = detectLineBreak(decoded.text);
  savedLineBreak_ = lineBreak_;
  if (detectLanguage) languageId_ = CodeLanguageRegistry::detectLanguage(entry_.path, decoded.text);
  loadText(QString::fromUtf8(decoded.text.data(), static_cast<int>(decoded.text.size())));
}

QString FileEditorSession::joinedLines() const {
  if (load_) return savedLines();  // no edits while loading
  QString out;
  out.reserve(document_->characterCount());
  for (QTextBlock block = document_->begin(); block.isValid(); block = block.next()) {
    if (block != document_->begin()) out += kLineFeed;
    out += block.text();
  }
  return out;
}

const QString& FileEditorSession::savedLines() const {
  if (savedTextRaw_) {
    // The document turns each of these into a line break of its own.
    savedText_.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (QChar& c : savedText_) {
      const char16_t u = c.unicode();
      if (u == u'\r' || u == QChar::ParagraphSeparator || u == 0xFDD0 || u == 0xFDD1) c = kLineFeed;
    }
    savedTextRaw_ = false;
  }
  return savedText_;
}

bool FileEditorSession::isDirty() const {
  if (isBinary_) return false;
  if (lineBreak_ != savedLineBreak_) return true;
  if (load_ || !document_->isModified()) return false;
  if (document_->characterCount() - 1 != savedLength_) return true;
  if (dirtyCacheRevision_ != textRevision_) {
    dirtyCache_ = differsFromSaved();
    dirtyCacheRevision_ = textRevision_;
  }
  return dirtyCache_;
}

bool FileEditorSession::differsFromSaved() const {
  const QString& saved = savedLines();
  const int length = static_cast<int>(saved.size());
  const int from = std::min(changedFrom_, length);
  const int to = std::max(from, length - std::min(unchangedTail_, length));
  if (from >= to) return false;
  for (QTextBlock block = document_->findBlock(from); block.isValid() && block.position() <= to;
       block = block.next()) {
    const int start = block.position();
    const QString line = block.text();
    if (QStringView(saved).mid(start, line.size()) != QStringView(line)) return true;
    const int end = start + static_cast<int>(line.size());
    if (end < length && saved.at(end) != kLineFeed) return true;
  }
  return false;
}

QString FileEditorSession::displayName() const {
  return QString::fromStdString(entry_.displayName());
}

QString FileEditorSession::fileName() const {
  return displayName();
}

QString FileEditorSession::text() const {
  QString lines = releaseHeld(joinedLines());
  if (lineBreak_ != LineBreakKind::lf) {
    lines.replace(kLineFeed, QString::fromLatin1(lineBreakText(lineBreak_).data(),
                                                 static_cast<int>(lineBreakText(lineBreak_).size())));
  }
  return lines;
}

asio::awaitable<void> FileEditorSession::save() {
  co_await save(SaveOptions{});
}

asio::awaitable<void> FileEditorSession::save(SaveOptions options) {
  if (isBinary_ || truncated_ || readOnly_ || saving_) co_return;
  if (reloading_) throw EditorBusy("Cannot save while the file is being reloaded.");
  if (replacements_ != 0 && !options.replaceInvalid) {
    throw LossyDecode("The file is not valid UTF-8: saving replaces " + std::to_string(replacements_) +
                      " malformed byte sequence(s) with U+FFFD.");
  }
  if (standInsRead_ != 0 && !options.replaceInvalid) {
    throw LossyDecode("The file holds " + std::to_string(standInsRead_) +
                      " of the noncharacters U+FDEC to U+FDEE, which the editor uses for U+2029, U+FDD0 and "
                      "U+FDD1: saving writes those characters in their place.");
  }
  QPointer<FileEditorSession> self(this);
  saving_ = true;
  notify();

  std::exception_ptr failure;
  try {
    // What is written: every line joined by the session's kind, UTF-8, the
    // byte-order mark kept, held characters as they were read.
    const std::uint64_t revision = textRevision_;
    const LineBreakKind kind = lineBreak_;
    QString lines = joinedLines();
    QByteArray encoded = releaseHeld(lines).toUtf8();
    if (kind != LineBreakKind::lf) {
      encoded.replace('\n',
                      QByteArray(lineBreakText(kind).data(), static_cast<int>(lineBreakText(kind).size())));
    }
    trel::Bytes content;
    content.reserve(static_cast<std::size_t>(encoded.size()) + kUtf8Bom.size());
    if (hasBom_) content.insert(content.end(), kUtf8Bom.begin(), kUtf8Bom.end());
    content.insert(content.end(), encoded.begin(), encoded.end());

    std::shared_ptr<trel::FileSystemBackend> backend = backend_;
    const trel::FsEntry baseline = entry_;
    if (!options.overwriteChanged) {
      std::shared_ptr<const trel::Bytes> baselineBytes;
      if (!hasTime(baseline) && !backend->isLocal())
        baselineBytes = std::make_shared<const trel::Bytes>(bytes_);
      auto checking = ensureUnchangedOnDisk(backend, baseline, baselineBytes);
      co_await std::move(checking);
      if (!self || self->disposed_) co_return;
    }

    auto writing = backend->writeFile(baseline.path, content);
    co_await std::move(writing);
    if (!self || self->disposed_) co_return;

    // The new baseline is the file as written, not the clock.
    std::optional<trel::FsEntry> written;
    try {
      auto statting = backend->stat(baseline.path);
      written = co_await std::move(statting);
    } catch (const std::exception&) {
      written.reset();
    }
    if (!self || self->disposed_) co_return;

    trel::FsEntry next = written.value_or(baseline);
    next.name = baseline.name;
    next.path = baseline.path;
    next.isDirectory = false;
    if (!written) {
      next.size = static_cast<std::int64_t>(content.size());
      next.modified = trel::FsEntry::Time{};
    }
    entry_ = std::move(next);
    bytes_ = std::move(content);
    replacements_ = 0;
    standInsRead_ = 0;
    savedLength_ = static_cast<int>(lines.size());
    savedText_ = std::move(lines);
    savedTextRaw_ = false;
    savedLineBreak_ = kind;
    dirtyCacheRevision_.reset();
    // Edits made while the file was written stay unsaved; where they fell is
    // not known against the written text, so all of it is compared.
    if (textRevision_ == revision) {
      document_->setModified(false);
      resetChangeWindow();
    } else {
      changedFrom_ = 0;
      unchangedTail_ = 0;
    }
    saving_ = false;
    flashStatus(QStringLiteral("Saved ") + displayName());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (self && !self->disposed_) {
      saving_ = false;
      notify();
    }
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> FileEditorSession::reload() {
  if (reloading_) co_return;
  if (saving_) throw EditorBusy("Cannot reload while the file is being saved.");
  QPointer<FileEditorSession> self(this);
  reloading_ = true;
  notify();

  std::exception_ptr failure;
  try {
    std::shared_ptr<trel::FileSystemBackend> backend = backend_;
    const std::string path = entry_.path;
    const std::size_t limit = truncated_ ? kPreviewReadLimit : kFullReadLimit;
    // The baseline is taken before reading: a writer in between shows up as a change.
    auto statting = backend->stat(path);
    std::optional<trel::FsEntry> fresh = co_await std::move(statting);
    if (!self || self->disposed_) co_return;
    auto reading = backend->readFileHead(path, limit);
    trel::FsFileHead head = co_await std::move(reading);
    if (!self || self->disposed_) co_return;

    if (fresh) {
      fresh->name = entry_.name;
      fresh->path = entry_.path;
      entry_ = std::move(*fresh);
    }
    const bool grewBeyondLimit = head.truncated && !truncated_;
    if (head.truncated) {
      truncated_ = true;
      readOnly_ = true;
    }
    bytes_ = std::move(head.bytes);
    isBinary_ = looksBinary(bytes_);
    if (isBinary_) {
      readOnly_ = true;
      hasBom_ = false;
      replacements_ = 0;
      standInsRead_ = 0;
      loadText(QString());
    } else {
      loadDecodedBytes(false);  // the language stays the user's
    }
    reloading_ = false;
    if (grewBeyondLimit) {
      flashStatus(QStringLiteral("Reloaded the first ") + QString::fromStdString(ternova::formatSize(limit)) +
                  QStringLiteral(" of ") + displayName() +
                  QStringLiteral(" (the file grew beyond the limit; read-only)"));
    } else {
      flashStatus(QStringLiteral("Reloaded ") + displayName());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (self && !self->disposed_) {
      reloading_ = false;
      notify();
    }
    std::rethrow_exception(failure);
  }
}

void FileEditorSession::dispose() {
  if (disposed_) return;
  disposed_ = true;
  statusTimer_.stop();
  loadTimer_.stop();
  disconnect(document_, nullptr, this, nullptr);
}

CodeLanguageInfo FileEditorSession::languageInfo() const {
  return CodeLanguageRegistry::infoFor(languageId_);
}

const CodeEditorThemePreset& FileEditorSession::theme() const {
  return CodeLanguageRegistry::themeById(themeId_);
}

int FileEditorSession::lineCount() const {
  if (!load_) return document_->blockCount();
  if (!load_->lineCount) load_->lineCount = countDocumentLines(load_->text);
  return *load_->lineCount;
}

int FileEditorSession::textLength() const {
  return load_ ? static_cast<int>(savedLines().size()) : document_->characterCount() - 1;
}

int FileEditorSession::cursorLine() const {
  return selection_.blockNumber() + 1;
}

int FileEditorSession::cursorColumn() const {
  return selection_.positionInBlock() + 1;
}

int FileEditorSession::selectedCharCount() const {
  return std::abs(selection_.position() - selection_.anchor());
}

bool FileEditorSession::showMarkdownPreview() const {
  return markdownPreviewRequested_ && languageId_ == "markdown" && !isBinary_;
}

QString FileEditorSession::endpointLabel() const {
  if (!sshAlias_) return QStringLiteral("Local");
  return QStringLiteral("SSH: ") + QString::fromStdString(*sshAlias_);
}

QString FileEditorSession::uniqueKey() const {
  return QString::fromStdString(sshAlias_.value_or("local") + "::" + entry_.path);
}

void FileEditorSession::setSelection(int anchor, int position) {
  const int last = document_->characterCount() - 1;
  anchor = std::clamp(anchor, 0, last);
  position = std::clamp(position, 0, last);
  if (load_) {
    load_->anchor = anchor;
    load_->position = position;
  }
  if (anchor == selection_.anchor() && position == selection_.position()) return;
  selection_.setPosition(anchor);
  selection_.setPosition(position, QTextCursor::KeepAnchor);
  notify();
}

void FileEditorSession::setLanguage(const std::string& id) {
  if (id == languageId_) return;
  languageId_ = id;
  if (id != "markdown") markdownPreviewRequested_ = false;
  notify();
}

void FileEditorSession::setTheme(const std::string& id) {
  if (id == themeId_) return;
  themeId_ = id;
  notify();
}

void FileEditorSession::setLineBreak(LineBreakKind kind) {
  if (kind == lineBreak_) return;
  // The document holds lines, not line breaks: it stays as it is, and so do
  // the selection and the undo history.
  lineBreak_ = kind;
  dirtyCacheRevision_.reset();
  const std::string_view label = lineBreakLabel(kind);
  flashStatus(QStringLiteral("Line endings: ") +
              QString::fromLatin1(label.data(), static_cast<int>(label.size())));
}

void FileEditorSession::setTabSize(int n) {
  if (n == tabSize_ || n < 1 || n > 8) return;
  tabSize_ = n;
  flashStatus(QStringLiteral("Indent: %1 spaces").arg(n));
}

void FileEditorSession::toggleWordWrap() {
  wordWrap_ = !wordWrap_;
  notify();
}

void FileEditorSession::zoomIn() {
  const double next = std::clamp(fontSize_ + 1.0, kMinFontSize, kMaxFontSize);
  if (next == fontSize_) return;
  fontSize_ = next;
  notify();
}

void FileEditorSession::zoomOut() {
  const double next = std::clamp(fontSize_ - 1.0, kMinFontSize, kMaxFontSize);
  if (next == fontSize_) return;
  fontSize_ = next;
  notify();
}

void FileEditorSession::resetZoom() {
  if (fontSize_ == kDefaultFontSize) return;
  fontSize_ = kDefaultFontSize;
  notify();
}

void FileEditorSession::setReadOnly(bool value) {
  if (!value && (isBinary_ || truncated_)) return;
  if (value == readOnly_) return;
  readOnly_ = value;
  notify();
}

void FileEditorSession::toggleReadOnly() {
  if (isBinary_ || truncated_) return;
  setReadOnly(!readOnly_);
}

void FileEditorSession::toggleMarkdownPreview() {
  if (languageId_ != "markdown" || isBinary_) return;
  markdownPreviewRequested_ = !markdownPreviewRequested_;
  notify();
}

void FileEditorSession::forceViewAsText() {
  if (!isBinary_) return;
  isBinary_ = false;
  readOnly_ = true;
  loadDecodedBytes(true);
  notify();
}

void FileEditorSession::goToLine(int n) {
  finishLoading();
  if (isBinary_ || document_->characterCount() <= 1) return;
  const int line = std::clamp(n - 1, 0, document_->blockCount() - 1);
  selection_.setPosition(document_->findBlockByNumber(line).position());
  notify();
  emit cursorRevealRequested();
}

std::optional<QString> FileEditorSession::formatJson(bool minify) {
  if (isBinary_ || readOnly_) return QStringLiteral("Editor is read-only.");
  finishLoading();
  std::string result;
  try {
    result = ternova::formatJson(joinedLines().toStdString(), minify, tabSize_);
  } catch (const std::exception& error) {
    return QStringLiteral("Invalid JSON: ") + QString::fromStdString(error.what());
  }
  QTextCursor all(document_);
  all.beginEditBlock();
  all.select(QTextCursor::Document);
  all.insertText(QString::fromStdString(result));
  all.endEditBlock();
  flashStatus(minify ? QStringLiteral("Minified JSON") : QStringLiteral("Formatted JSON"));
  return std::nullopt;
}

void FileEditorSession::flashStatus(const QString& message) {
  if (disposed_) return;
  statusTimer_.stop();
  statusMessage_ = message;
  notify();
  statusTimer_.start(static_cast<int>(kStatusDuration.count()));
}

}  // namespace ternova
