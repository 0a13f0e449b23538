// The editor's document: what a file opens as, the dirty check, the options
// and their messages, JSON formatting, notifications coalesced per event-loop
// turn, and saves and reloads on real files, locally and over SSH: bytes kept
// exactly, modes and links kept, other writers' changes never overwritten.
#include "editor/file_editor_session.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/qt_test_util.h"
#include "app/ssh_login.h"
#include "client/ssh_client.h"
#include "fs/local_file_system_backend.h"
#include "fs/ssh_file_system_backend.h"
#include "support/accept_any_host_key.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "ternova_app.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing_util::runCoroutine;
using testing_util::waitUntil;

// Reads the file without any translation of line breaks. A file that cannot be opened gives an
// empty string, so comparing with "" does not prove that the file exists.
std::string readSessionFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Follows links and returns the permission bits with the set-id and sticky bits. If stat fails,
// that is recorded as a failure and the result is 0.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

/// Delivers the notifications posted so far.
void deliverPosted() {
  // Sends events already posted and does not wait for timers or sockets. Tests call it once before
  // they attach a spy, so that notifications from opening the session are not counted.
  QCoreApplication::sendPostedEvents();
}

/// Replaces the characters [from, to) of the document.
void replaceText(FileEditorSession& session, int from, int to, const QString& text) {
  // Positions count characters of the document, where a line break is one character even in a CRLF
  // file. Equal positions insert, and an empty text deletes.
  QTextCursor cursor(session.document());
  cursor.setPosition(from);
  cursor.setPosition(to, QTextCursor::KeepAnchor);
  cursor.insertText(text);
}

/// A local backend whose `stat` waits until the gate opens, so that a test can
/// act while a save or a reload is under way.
class GatedBackend : public trel::LocalFileSystemBackend {
 public:
  // The timer is set to the end of time, so it never runs out by itself; waiting on it ends when
  // open cancels it.
  explicit GatedBackend(asio::any_io_executor executor)
      : gate_(std::move(executor), asio::steady_timer::time_point::max()) {}

  // Holds the call before it looks at the file, so whatever a test does while the gate is closed
  // is seen by the stat afterwards.
  asio::awaitable<std::optional<trel::FsEntry>> stat(std::string path) override {
    if (closed_) {
      // The counter tells a test that the operation has really arrived at the gate. It is a plain
      // int because the coroutines and the tests share the UI thread.
      ++waiting;
      std::error_code ignored;
      // Cancelling the timer completes the wait with an error. redirect_error puts it into a
      // variable; otherwise co_await would throw and the stat would fail.
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      --waiting;
    }
    auto statting = LocalFileSystemBackend::stat(std::move(path));
    co_return co_await std::move(statting);
  }

  void close() { closed_ = true; }
  // Clears the flag first, so that new calls pass, then wakes all calls waiting now. The expiry
  // time is unchanged, so the gate can be closed again.
  void open() {
    closed_ = false;
    gate_.cancel();
  }

  int waiting = 0;

 private:
  bool closed_ = false;
  asio::steady_timer gate_;
};

// Fixture with an application, a temporary directory and a local backend. fromText makes sessions
// without a file, openFile and writeAndOpen make sessions on real ones, and save and reload run
// the session's coroutines to their end.
class FileEditorSessionTest : public ::testing::Test {
 protected:
  // Background work is finished while the application and the directory still exist; the members
  // are destroyed after this.
  void TearDown() override { app.finishBackgroundTasks(); }

  asio::any_io_executor ex() const { return app.uiExecutor(); }
  fs::path root() const { return dir.path().toStdString(); }

  /// A session over bytes that are not on disk.
  std::unique_ptr<FileEditorSession> fromText(const std::string& bytes,
                                              const std::string& path = "/tmp/x.txt", bool readOnly = false,
                                              bool truncated = false,
                                              std::optional<std::string> alias = std::nullopt) {
    // The entry is made up: it has a name, a path and a size that fits the bytes, but no
    // modification time.
    trel::FsEntry entry;
    entry.name = trel::FileSystemBackend::baseName(path);
    entry.path = path;
    entry.size = static_cast<std::int64_t>(bytes.size());
    return FileEditorSession::fromBytes(local, trel::toBytes(bytes), entry, readOnly, std::move(alias),
                                        truncated);
  }

  /// Opens a file as the file manager does: stat, then read.
  std::unique_ptr<FileEditorSession> openFile(const fs::path& path, bool readOnly = false,
                                              std::shared_ptr<trel::FileSystemBackend> backend = nullptr,
                                              std::optional<std::string> alias = std::nullopt) {
    if (!backend) backend = local;
    auto statting = backend->stat(path.string());
    std::optional<trel::FsEntry> entry = runCoroutine(ex(), std::move(statting));
    // The function returns a value, so a missing file is recorded with EXPECT and gives a null
    // session, which callers have to check.
    EXPECT_TRUE(entry.has_value()) << path;
    if (!entry) return nullptr;
    // The limit is the one for editing. A longer file comes back cut off, and its flag makes the
    // session read-only.
    auto reading = backend->readFileHead(path.string(), FileEditorSession::kFullReadLimit);
    trel::FsFileHead head = runCoroutine(ex(), std::move(reading));
    return FileEditorSession::fromBytes(backend, std::move(head.bytes), *entry, readOnly, std::move(alias),
                                        head.truncated);
  }

  std::unique_ptr<FileEditorSession> writeAndOpen(const std::string& name, const std::string& content,
                                                  unsigned mode = 0644) {
    trel::testing::writeFile(root() / name, content, mode);
    return openFile(root() / name);
  }

  // Returns when the save is over. An exception from the session reaches the caller, which the
  // EXPECT_THROW checks rely on.
  void save(FileEditorSession& session, SaveOptions options = {}) {
    runCoroutine(ex(), session.save(options));
  }
  void reload(FileEditorSession& session) { runCoroutine(ex(), session.reload()); }

  // Declared first and so destroyed last, after the directory and the backend.
  TernovaApp app;
  QTemporaryDir dir;
  std::shared_ptr<trel::LocalFileSystemBackend> local = std::make_shared<trel::LocalFileSystemBackend>();
};

/// A long text whose lines differ, joined by `lineBreak`.
std::string manyTextLines(int count, const std::string& lineBreak, bool finalBreak = true) {
  // Each line has its number and up to 89 x characters, so lengths vary and no two lines are
  // equal. With a final break, count lines make count + 1 blocks, the last one empty.
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 90), 'x');
    if (finalBreak || i + 1 < count) text += lineBreak;
  }
  return text;
}

/// Waits until the session's text is all in its document.
bool loadedWhole(const FileEditorSession& session) {
  // The load moves on while waitUntil turns the event loop. The result is false if it does not
  // finish in time, so callers assert it.
  return waitUntil([&] { return !session.loading(); });
}

