// The document of one file open in an editor tab: the bytes read through a
// file-system backend, whether they are text, the text itself (a QTextDocument
// holding one block per line), the editing options, the baseline that tells
// whether there are unsaved changes, and save, reload, JSON formatting and
// navigation. The page owns it; the editor view shows it and follows `changed`.
#pragma once

#include <QPoint>
#include <QString>
#include <QTextCursor>
#include <QTimer>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/editor_text.h"
#include "core/language_detection.h"
#include "editor/code_editor_theme.h"
#include "editor/editor_document.h"
#include "fs/file_system_backend.h"

class QTextDocument;

namespace ternova {

/// A save refused because the text was decoded with malformed input replaced
/// (writing it would put U+FFFD where the file held other bytes) or the file
/// held stand-ins of its own (see HeldCharacter).
class LossyDecode : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A save refused because the file on disk is no longer what was read or last
/// saved (another writer changed or removed it). Nothing was written.
class FileChangedOnDisk : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A save asked for while a reload runs, or the reverse.
class EditorBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// What a save may do after the user confirmed it.
struct SaveOptions {
  /// Write even when the file changed on disk or is gone.
  bool overwriteChanged = false;
  /// Write a text that was decoded with replacements or held stand-ins.
  bool replaceInvalid = false;
};

/// One open file. Lives on the UI thread; every change that the view or the
/// page shows is announced by one `changed()` per turn of the event loop.
class FileEditorSession final : public EditorDocument {
  Q_OBJECT

 public:
  /// The read limit of a preview, and of a reload of a truncated file.
  static constexpr std::size_t kPreviewReadLimit = 5'242'880;
  /// The read limit of a full open.
  static constexpr std::size_t kFullReadLimit = 26'214'400;
  static constexpr double kDefaultFontSize = 13.5;
  static constexpr double kMinFontSize = 9.0;
  static constexpr double kMaxFontSize = 28.0;
  static constexpr int kDefaultTabSize = 2;
  /// Every line is this share (in percent) of the font's line height.
  static constexpr int kLineHeightPercent = 142;
  static constexpr const char* kDefaultThemeId = "ternova-dark";
  /// How long a status message shows.
  static constexpr std::chrono::milliseconds kStatusDuration{3000};

  /// A session for `bytes` read from `entry` (stat'ed just before reading)
  /// through `backend`. Binary bytes get no text and the "plaintext" language.
  static std::unique_ptr<FileEditorSession> fromBytes(std::shared_ptr<trel::FileSystemBackend> backend,
                                                      trel::Bytes bytes, trel::FsEntry entry, bool readOnly,
                                                      std::optional<std::string> sshAlias, bool truncated);

  /// "<n> B", "<x.x> KB" or "<x.xx> MB".
  static std::string formatSize(std::uint64_t n);
  /// The hex dump "Copy All" gives for a binary file.
  static std::string formatHexDump(trel::ByteView bytes);

  ~FileEditorSession() override;

  // The page's view of the document.
  /// The text or the line break differs from what was read or last saved;
  /// never for a binary file.
  bool isDirty() const override;
  bool isBinary() const override { return isBinary_; }
  bool readOnly() const override { return readOnly_; }
  std::optional<std::string> sshAlias() const override { return sshAlias_; }
  QString fileName() const override;
  /// Saves without any confirmation (see the overload).
  asio::awaitable<void> save() override;
  /// The editor view's save with its questions (FileEditorView::saveAskingFirst).
  asio::awaitable<bool> saveAskingFirst(DialogService& dialogs, QWidget* parent) override;
  void dispose() override;

  /// Writes the text (lines joined by `lineBreak`, the byte-order mark kept)
  /// atomically through the backend. Does nothing for a binary, truncated or
  /// read-only file or while a save runs. Throws EditorBusy during a reload,
  /// LossyDecode and FileChangedOnDisk (nothing written) unless `options`
  /// allows it, and any failure of the backend; a failed save leaves the
  /// document as it was (dirty).
  asio::awaitable<void> save(SaveOptions options);
  /// Reads the file again (at most the read limit; a file grown beyond it is
  /// marked truncated and read-only) and takes it as the new baseline. Does
  /// nothing while a reload runs; throws EditorBusy during a save.
  asio::awaitable<void> reload();