// Each row gives the bytes and the way of opening, then the expected state. The checks after the
// table's own columns are the defaults that hold for every new session.
TEST_F(FileEditorSessionTest, WhatBytesOpenAs) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string path;
    bool readOnly;
    bool truncated;
    bool binary;
    bool effectiveReadOnly;
    LineBreakKind lineBreak;
    std::string language;
    int lines;
  };
  // A final line break starts another, empty line: "a\nb\n" has 3 lines, and an empty file has 1.
  // The binary literals are split because a hex escape would swallow a following letter from a to
  // f.
  const std::vector<Case> cases = {
      {"empty, named", "", "/tmp/a.py", false, false, false, false, LineBreakKind::lf, "python", 1},
      {"empty, unnamed", "", "/tmp/notes", false, false, false, false, LineBreakKind::lf, "plaintext", 1},
      {"binary",
       "\x01\x02"
       "abcdefgh",
       "/tmp/a.py", false, false, true, true, LineBreakKind::lf, "plaintext", 1},
      {"truncated", "a\nb\n", "/tmp/a.txt", false, true, false, true, LineBreakKind::lf, "plaintext", 3},
      {"view only", "a\r\nb", "/tmp/a.txt", true, false, false, true, LineBreakKind::crlf, "plaintext", 2},
      {"carriage returns only", "a\rb\rc\r", "/tmp/a.txt", false, false, false, false, LineBreakKind::cr,
       "plaintext", 4},
      {"json", "{}", "/tmp/a.json", false, false, false, false, LineBreakKind::lf, "json", 1},
  };
  for (const Case& c : cases) {
    auto session = fromText(c.bytes, c.path, c.readOnly, c.truncated);
    EXPECT_EQ(session->isBinary(), c.binary) << c.what;
    // The file is read-only if it was asked for, if it is binary or if it was cut off.
    EXPECT_EQ(session->readOnly(), c.effectiveReadOnly) << c.what;
    EXPECT_EQ(session->lineBreak(), c.lineBreak) << c.what;
    // A binary file counts as plain text whatever its name says; a.py is python only when its
    // content is text.
    EXPECT_EQ(session->languageId(), c.language) << c.what;
    EXPECT_EQ(session->lineCount(), c.lines) << c.what;
    EXPECT_FALSE(session->isDirty()) << c.what;
    EXPECT_EQ(session->themeId(), "ternova-dark") << c.what;
    EXPECT_EQ(session->fontSize(), 13.5) << c.what;
    EXPECT_EQ(session->tabSize(), 2) << c.what;
    EXPECT_FALSE(session->wordWrap()) << c.what;
    EXPECT_EQ(session->cursorLine(), 1) << c.what;
    EXPECT_EQ(session->cursorColumn(), 1) << c.what;
  }
  // A binary file holds no text until it is opened as text.
  auto binary = fromText("\x01\x02"s + "abc\xFF" + "defg", "/tmp/b.json");
  EXPECT_EQ(binary->text(), "");
  // From here on the name decides the language, so b.json becomes json. The file stays read-only
  // until it is unlocked explicitly.
  binary->forceViewAsText();
  EXPECT_FALSE(binary->isBinary());
  EXPECT_TRUE(binary->readOnly());
  EXPECT_EQ(binary->languageId(), "json");
  // The byte FF is not valid UTF-8 and becomes U+FFFD, which is three bytes when encoded. The
  // original byte cannot be restored from the text, hence the lossy flag.
  EXPECT_EQ(binary->text(), QString::fromUtf8("\x01\x02"
                                              "abc\xEF\xBF\xBD"
                                              "defg"));
  EXPECT_TRUE(binary->decodedLossily());
  binary->toggleReadOnly();
  EXPECT_FALSE(binary->readOnly());  // it was read whole
}

// A plain Qt editor must be able to work on the session's document, and the session must notice
// edits it did not make itself.
TEST_F(FileEditorSessionTest, APlainTextEditEditsTheDocument) {
  auto session = fromText("a\r\nb\r\n");
  QPlainTextEdit edit;
  edit.setDocument(session->document());
  ASSERT_EQ(edit.document(), session->document());
  deliverPosted();
  QSignalSpy changed(session.get(), &EditorDocument::changed);
  edit.moveCursor(QTextCursor::End);
  QTest::keyClicks(&edit, "c");
  EXPECT_TRUE(session->isDirty());
  // The document holds one character per break, and text() puts the CRLF back.
  EXPECT_EQ(session->text(), "a\r\nb\r\nc");
  deliverPosted();
  // One keystroke changes the text, the caret and the dirty state, but is announced once.
  EXPECT_EQ(changed.count(), 1);
}

// The key joins the host alias and the path, with "local" when there is no alias, so the same path
// on two hosts gives two different keys.
TEST_F(FileEditorSessionTest, KeysAndLabels) {
  auto localSession = fromText("", "/tmp/x");
  EXPECT_EQ(localSession->uniqueKey(), "local::/tmp/x");
  EXPECT_EQ(localSession->endpointLabel(), "Local");
  EXPECT_EQ(localSession->fileName(), "x");
  auto remote = fromText("", "/tmp/x", false, false, "web");
  EXPECT_EQ(remote->uniqueKey(), "web::/tmp/x");
  EXPECT_EQ(remote->endpointLabel(), "SSH: web");
  EXPECT_EQ(remote->sshAlias(), "web");
}

TEST_F(FileEditorSessionTest, TextJoinsEveryLineWithTheSessionsBreak) {
  struct Case {
    std::string bytes;
    LineBreakKind kind;
  };
  // Non-breaking spaces stay what they are (a plain-text export would make them blanks).
  const std::vector<Case> cases = {
      {"a\nb\n", LineBreakKind::lf},
      {"a\r\nb\r\n", LineBreakKind::crlf},
      {"a\rb\r", LineBreakKind::cr},
      {"no final line break\nhere", LineBreakKind::lf},
      {"x\xC2\xA0y\r\n\xC2\xA0\r\n", LineBreakKind::crlf},
      {"\n\n\n", LineBreakKind::lf},
      {"tab\there\xE2\x80\xA8same line", LineBreakKind::lf},
  };
  // Every row must come back byte for byte, with breaks of its own kind. U+2028 in the last row is
  // part of its line and not a break.
  for (const Case& c : cases) {
    auto session = fromText(c.bytes);
    EXPECT_EQ(session->lineBreak(), c.kind) << testing::PrintToString(c.bytes);
    EXPECT_EQ(session->text().toStdString(), c.bytes);
  }
}

TEST_F(FileEditorSessionTest, DirtyCheck) {
  // Mixed line breaks open clean; the kind alone makes the document dirty.
  auto mixed = fromText("a\r\nb\nc\r\nd");
  // There are two CRLF breaks and one LF, and the session takes CRLF. Being mixed is not an edit,
  // so the file opens clean.
  EXPECT_EQ(mixed->lineBreak(), LineBreakKind::crlf);
  EXPECT_FALSE(mixed->isDirty());
  // The text is the same, but a save would now write other bytes, so the document counts as
  // changed until the kind is set back.
  mixed->setLineBreak(LineBreakKind::lf);
  EXPECT_TRUE(mixed->isDirty());
  mixed->setLineBreak(LineBreakKind::crlf);
  EXPECT_FALSE(mixed->isDirty());

  // An edit of the same length is compared with the baseline, also when the
  // baseline still holds the file's own line breaks.
  auto session = fromText("ab\r\ncd\rx\xE2\x80\xA9y");
  // The text has three kinds of separators, CRLF, CR and U+2029, and each takes one position: "c"
  // is at 3 and "x" at 6.
  EXPECT_FALSE(session->isDirty());
  replaceText(*session, 0, 1, "Z");
  EXPECT_TRUE(session->isDirty());
  replaceText(*session, 0, 1, "a");
  EXPECT_FALSE(session->isDirty());
  replaceText(*session, 3, 4, "c");  // the same character again
  EXPECT_FALSE(session->isDirty());
  // An insertion changes the length, which alone is enough to make the document dirty.
  replaceText(*session, 3, 3, "!");
  EXPECT_TRUE(session->isDirty());
  // Undo restores the baseline text, and the session compares contents, so the document is clean
  // again.
  session->document()->undo();
  EXPECT_FALSE(session->isDirty());

  // Edits of the same length that move line breaks, or lie far apart: every
  // edited place counts, however many edits came between.
  auto lines = fromText("ab\ncd\nef");
  // The positions are a 0, b 1, break 2, c 3, d 4, break 5, e 6, f 7. Two replacements of one
  // character keep the length at 8 but move the first break from 2 to 3.
  replaceText(*lines, 2, 3, "X");   // "abXcd\nef"
  replaceText(*lines, 3, 4, "\n");  // "abX\nd\nef"
  EXPECT_TRUE(lines->isDirty());
  // Puts "\nc" over "X\n" at 2 and 3, which restores "ab\ncd\nef" exactly.
  replaceText(*lines, 2, 4, "\nc");
  EXPECT_FALSE(lines->isDirty());
  // Changes the first and the last character, then restores the first. A check of only the latest
  // edit would wrongly call the document clean.
  replaceText(*lines, 0, 1, "Q");
  replaceText(*lines, 7, 8, "Q");
  replaceText(*lines, 0, 1, "a");
  EXPECT_TRUE(lines->isDirty());  // the last line still differs
  replaceText(*lines, 7, 8, "f");
  EXPECT_FALSE(lines->isDirty());

  // A binary file is never dirty.
  auto binary = fromText(
      "\x01\x02"
      "abcdefgh");
  // Another line break kind would make a text file dirty; a binary file has no text that it could
  // apply to.
  binary->setLineBreak(LineBreakKind::crlf);
  EXPECT_FALSE(binary->isDirty());
}

// Each line has 63 characters and a break, so 100,000 lines make 6,400,000 characters. Comparing
// all of them at each question would make typing slow.
TEST_F(FileEditorSessionTest, DirtyCheckStaysFastOnALargeFile) {
  std::string line(63, 'x');
  line += '\n';
  std::string bytes;
  for (int i = 0; i < 100'000; ++i) bytes += line;
  auto session = fromText(bytes);
  // The positions used below reach to the end of the text, so the whole text must be in the
  // document first.
  ASSERT_TRUE(loadedWhole(*session));
  EXPECT_FALSE(session->isDirty());
  // The keystroke changes the length: decided without comparing the text.
  replaceText(*session, 10, 10, "y");
  EXPECT_TRUE(session->isDirty());
  // The same length again: compared once, then known until the next edit.
  replaceText(*session, 10, 11, "");
  EXPECT_FALSE(session->isDirty());
  EXPECT_FALSE(session->isDirty());
  // Typing over a character far down compares only the lines the edits touched.
  replaceText(*session, 6'400'000 - 5, 6'400'000 - 4, "z");
  EXPECT_TRUE(session->isDirty());
  replaceText(*session, 6'400'000 - 5, 6'400'000 - 4, "x");
  EXPECT_FALSE(session->isDirty());
}

// Compares a session, during and after its load, with a document that Qt filled in one go. Text,
// length and line count must be right before the document itself is complete.
TEST_F(FileEditorSessionTest, ALoadEndsWithExactlyTheText) {
  // Slices end after a line break, never between CR and LF; long lines go whole.
  const std::string longLine(131'071, 'w');
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one line", "just one line"},
      {"crlf", "a\r\nb\r\n"},
      {"no final line break", "a\nb"},
      {"many lines", manyTextLines(9'001, "\n")},
      {"many crlf lines, no final break", manyTextLines(7'000, "\r\n", false)},
      {"many carriage returns", manyTextLines(5'000, "\r")},
      {"long lines ending in CR LF", longLine + "\r\n" + longLine + "a\r\nz" + manyTextLines(3'000, "\r\n")},
      {"long lines and a surrogate pair", longLine + "\xF0\x9F\x98\x80" + longLine + "\n" + longLine},
      {"separators", manyTextLines(2'500, "\n") + "tab\there\xE2\x80\xA8same line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = fromText(c.bytes);
    // The reference shows how Qt itself splits the text into blocks.
    QTextDocument reference;
    reference.setPlainText(QString::fromStdString(c.bytes));
    // The whole text is the session's from the start.
    EXPECT_EQ(session->text().toStdString(), c.bytes);
    EXPECT_EQ(session->lineCount(), reference.blockCount());
    // characterCount includes the separator that ends the last block, which is not part of the
    // text, hence minus one.
    EXPECT_EQ(session->textLength(), reference.characterCount() - 1);
    EXPECT_FALSE(session->isDirty());
    // From here the same questions are answered by the full document and must give the same
    // results as before.
    ASSERT_TRUE(loadedWhole(*session));
    EXPECT_EQ(session->document()->toPlainText(), reference.toPlainText());
    EXPECT_EQ(session->document()->blockCount(), reference.blockCount());
    EXPECT_EQ(session->text().toStdString(), c.bytes);
    EXPECT_EQ(session->lineCount(), reference.blockCount());
    EXPECT_EQ(session->textLength(), reference.characterCount() - 1);
  }
}

TEST_F(FileEditorSessionTest, ALongTextLoadsASliceAtATime) {
  const std::string bytes = manyTextLines(20'000, "\n");
  auto session = fromText(bytes);
  // Only a first slice is in the document; the event loop turns between the others.
  ASSERT_TRUE(session->loading());
  const int firstSlice = session->document()->blockCount();
  // The first slice must hold less than 5,000 of the 20,000 lines, which keeps opening a file
  // quick.
  EXPECT_LT(firstSlice, 20'000 / 4);
  int turns = 0;
  QTimer turn;
  // A timer with interval 0 fires when the event loop gets to run. A count of at least one shows
  // that loading left room for other work.
  turn.setInterval(0);
  QObject::connect(&turn, &QTimer::timeout, [&] { ++turns; });
  turn.start();
  QSignalSpy changed(session.get(), &EditorDocument::changed);
  ASSERT_TRUE(loadedWhole(*session));
  deliverPosted();
  EXPECT_GE(turns, 1);
  EXPECT_GE(changed.count(), 1);  // the end of the load is announced
  // The text ends in a line break, so there is one empty block after the 20,000 lines.
  EXPECT_EQ(session->document()->blockCount(), 20'001);
}

// The load appends text to the document, and these insertions must not appear as the user's edits,
// neither in the dirty check nor in the undo history.
TEST_F(FileEditorSessionTest, ALoadIsNoEditAndNotDirty) {
  const std::string bytes = manyTextLines(12'000, "\r\n");
  auto session = writeAndOpen("load.txt", bytes);
  // Asks in three ways: the session's own comparison, Qt's modified flag and the undo stack. They
  // are kept separately and could disagree.
  auto expectClean = [&](const char* when) {
    EXPECT_FALSE(session->isDirty()) << when;
    EXPECT_FALSE(session->document()->isModified()) << when;
    EXPECT_FALSE(session->document()->isUndoAvailable()) << when;
  };
  ASSERT_TRUE(session->loading());
  expectClean("while loading");
  ASSERT_TRUE(loadedWhole(*session));
  expectClean("after the load");
  // If slices were undoable, this would take loaded text away again.
  session->document()->undo();
  EXPECT_EQ(session->text().toStdString(), bytes);

  // An edit after the load is one, and undoing it makes the text clean again.
  replaceText(*session, 0, 0, "+");
  EXPECT_TRUE(session->isDirty());
  // Undo goes back exactly one step, to the text as loaded, and not into the load.
  session->document()->undo();
  EXPECT_FALSE(session->isDirty());

  // A reload loads the same way, from a clean history.
  replaceText(*session, 0, 0, "+");
  // The unsaved "+" is dropped, and the reload must leave no trace of it in the undo history
  // either.
  reload(*session);
  EXPECT_EQ(session->text().toStdString(), bytes);
  expectClean("reloaded");
  ASSERT_TRUE(loadedWhole(*session));
  expectClean("reloaded, loaded");
}

// Operations that need the full text must not work on the part loaded so far.
TEST_F(FileEditorSessionTest, WhatRunsDuringALoadSeesTheWholeText) {
  const std::string bytes = manyTextLines(15'000, "\n");
  auto session = writeAndOpen("whole.txt", bytes);
  // The save has to start during the load; otherwise the case is not tested.
  ASSERT_TRUE(session->loading());
  // A save writes the whole text.
  save(*session);
  // Writing just the blocks present so far would have cut the file down to its first slice.
  EXPECT_EQ(readSessionFile(root() / "whole.txt"), bytes);
  EXPECT_FALSE(session->isDirty());
  ASSERT_TRUE(loadedWhole(*session));
  EXPECT_FALSE(session->isDirty());

  // Going to a line finishes the load first.
  auto jumping = fromText(bytes);
  ASSERT_TRUE(jumping->loading());
  jumping->goToLine(14'000);
  EXPECT_FALSE(jumping->loading());
  EXPECT_EQ(jumping->cursorLine(), 14'000);
  EXPECT_FALSE(jumping->isDirty());

  // The selection stays where it was set while the text arrives.
  auto selecting = fromText(bytes);
  // Slices are added behind the selection; anchor and position must not be carried along to the
  // new end.
  selecting->setSelection(2, 7);
  ASSERT_TRUE(loadedWhole(*selecting));
  EXPECT_EQ(selecting->selection().anchor(), 2);
  EXPECT_EQ(selecting->selection().position(), 7);
}

// There are two ways to go during a load: disposed keeps its object, destroyed frees it. Remaining
// slices must neither change the first nor touch the memory of the second.
TEST_F(FileEditorSessionTest, ASessionGoneDuringItsLoadLeavesNothingBehind) {
  const std::string bytes = manyTextLines(20'000, "\n");
  auto disposed = fromText(bytes);
  auto destroyed = fromText(bytes);
  ASSERT_TRUE(disposed->loading());
  ASSERT_TRUE(destroyed->loading());
  disposed->dispose();
  destroyed.reset();
  // The spy is attached after the disposal, so it counts only what comes later.
  QSignalSpy changed(disposed.get(), &EditorDocument::changed);
  // Another session's load runs to its end meanwhile: the event loop went on.
  auto other = fromText(bytes);
  // A full load of the same text gives the event loop enough turns for leftover work of the other
  // two to show itself.
  ASSERT_TRUE(loadedWhole(*other));
  deliverPosted();
  EXPECT_EQ(changed.count(), 0);
}

// Changes post one notification for all of them, and deliverPosted stands for the next turn of the
// event loop.
TEST_F(FileEditorSessionTest, OneChangeNotificationPerTurn) {
  auto session = fromText("one\ntwo\nthree\n", "/tmp/a.md");
  deliverPosted();
  QSignalSpy changed(session.get(), &EditorDocument::changed);
  session->toggleWordWrap();
  session->zoomIn();
  session->setTheme("github-light");
  session->toggleMarkdownPreview();
  replaceText(*session, 0, 0, "zero ");
  session->setSelection(0, 4);
  // Six changes have been made, and nothing is emitted directly from within them. A listener
  // therefore sees the final state only.
  EXPECT_EQ(changed.count(), 0);
  deliverPosted();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(session->showMarkdownPreview());
  // The text now begins with "zero ". Selecting 0 to 4 gives four characters, with the caret in
  // column 5.
  EXPECT_EQ(session->selectedCharCount(), 4);
  EXPECT_EQ(session->cursorColumn(), 5);
  // The insertion at 0 shifts the selection to 1 to 5, the same values that are set again below.
  replaceText(*session, 0, 0, "x");
  deliverPosted();
  EXPECT_EQ(changed.count(), 2);
  // Nothing changed, nothing announced.
  session->setSelection(1, 5);  // the selection moved along with the edit
  session->setTheme("github-light");
  session->setLanguage("markdown");
  deliverPosted();
  EXPECT_EQ(changed.count(), 2);
  // Another language ends the preview.
  session->setLanguage("json");
  EXPECT_FALSE(session->markdownPreviewRequested());
  deliverPosted();
  EXPECT_EQ(changed.count(), 3);
}

// For each option, a call that changes nothing must not notify, and a value out of range must
// leave the old one in place.
TEST_F(FileEditorSessionTest, OptionsAndWhatTheyIgnore) {
  auto session = fromText("a\nb\n");
  deliverPosted();
  QSignalSpy changed(session.get(), &EditorDocument::changed);
  // Posted notifications are delivered before the count is read; without that, the count would lag
  // behind.
  auto notifications = [&] {
    deliverPosted();
    return changed.count();
  };

  for (int i = 0; i < 3; ++i) session->zoomIn();
  // One step is one point: 13.5 + 3 = 16.5.
  EXPECT_EQ(session->fontSize(), 16.5);
  while (session->fontSize() < 28.0) session->zoomIn();
  int seen = notifications();
  session->zoomIn();
  // Steps from 13.5 reach 27.5, and the next would be 28.5, so the size is capped at 28.
  EXPECT_EQ(session->fontSize(), 28.0);
  EXPECT_EQ(notifications(), seen);
  while (session->fontSize() > 9.0) session->zoomOut();
  seen = notifications();
  session->zoomOut();
  // From 28 down, 19 whole steps lead exactly to 9, and there it stops.
  EXPECT_EQ(session->fontSize(), 9.0);
  EXPECT_EQ(notifications(), seen);
  session->resetZoom();
  EXPECT_EQ(session->fontSize(), 13.5);
  seen = notifications();
  session->resetZoom();
  EXPECT_EQ(notifications(), seen);

  session->setTabSize(4);
  EXPECT_EQ(session->tabSize(), 4);
  EXPECT_EQ(session->statusMessage(), "Indent: 4 spaces");
  // 0, 9 and -1 are out of range and ignored; 4 is the value already set.
  for (int n : {0, 9, -1, 4}) session->setTabSize(n);
  EXPECT_EQ(session->tabSize(), 4);
  session->setLineBreak(LineBreakKind::crlf);
  EXPECT_EQ(session->statusMessage(), "Line endings: CRLF");
  session->setLineBreak(LineBreakKind::cr);
  EXPECT_EQ(session->statusMessage(), "Line endings: CR");
  session->setLineBreak(LineBreakKind::lf);
  EXPECT_EQ(session->statusMessage(), "Line endings: LF");

  session->toggleReadOnly();
  EXPECT_TRUE(session->readOnly());
  session->setReadOnly(false);
  EXPECT_FALSE(session->readOnly());
  // Markdown preview only for markdown.
  session->toggleMarkdownPreview();
  EXPECT_FALSE(session->markdownPreviewRequested());

  auto truncated = fromText("a\n", "/tmp/t.txt", false, true);
  // Neither the toggle nor setReadOnly(false) can unlock a cut-off file, because saving it would
  // lose the part that was not read.
  truncated->toggleReadOnly();
  truncated->setReadOnly(false);
  EXPECT_TRUE(truncated->readOnly());
  auto binary = fromText(
      "\x01\x02"
      "abcdefgh",
      "/tmp/b.md");
  // The name ends in .md, but the content is binary, so there is neither editing nor a preview.
  binary->setReadOnly(false);
  binary->toggleMarkdownPreview();
  EXPECT_TRUE(binary->readOnly());
  EXPECT_FALSE(binary->markdownPreviewRequested());
}

TEST_F(FileEditorSessionTest, GoToLine) {
  std::string forty;
  // The last line gets no break, so there are exactly 40 lines and no empty one after them.
  for (int i = 1; i <= 40; ++i) forty += "line " + std::to_string(i) + (i < 40 ? "\n" : "");
  auto session = fromText(forty);
  QSignalSpy reveal(session.get(), &FileEditorSession::cursorRevealRequested);
  struct Case {
    int asked;
    int line;
  };
  // Line numbers start at 1, and requests outside are moved to the nearest line: 0 and -5 give 1,
  // and 1,000,000 gives 40.
  for (Case c : std::vector<Case>{{0, 1}, {1, 1}, {7, 7}, {40, 40}, {1'000'000, 40}, {-5, 1}}) {
    // Starts each case with a selection, so that the checks can show that the jump clears it.
    session->setSelection(3, 9);
    session->goToLine(c.asked);
    EXPECT_EQ(session->cursorLine(), c.line) << c.asked;
    EXPECT_EQ(session->cursorColumn(), 1) << c.asked;
    EXPECT_EQ(session->selectedCharCount(), 0) << c.asked;
  }
  // Each of the six jumps asks the view to scroll, including those that end on the line where the
  // caret already was.
  EXPECT_EQ(reveal.count(), 6);
  auto binary = fromText(
      "\x01\x02"
      "abcdefgh");
  QSignalSpy binaryReveal(binary.get(), &FileEditorSession::cursorRevealRequested);
  // A binary session has no lines of text, so the call does nothing.
  binary->goToLine(1);
  EXPECT_EQ(binaryReveal.count(), 0);
}

TEST_F(FileEditorSessionTest, FormatJson) {
  auto session = fromText(R"({"a":[1,2]})", "/tmp/a.json");
  // An empty result means success; otherwise the result is the message to show.
  EXPECT_EQ(session->formatJson(false), std::nullopt);
  // The lines are the opening brace, the key with its bracket, 1, 2, the closing bracket and the
  // closing brace.
  EXPECT_EQ(session->lineCount(), 6);
  EXPECT_EQ(session->text(), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(session->statusMessage(), "Formatted JSON");
  EXPECT_TRUE(session->isDirty());
  EXPECT_EQ(session->formatJson(true), std::nullopt);
  EXPECT_EQ(session->text(), R"({"a":[1,2]})");
  EXPECT_EQ(session->statusMessage(), "Minified JSON");
  // One undoable edit each.
  session->document()->undo();
  // The first undo takes back the minifying and the second the formatting. That gives the text as
  // opened, so the document is clean.
  EXPECT_EQ(session->lineCount(), 6);
  session->document()->undo();
  EXPECT_EQ(session->text(), R"({"a":[1,2]})");
  EXPECT_FALSE(session->isDirty());

  // Numbers and repeated keys as written; the indent follows the tab size.
  auto exact = fromText(R"({"n":1e2,"n":12345678901234567890123})", "/tmp/b.json");
  exact->setTabSize(4);
  EXPECT_EQ(exact->formatJson(false), std::nullopt);
  // Reading the numbers into values would turn 1e2 into another notation and round the long one,
  // and an object would keep just one "n". The formatter therefore has to carry over the original
  // tokens.
  EXPECT_EQ(exact->text(), "{\n    \"n\": 1e2,\n    \"n\": 12345678901234567890123\n}");

  auto invalid = fromText("{a: 1}", "/tmp/c.json");
  std::optional<QString> message = invalid->formatJson(false);
  ASSERT_TRUE(message.has_value());
  // Only the beginning is compared, up to the error code of the JSON library.
  EXPECT_TRUE(message->startsWith("Invalid JSON: [json.exception.parse_error.101]"))
      << message->toStdString();
  // The text is checked before anything is replaced, so a failure leaves no half-formatted
  // document.
  EXPECT_EQ(invalid->text(), "{a: 1}");
  EXPECT_FALSE(invalid->isDirty());

  auto readOnly = fromText("{}", "/tmp/d.json", true);
  EXPECT_EQ(readOnly->formatJson(false), "Editor is read-only.");
  auto binary = fromText(
      "\x01\x02"
      "abcdefgh",
      "/tmp/e.json");
  EXPECT_EQ(binary->formatJson(true), "Editor is read-only.");
}

// The times are chosen so that the first message's end falls inside the second one's display time.
TEST_F(FileEditorSessionTest, AStatusMessageShowsItsFullTimeAfterAnother) {
  auto session = fromText("a");
  QElapsedTimer sinceFirst;
  sinceFirst.start();
  session->flashStatus("first");
  EXPECT_EQ(session->statusMessage(), "first");
  // A second of the first message's time passes, then the second one comes.
  ASSERT_TRUE(waitUntil([&] { return sinceFirst.elapsed() >= 1000; }));
  session->flashStatus("second");
  // When the first message's time is long over, the second still shows.
  ASSERT_TRUE(waitUntil([&] { return sinceFirst.elapsed() >= 3500; }));
  EXPECT_EQ(session->statusMessage(), "second");
  ASSERT_TRUE(waitUntil([&] { return !session->statusMessage().has_value(); }));
  // Shown from 1000 ms until at least 4000 ms, the second message has had at least three seconds
  // of its own.
  EXPECT_GE(sinceFirst.elapsed(), 4000);
}

TEST_F(FileEditorSessionTest, DisposedSessionsStayQuiet) {
  auto session = fromText("a");
  deliverPosted();
  QSignalSpy changed(session.get(), &EditorDocument::changed);
  // This leaves a notification posted but not delivered when the session is disposed; it must be
  // dropped as well.
  session->toggleWordWrap();
  session->dispose();
  session->flashStatus("late");
  // The document still exists after the disposal and can be edited, but the session no longer
  // reports it.
  replaceText(*session, 0, 0, "b");
  deliverPosted();
  EXPECT_EQ(changed.count(), 0);
  EXPECT_FALSE(session->statusMessage().has_value());
}

// Each row is saved twice, first unchanged and then with one inserted character. The second save
// also shows that the first left a usable baseline.
TEST_F(FileEditorSessionTest, SavesKeepBytesExactly) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"LF", "one\ntwo\n"},
      {"CRLF", "one\r\ntwo\r\n"},
      {"CR", "one\rtwo\r"},
      {"no final line break", "one\ntwo"},
      {"a byte-order mark", "\xEF\xBB\xBFone\r\ntwo\r\n"},
      {"non-breaking spaces",
       "a\xC2\xA0"
       "b\n\xC2\xA0\n"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    auto session = writeAndOpen("exact.txt", c.bytes);
    ASSERT_TRUE(session) << c.what;
    // A clean document written again gives the same bytes.
    save(*session);
    EXPECT_EQ(readSessionFile(root() / "exact.txt"), c.bytes) << c.what;
    EXPECT_EQ(session->statusMessage(), "Saved exact.txt") << c.what;
    // An edit at the start keeps everything else.
    replaceText(*session, 0, 0, "+");
    save(*session);
    std::string expected = c.bytes;
    // The byte-order mark is not part of the document, so position 0 in the editor is byte 3 in a
    // file that starts with one.
    expected.insert(c.bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0, "+");
    EXPECT_EQ(readSessionFile(root() / "exact.txt"), expected) << c.what;
    EXPECT_FALSE(session->isDirty()) << c.what;
  }
}

TEST_F(FileEditorSessionTest, CharactersTheTextWidgetSplitsLinesAtAreSavedAsRead) {
  // U+2029 paragraph separator, U+FDD0, U+FDD1: the text widget would take
  // each for a line break.
  const std::string ps = "\xE2\x80\xA9", fdd0 = "\xEF\xB7\x90", fdd1 = "\xEF\xB7\x91";
  struct Case {
    const char* what;
    std::string bytes;
    int lines;
  };
  // Only real line breaks count. The fourth row has four CRLF breaks and so five lines, one of
  // them empty in the middle and one at the end.
  const std::vector<Case> cases = {
      {"paragraph separator", "a" + ps + "b\n", 2},
      {"U+FDD0", "a" + fdd0 + "b\n", 2},
      {"U+FDD1", fdd1 + "\n" + fdd1, 2},
      {"all three around CRLF", "x" + ps + "\r\n" + fdd0 + "\r\n\r\n" + fdd1 + "y" + ps + "\r\n", 5},
      {"all three around LF", ps + "\n" + fdd0 + fdd1 + "\n" + ps, 3},
      {"around CR", fdd0 + "\r" + ps + "\r", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = writeAndOpen("held.txt", c.bytes);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->lineCount(), c.lines);
    EXPECT_FALSE(session->isDirty());
    // The replacement can be undone exactly, so it does not count as lossy.
    EXPECT_FALSE(session->decodedLossily());
    EXPECT_EQ(session->text().toStdString(), c.bytes);
    // Written again without edits: the same bytes.
    save(*session);
    EXPECT_EQ(readSessionFile(root() / "held.txt"), c.bytes);
    // An edit elsewhere keeps them byte for byte.
    replaceText(*session, 0, 0, "+");
    EXPECT_TRUE(session->isDirty());
    save(*session);
    EXPECT_EQ(readSessionFile(root() / "held.txt"), "+" + c.bytes);
    EXPECT_FALSE(session->isDirty());
    EXPECT_EQ(session->lineCount(), c.lines);
  }

  // A file that holds a stand-in itself is written only when confirmed.
  const std::string own = "a\xEF\xB7\xAC" + ps + "\n";
  auto session = writeAndOpen("own.txt", own);
  EXPECT_TRUE(session->decodedLossily());
  EXPECT_THROW(save(*session), LossyDecode);
  EXPECT_EQ(readSessionFile(root() / "own.txt"), own);
  save(*session, SaveOptions{.replaceInvalid = true});
  // After the confirmation, the file's own U+FDEC is written as a paragraph separator, next to the
  // real one.
  EXPECT_EQ(readSessionFile(root() / "own.txt"), "a" + ps + ps + "\n");
  EXPECT_FALSE(session->decodedLossily());
}

TEST_F(FileEditorSessionTest, FoldedLinesAreSavedToo) {
  auto session = writeAndOpen("folded.txt", "if {\n  a\n  b\n}\n");
  // The view folds by hiding blocks; they stay in the document.
  for (int line : {1, 2}) session->document()->findBlockByNumber(line).setVisible(false);
  // The edit is in the visible first line, and the two hidden lines must still be written.
  replaceText(*session, 0, 0, "// ");
  // Hidden blocks are counted too: four lines and the empty one after the last break.
  EXPECT_EQ(session->lineCount(), 5);
  save(*session);
  EXPECT_EQ(readSessionFile(root() / "folded.txt"), "// if {\n  a\n  b\n}\n");
}

TEST_F(FileEditorSessionTest, SaveWritesTheSessionsLineBreak) {
  auto session = writeAndOpen("mixed.txt", "a\r\nb\nc\r\n");
  // After this all three breaks are written as LF, including the two that were CRLF in the file.
  session->setLineBreak(LineBreakKind::lf);
  EXPECT_TRUE(session->isDirty());
  save(*session);
  EXPECT_EQ(readSessionFile(root() / "mixed.txt"), "a\nb\nc\n");
  EXPECT_FALSE(session->isDirty());
  // The saved kind moves with the save. The later switch to CR is measured against LF and no
  // longer against the file's first state.
  EXPECT_EQ(session->savedLineBreak(), LineBreakKind::lf);
  session->setLineBreak(LineBreakKind::cr);
  save(*session);
  EXPECT_EQ(readSessionFile(root() / "mixed.txt"), "a\rb\rc\r");
}

// The file is opened and saved through a link. Replacing the path with a new file would turn the
// link into a regular file and could lose the mode 0600.
TEST_F(FileEditorSessionTest, SaveKeepsModeAndLinks) {
  trel::testing::writeFile(root() / "private", "secret\n", 0600);
  fs::create_symlink("private", root() / "link");
  auto session = openFile(root() / "link");
  replaceText(*session, 0, 0, "more ");
  save(*session);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root() / "link")));
  EXPECT_EQ(fs::read_symlink(root() / "link"), "private");
  EXPECT_EQ(readSessionFile(root() / "private"), "more secret\n");
  EXPECT_EQ(modeOf(root() / "private"), 0600U);
  // The new baseline is the file as written.
  struct stat info {};
  // stat goes to the target itself, so its size and time can be compared with the entry reached
  // through the link.
  ASSERT_EQ(::stat((root() / "private").c_str(), &info), 0);
  EXPECT_EQ(session->entry().size, info.st_size);
  // The entry keeps the path that was opened and does not switch to the target.
  EXPECT_EQ(session->entry().path, (root() / "link").string());
  EXPECT_EQ(session->entry().name, "link");
  EXPECT_TRUE(session->entry().isLink);
  // The full nanoseconds are kept. A rounded time would differ from the file's at the next save
  // and look like another writer's change.
  EXPECT_EQ(session->entry().modified.time_since_epoch(),
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

// Goes through the ways a file can differ from the baseline, by size, by time and by being gone,
// and checks each time that a refused save leaves the disk as it was.
TEST_F(FileEditorSessionTest, SaveNeverOverwritesAnotherWritersChange) {
  auto session = writeAndOpen("shared.txt", "mine\n");
  replaceText(*session, 0, 0, "edited ");
  // Changed: another size.
  trel::testing::writeFile(root() / "shared.txt", "theirs, longer\n");
  EXPECT_THROW(save(*session), FileChangedOnDisk);
  EXPECT_EQ(readSessionFile(root() / "shared.txt"), "theirs, longer\n");
  EXPECT_TRUE(session->isDirty());
  // The flag must be cleared on failure too, or the session would stay busy for good.
  EXPECT_FALSE(session->saving());
  // Changed: the same size, another time.
  trel::testing::writeFile(root() / "shared.txt", "them\n");
  // "them\n" is as long as "mine\n", so only the time can tell. It is moved by 10 seconds because
  // two quick writes may get the same time.
  fs::last_write_time(root() / "shared.txt", fs::last_write_time(root() / "shared.txt") + 10s);
  EXPECT_THROW(save(*session), FileChangedOnDisk);
  EXPECT_EQ(readSessionFile(root() / "shared.txt"), "them\n");
  // Gone.
  fs::remove(root() / "shared.txt");
  // A missing file counts as changed, and an unconfirmed save does not bring it back.
  EXPECT_THROW(save(*session), FileChangedOnDisk);
  EXPECT_FALSE(fs::exists(root() / "shared.txt"));
  // Confirmed.
  save(*session, SaveOptions{.overwriteChanged = true});
  // With the confirmation, the file is created anew from the session's text.
  EXPECT_EQ(readSessionFile(root() / "shared.txt"), "edited mine\n");
  EXPECT_FALSE(session->isDirty());

  // After a save the baseline is the written file: the next save goes through,
  // and a change after it is caught again.
  replaceText(*session, 0, 0, "1");
  save(*session);
  EXPECT_EQ(readSessionFile(root() / "shared.txt"), "1edited mine\n");
  trel::testing::writeFile(root() / "shared.txt", "2edited mine\n");
  // Again the same length as what was saved, with a later time, so the check has to use the entry
  // of the last save.
  fs::last_write_time(root() / "shared.txt", fs::last_write_time(root() / "shared.txt") + 10s);
  replaceText(*session, 0, 0, "3");
  EXPECT_THROW(save(*session), FileChangedOnDisk);
  EXPECT_EQ(readSessionFile(root() / "shared.txt"), "2edited mine\n");
}

TEST_F(FileEditorSessionTest, AFailedSaveStaysDirty) {
  auto session = writeAndOpen("gone.txt", "text\n");
  const trel::FsEntry before = session->entry();
  replaceText(*session, 0, 0, "more ");
  fs::remove(root() / "gone.txt");
  // A directory now has the file's name, so writing fails even when overwriting is allowed.
  fs::create_directory(root() / "gone.txt");
  EXPECT_ANY_THROW(save(*session, SaveOptions{.overwriteChanged = true}));
  EXPECT_TRUE(session->isDirty());
  EXPECT_FALSE(session->saving());
  // The entry and the bytes are replaced only after a successful save. If they changed here, the
  // unsaved text could pass for saved.
  EXPECT_EQ(session->entry(), before);
  EXPECT_EQ(session->bytes(), trel::toBytes("text\n"));
  EXPECT_EQ(session->text(), "more text\n");
}

TEST_F(FileEditorSessionTest, LossilyDecodedTextIsSavedOnlyWhenConfirmed) {
  auto session = writeAndOpen("latin1.txt", "caf\xE9\n");
  EXPECT_TRUE(session->decodedLossily());
  // The decoded text differs from the bytes on disk, but no one has edited it, so the document is
  // clean.
  EXPECT_FALSE(session->isDirty());
  // A lone E9 is not valid UTF-8 and was read as U+FFFD. Saving would replace the original byte
  // for good, so it needs a confirmation.
  EXPECT_THROW(save(*session), LossyDecode);
  EXPECT_EQ(readSessionFile(root() / "latin1.txt"), "caf\xE9\n");
  save(*session, SaveOptions{.replaceInvalid = true});
  EXPECT_EQ(readSessionFile(root() / "latin1.txt"), "caf\xEF\xBF\xBD\n");
  // The file now really contains U+FFFD, so text and bytes agree, and the next save needs no
  // confirmation.
  EXPECT_FALSE(session->decodedLossily());
  save(*session);  // now it is what the file holds
}

TEST_F(FileEditorSessionTest, ReadOnlyBinaryAndTruncatedFilesAreNotSaved) {
  trel::testing::writeFile(root() / "ro.txt", "text\n");
  auto viewOnly = openFile(root() / "ro.txt", true);
  trel::testing::writeFile(root() / "bin",
                           "\x01\x02"
                           "abcdefgh");
  auto binary = openFile(root() / "bin");
  // Uses the entry of ro.txt with just two of its bytes, so a save would overwrite that file with
  // the shortened text.
  auto truncated =
      FileEditorSession::fromBytes(local, trel::toBytes("te"), viewOnly->entry(), false, std::nullopt, true);
  for (FileEditorSession* session : {viewOnly.get(), binary.get(), truncated.get()}) {
    // Edits the document directly, past the read-only state, so that save itself has to refuse.
    replaceText(*session, 0, 0, "x");
    save(*session);
    // The refusal is silent: no exception and no message that could suggest a save.
    EXPECT_FALSE(session->statusMessage().has_value());
  }
  EXPECT_EQ(readSessionFile(root() / "ro.txt"), "text\n");
  EXPECT_EQ(readSessionFile(root() / "bin"),
            "\x01\x02"
            "abcdefgh");
}

// A reload takes text, line break and baseline from the disk and drops the edits, but keeps the
// language that was chosen by hand.
TEST_F(FileEditorSessionTest, Reload) {
  auto session = writeAndOpen("r.txt", "old\n");
  replaceText(*session, 0, 0, "unsaved ");
  session->setLanguage("json");
  trel::testing::writeFile(root() / "r.txt", "new\r\ntext\r\n");
  reload(*session);
  EXPECT_EQ(session->text(), "new\r\ntext\r\n");
  EXPECT_EQ(session->lineBreak(), LineBreakKind::crlf);
  EXPECT_FALSE(session->isDirty());
  EXPECT_EQ(session->languageId(), "json");
  EXPECT_EQ(session->statusMessage(), "Reloaded r.txt");
  // Otherwise undo could bring back text from before the reload.
  EXPECT_FALSE(session->document()->isUndoAvailable());
  // The reloaded file is the baseline of the next save.
  replaceText(*session, 0, 0, "+");
  // Succeeds only if the reload also took over the new size and time; the old ones would report a
  // change on disk.
  save(*session);
  EXPECT_EQ(readSessionFile(root() / "r.txt"), "+new\r\ntext\r\n");

  // Binary content forces view mode.
  trel::testing::writeFile(root() / "r.txt",
                           "\x01\x02"
                           "abcdefgh");
  // The session changes from text to binary while it exists, so its earlier text must be gone.
  reload(*session);
  EXPECT_TRUE(session->isBinary());
  EXPECT_TRUE(session->readOnly());
  EXPECT_EQ(session->text(), "");
}

// The file was opened whole, so the limit has to be applied again at the reload, and the session
// has to change to read-only by itself.
TEST_F(FileEditorSessionTest, ReloadOfAFileGrownBeyondTheLimitSaysSo) {
  auto session = writeAndOpen("big.txt", "small\n");
  std::string line(63, 'x');
  line += '\n';
  std::string big;
  // The loop adds 64 bytes at a time and ends at most that far above the limit, so one allocation
  // is enough.
  big.reserve(FileEditorSession::kFullReadLimit + 64);
  while (big.size() <= FileEditorSession::kFullReadLimit) big += line;
  trel::testing::writeFile(root() / "big.txt", big);
  reload(*session);
  EXPECT_TRUE(session->truncated());
  EXPECT_TRUE(session->readOnly());
  // Exactly the limit is kept, even though the file is longer.
  EXPECT_EQ(session->bytes().size(), FileEditorSession::kFullReadLimit);
  EXPECT_EQ(session->statusMessage(),
            "Reloaded the first 25.00 MB of big.txt (the file grew beyond the limit; read-only)");
  session->toggleReadOnly();
  EXPECT_TRUE(session->readOnly());
}

// The gate holds one operation in its stat, so that the other can be started in the middle of it.
TEST_F(FileEditorSessionTest, ASaveAndAReloadNeverOverlap) {
  trel::testing::writeFile(root() / "busy.txt", "text\n");
  auto gated = std::make_shared<GatedBackend>(ex());
  // The gate is still open here, so opening the file passes through it.
  auto session = openFile(root() / "busy.txt", false, gated);
  replaceText(*session, 0, 0, "saved ");

  // A reload while a save runs.
  gated->close();
  bool saved = false;
  std::exception_ptr saveFailure;
  // co_spawn only starts the save and returns, unlike the fixture's save. The handler writes to
  // local variables, so the test has to wait for it before it ends.
  asio::co_spawn(ex(), session->save(SaveOptions{}), [&](std::exception_ptr e) {
    saveFailure = e;
    saved = true;
  });
  ASSERT_TRUE(waitUntil([&] { return gated->waiting == 1; }));
  EXPECT_TRUE(session->saving());
  // The refusal must come at once. A reload that waited for its turn would never return here,
  // since the gate is opened afterwards.
  EXPECT_THROW(reload(*session), EditorBusy);
  gated->open();
  ASSERT_TRUE(waitUntil([&] { return saved; }));
  // The refused reload did not disturb the save that was under way.
  EXPECT_FALSE(saveFailure);
  EXPECT_EQ(readSessionFile(root() / "busy.txt"), "saved text\n");

  // A save while a reload runs.
  replaceText(*session, 0, 0, "not ");
  gated->close();
  bool reloaded = false;
  // The same the other way round: the reload is held in its stat, and the save has to be refused.
  asio::co_spawn(ex(), session->reload(), [&](std::exception_ptr) { reloaded = true; });
  ASSERT_TRUE(waitUntil([&] { return gated->waiting == 1; }));
  EXPECT_TRUE(session->reloading());
  EXPECT_THROW(save(*session), EditorBusy);
  gated->open();
  ASSERT_TRUE(waitUntil([&] { return reloaded; }));
  EXPECT_EQ(readSessionFile(root() / "busy.txt"), "saved text\n");
  // The reload discards the unsaved "not ", which the refused save did not write either.
  EXPECT_EQ(session->text(), "saved text\n");
}

TEST_F(FileEditorSessionTest, ASaveEndingAfterDisposalChangesNothing) {
  trel::testing::writeFile(root() / "late.txt", "text\n");
  auto gated = std::make_shared<GatedBackend>(ex());
  auto session = openFile(root() / "late.txt", false, gated);
  replaceText(*session, 0, 0, "x");
  gated->close();
  bool done = false;
  asio::co_spawn(ex(), session->save(SaveOptions{}), [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(waitUntil([&] { return gated->waiting == 1; }));
  // Delivers the notifications of the edit and of the start of the save, so the spy counts only
  // what follows the disposal.
  deliverPosted();
  QSignalSpy changed(session.get(), &EditorDocument::changed);
  // The session is disposed while its save is still waiting. The object stays alive until the
  // coroutine has ended.
  session->dispose();
  gated->open();
  ASSERT_TRUE(waitUntil([&] { return done; }));
  deliverPosted();
  EXPECT_EQ(changed.count(), 0);
  EXPECT_FALSE(session->statusMessage().has_value());
  // The save came back to a disposed session and left its baseline as it was.
  EXPECT_EQ(session->bytes(), trel::toBytes("text\n"));
}

// Over SSH, with the backend the file manager uses for a remote pane.
class FileEditorSessionSshTest : public FileEditorSessionTest {
 protected:
  void SetUp() override {
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
  }

  /// Runs `body` with a backend logged in to `account` (its files in `dir`, owned by it).
  void withRemote(const trel::testing::TestAccount& account,
                  const std::function<void(std::shared_ptr<trel::SshFileSystemBackend>)>& body) {
    // The server lives as long as this call, so sessions on the backend belong inside body. The
    // client is closed before the server goes.
    trel::testing::SshdServer server;
    auto client = testing_util::loginWithPassword(ex(), server, account);
    auto remote = std::make_shared<trel::SshFileSystemBackend>(client, "web");
    body(remote);
    client->close();
  }

  fs::path remoteDir(const trel::testing::TestAccount& account) {
    // Removes what an earlier run left, then gives the new directory to the account; the tests
    // create it under their own user, and the login must be able to write there.
    fs::path d = account.home / "editor-session";
    fs::remove_all(d);
    fs::create_directories(d);
    testing_util::giveToAccount(account, d);
    return d;
  }

  // The steps of the local tests, through a login to the given account. The tests write and read
  // the files directly on disk, so the results do not depend on the backend being tested.
  void checkSaves(const trel::testing::TestAccount& account) {
    fs::path d = remoteDir(account);
    trel::testing::writeFile(d / "private", "one\r\ntwo\r\n", 0600);
    testing_util::giveToAccount(account, d / "private");
    fs::create_symlink("private", d / "link");
    testing_util::giveToAccount(account, d / "link");
    withRemote(account, [&](std::shared_ptr<trel::SshFileSystemBackend> remote) {
      auto session = openFile(d / "link", false, remote, "web");
      // Inside the lambda, ASSERT ends only the lambda; withRemote still closes the client.
      ASSERT_TRUE(session);
      EXPECT_EQ(session->uniqueKey(), QString::fromStdString("web::" + (d / "link").string()));
      EXPECT_EQ(session->lineBreak(), LineBreakKind::crlf);
      replaceText(*session, 0, 0, "zero ");
      save(*session);
      EXPECT_EQ(readSessionFile(d / "private"), "zero one\r\ntwo\r\n");
      EXPECT_EQ(modeOf(d / "private"), 0600U);
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / "link")));
      EXPECT_FALSE(session->isDirty());

      // Another writer: the same size, so only the time or the contents tell.
      trel::testing::writeFile(d / "private", "ZERO one\r\ntwo\r\n", 0600);
      fs::last_write_time(d / "private", fs::last_write_time(d / "private") + 10s);
      replaceText(*session, 0, 0, "mine ");
      // Refused by the time where the host reports one, otherwise by the contents.
      EXPECT_THROW(save(*session), FileChangedOnDisk);
      EXPECT_EQ(readSessionFile(d / "private"), "ZERO one\r\ntwo\r\n");
      EXPECT_TRUE(session->isDirty());
      save(*session, SaveOptions{.overwriteChanged = true});
      EXPECT_EQ(readSessionFile(d / "private"), "mine zero one\r\ntwo\r\n");
      EXPECT_EQ(modeOf(d / "private"), 0600U);
      // The baseline of the written file lets the next save through.
      replaceText(*session, 0, 0, "+");
      // After the overwrite, the session has to know the state it wrote itself, or it would take
      // its own save for another writer's.
      save(*session);
      EXPECT_EQ(readSessionFile(d / "private"), "+mine zero one\r\ntwo\r\n");
    });
  }
};

TEST_F(FileEditorSessionSshTest, SavesOverSsh) {
  checkSaves(trel::testing::testAccountWithShell(trel::testing::TestShell::sh));
}

TEST_F(FileEditorSessionSshTest, ChecksumsDecideWhenTheEntryHasNoTime) {
  const auto& account = trel::testing::testAccountWithShell(trel::testing::TestShell::sh);
  fs::path d = remoteDir(account);
  trel::testing::writeFile(d / "f.txt", "abc\n", 0644);
  testing_util::giveToAccount(account, d / "f.txt");
  withRemote(account, [&](std::shared_ptr<trel::SshFileSystemBackend> remote) {
    auto statting = remote->stat((d / "f.txt").string());
    std::optional<trel::FsEntry> entry = runCoroutine(ex(), std::move(statting));
    ASSERT_TRUE(entry);
    // With no time and an equal size, the entry cannot show whether the file changed, so the
    // session has to compare contents.
    entry->modified = {};  // as a listing without times gives it
    // The bytes are passed in directly and are the same as on disk; the checksum is taken against
    // them.
    auto session = FileEditorSession::fromBytes(remote, trel::toBytes("abc\n"), *entry, false, "web", false);
    replaceText(*session, 0, 0, "1");
    // Unchanged: `cksum` agrees, the save goes through.
    save(*session);
    EXPECT_EQ(readSessionFile(d / "f.txt"), "1abc\n");

    auto second = FileEditorSession::fromBytes(remote, trel::toBytes("1abc\n"), *entry, false, "web", false);
    // Another writer, the same size.
    trel::testing::writeFile(d / "f.txt", "2abc\n", 0644);
    replaceText(*second, 0, 0, "3");
    EXPECT_THROW(save(*second), FileChangedOnDisk);
    EXPECT_EQ(readSessionFile(d / "f.txt"), "2abc\n");
  });
}

TEST_F(FileEditorSessionSshTest, SavesOverSshOnAHostWithoutTimes) {
  const auto shell = trel::testing::TestShell::bare;
  // The shell is not present on every machine, so the test is skipped without it.
  if (auto reason = trel::testing::testShellUnavailableReason(shell)) GTEST_SKIP() << *reason;
  // The same expectations as with the other shell: a host that gives no times must not weaken the
  // check for other writers.
  checkSaves(trel::testing::testAccountWithShell(shell));
}

}  // namespace
}  // namespace ternova