  // Fields.
  const std::shared_ptr<trel::FileSystemBackend>& backend() const { return backend_; }
  /// The file's entry: as stat'ed before it was read, then as after each save or reload.
  const trel::FsEntry& entry() const { return entry_; }
  /// The bytes as read or as last saved.
  const trel::Bytes& bytes() const { return bytes_; }
  bool truncated() const { return truncated_; }
  /// The file starts with the UTF-8 byte-order mark; a save writes it again.
  bool hasBom() const { return hasBom_; }
  /// Malformed UTF-8 was replaced when the text was decoded, or the bytes held
  /// stand-ins of their own (see HeldCharacter): a save would change them.
  bool decodedLossily() const { return replacements_ != 0 || standInsRead_ != 0; }
  const std::string& languageId() const { return languageId_; }
  const std::string& themeId() const { return themeId_; }
  bool wordWrap() const { return wordWrap_; }
  double fontSize() const { return fontSize_; }
  /// The indent size in spaces, 1 to 8.
  int tabSize() const { return tabSize_; }
  /// The kind a save writes.
  LineBreakKind lineBreak() const { return lineBreak_; }
  LineBreakKind savedLineBreak() const { return savedLineBreak_; }
  bool markdownPreviewRequested() const { return markdownPreviewRequested_; }
  bool saving() const { return saving_; }
  bool reloading() const { return reloading_; }
  /// The text is still being put into the document, a slice per turn of the
  /// event loop. Meanwhile the document holds only its first part and takes
  /// no edits; text(), save and the line count already see the whole text.
  bool loading() const { return load_.has_value(); }
  const std::optional<QString>& statusMessage() const { return statusMessage_; }
  bool disposed() const { return disposed_; }

  // Derived values.
  CodeLanguageInfo languageInfo() const;
  const CodeEditorThemePreset& theme() const;
  int lineCount() const;
  /// The length of the whole text as the document holds it (one character
  /// per line break), also while it is loading.
  int textLength() const;
  /// 1-based line and column of the selection's moving end.
  int cursorLine() const;
  int cursorColumn() const;
  /// 0 for a collapsed selection, else the number of selected characters.
  int selectedCharCount() const;
  bool showMarkdownPreview() const;
  /// "Local" or "SSH: <alias>".
  QString endpointLabel() const;
  /// "<alias or local>::<path>": the page keeps one editor tab per key.
  QString uniqueKey() const;
  /// The whole text, every line (folded ones too) joined by `lineBreak`, with
  /// held characters as the file has them.
  QString text() const;

  /// The text: one block per line, each 1.42 lines high, held characters as
  /// their stand-ins (see HeldCharacter). The view edits it directly.
  QTextDocument* document() const { return document_; }
  /// The selection; it follows edits of the document.
  const QTextCursor& selection() const { return selection_; }
  /// Sets the selection from its fixed and its moving end (clamped to the text).
  void setSelection(int anchor, int position);
  /// The vertical and horizontal scroll positions, kept for the view.
  QPoint scrollPosition() const { return scrollPosition_; }
  void setScrollPosition(QPoint position) { scrollPosition_ = position; }

  // Operations.
  void setLanguage(const std::string& id);
  void setTheme(const std::string& id);
  /// Flashes "Line endings: <label>".
  void setLineBreak(LineBreakKind kind);
  /// 1 to 8, else ignored; flashes "Indent: <n> spaces".
  void setTabSize(int n);
  void toggleWordWrap();
  void zoomIn();
  void zoomOut();
  void resetZoom();
  /// Turning read-only off only applies to a file that is neither binary nor truncated.
  void setReadOnly(bool value);
  void toggleReadOnly();
  void toggleMarkdownPreview();
  /// A binary file shown as UTF-8 text, read-only.
  void forceViewAsText();
  /// Collapses the selection to the start of line `n` (1-based, clamped) and
  /// asks the view to bring it into sight.
  void goToLine(int n);
  /// Replaces the text by itself minified or formatted as one undoable edit;
  /// gives the message to show instead when that cannot be done.
  std::optional<QString> formatJson(bool minify);
  /// Shows `message` in the status bar for kStatusDuration.
  void flashStatus(const QString& message);
  /// Puts the rest of a loading text into the document at once.
  void finishLoading();

 signals:
  /// goToLine moved the cursor: the view centres it when it is out of sight.
  void cursorRevealRequested();

 private:
  FileEditorSession(std::shared_ptr<trel::FileSystemBackend> backend, std::optional<std::string> sshAlias,
                    trel::FsEntry entry, bool isBinary, trel::Bytes bytes, bool truncated, bool readOnly);

  /// Announces a change once the current turn of the event loop is over.
  void notify();
  void onContentsChange(int position, int removed, int added);
  /// Replaces the text (no undo history) and makes it the saved baseline.
  /// A long text goes into the document in slices (see loading()).
  void loadText(const QString& text);
  /// Appends the loading text up to `end` to the document; ends the load
  /// when all of it is in.
  void loadUpTo(int end);
  /// Appends slices of the loading text for at most one turn's budget.
  void loadSlices();
  void endLoading();
  /// Decodes `bytes_` and loads the text with its line break as the baseline.
  void loadDecodedBytes(bool detectLanguage);
  /// Every line joined by "\n", as the document holds them.
  QString joinedLines() const;
  /// The baseline in the form of joinedLines().
  const QString& savedLines() const;
  /// Whether the text differs from the baseline, for texts of equal length:
  /// only the part that edits touched since the baseline is compared.
  bool differsFromSaved() const;
  QString displayName() const;

  std::shared_ptr<trel::FileSystemBackend> backend_;
  std::optional<std::string> sshAlias_;
  trel::FsEntry entry_;
  bool isBinary_ = false;
  trel::Bytes bytes_;
  bool truncated_ = false;
  bool readOnly_ = false;
  bool hasBom_ = false;
  std::size_t replacements_ = 0;
  std::size_t standInsRead_ = 0;
  std::string languageId_ = "plaintext";
  std::string themeId_ = kDefaultThemeId;
  bool wordWrap_ = false;
  double fontSize_ = kDefaultFontSize;
  int tabSize_ = kDefaultTabSize;
  LineBreakKind lineBreak_ = LineBreakKind::lf;
  bool markdownPreviewRequested_ = false;
  LineBreakKind savedLineBreak_ = LineBreakKind::lf;
  bool saving_ = false;
  bool reloading_ = false;
  std::optional<QString> statusMessage_;
  QTimer statusTimer_;
  QTextDocument* document_ = nullptr;  // a child
  QTextCursor selection_;
  QPoint scrollPosition_;
  bool disposed_ = false;
  bool notifyScheduled_ = false;

  /// A text being put into the document in slices.
  struct PendingLoad {
    QString text;
    /// How much of `text` the document holds.
    int loadedTo = 0;
    /// Where the selection goes as the text arrives.
    int anchor = 0;
    int position = 0;
    /// The lines of `text`, counted when first asked for.
    mutable std::optional<int> lineCount;
  };
  std::optional<PendingLoad> load_;
  QTimer loadTimer_;

  // The baseline of the dirty check. `savedText_` holds the text as loaded
  // (its line breaks still to be folded into "\n") until `savedTextRaw_` is
  // cleared; `savedLength_` is its length in the document's form.
  mutable QString savedText_;
  mutable bool savedTextRaw_ = false;
  int savedLength_ = 0;
  /// Counts the edits of the text; the dirty check's cache is per value.
  std::uint64_t textRevision_ = 0;
  mutable std::optional<std::uint64_t> dirtyCacheRevision_;
  mutable bool dirtyCache_ = false;
  /// Outside [changedFrom_, length - unchangedTail_) the text is the
  /// baseline's: edits since the baseline all fell inside.
  int changedFrom_ = 0;
  int unchangedTail_ = 0;
  void resetChangeWindow();
};

}  // namespace ternova
