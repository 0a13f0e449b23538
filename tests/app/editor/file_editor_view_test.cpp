// The editor view on Qt's offscreen platform: which controls each kind of file
// gets, the status bar's texts, the find panel, the shortcuts with the code
// editor focused, the dialogs (answered by a script), and save and reload with
// their questions on real local files.
#include "editor/file_editor_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/qt_test_util.h"
#include "bridge/dialog_service.h"
#include "editor/code_editor.h"
#include "editor/code_language_registry.h"
#include "editor/editor_dialogs.h"
#include "editor/file_editor_session.h"
#include "editor/find_controller.h"
#include "editor/find_panel.h"
#include "editor/hex_inspector_view.h"
#include "editor/markdown_preview_pane.h"
#include "fs/local_file_system_backend.h"
#include "support/process.h"
#include "ternova_app.h"
#include "widgets/badge.h"
#include "widgets/elided_label.h"
#include "widgets/floating_message.h"
#include "widgets/labeled_field.h"
#include "widgets/plain_text.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::runCoroutine;
using testing_util::waitUntil;

// Reads in binary mode, so that line breaks and bytes outside UTF-8 come back exactly as they are
// on disk. A file that cannot be opened gives an empty string, which then fails the comparison in
// the calling test.
std::string readViewFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A local backend whose writes fail.
class FailingWrites : public trel::LocalFileSystemBackend {
 public:
  // Reading and stat stay those of the local backend, so a file opens normally and the failure
  // comes with the save. The `co_return` after the throw is never reached, but it makes this a
  // coroutine: the exception is raised when the result is awaited, not when the function is
  // called.
  asio::awaitable<void> writeFile(std::string, trel::Bytes) override {
    // This text ends up in the message that AFailedSaveIsReportedAndStaysDirty compares word for
    // word.
    throw std::runtime_error("No space left on device");
    co_return;
  }
};

/// A local backend whose writes or stats wait, once held, until the gate
/// opens, so that a test can look at the view while a save or reload runs.
class GatedViewBackend : public trel::LocalFileSystemBackend {
 public:
  // The timer's expiry is the far end of its clock, so it does not fire by itself; a wait on it
  // ends through the cancel in `open()`.
  explicit GatedViewBackend(asio::any_io_executor executor)
      : gate_(std::move(executor), asio::steady_timer::time_point::max()) {}

  // The flag is looked at once, when the write starts: a write that began before `holdWrites` was
  // set is not held. Path and bytes are taken by value, so they live in the coroutine's frame
  // while it waits.
  asio::awaitable<void> writeFile(std::string path, trel::Bytes bytes) override {
    if (holdWrites) co_await waitForGate();
    auto writing = LocalFileSystemBackend::writeFile(std::move(path), std::move(bytes));
    co_await std::move(writing);
  }

  // The same gate for stats. The wait comes before the file is looked at, so the entry returned
  // describes the file as it is after the gate has opened.
  asio::awaitable<std::optional<trel::FsEntry>> stat(std::string path) override {
    if (holdStats) co_await waitForGate();
    auto statting = LocalFileSystemBackend::stat(std::move(path));
    std::optional<trel::FsEntry> entry = co_await std::move(statting);
    co_return entry;
  }

  // Clears the flags as well as waking whoever waits, so that calls made afterwards run straight
  // through. Cancelling leaves the timer's expiry alone, so the gate can be used again:
  // WhileSavingOrReloading holds a write, opens, then holds a stat and opens once more.
  void open() {
    holdWrites = false;
    holdStats = false;
    gate_.cancel();
  }

  // A test sets these after it has opened its file; set earlier, `holdStats` would stop the stat
  // in `writeAndOpen` with nobody there to open the gate.
  bool holdWrites = false;
  bool holdStats = false;

 private:
  asio::awaitable<void> waitForGate() {
    // Cancelling ends the wait with an "operation aborted" error. Redirected into this variable it
    // is dropped; otherwise it would be thrown, and the held save or reload would fail instead of
    // going on.
    std::error_code ignored;
    co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  asio::steady_timer gate_;
};

/// Answers a question dialog with the button labelled `label`.
ScriptedDialogService::Answer press(const QString& label) {
  // The label is captured by value because the answer runs later, when the dialog is asked. A
  // dialog that is not an EditorQuestionDialog is answered with Rejected, so an unexpected
  // question shows up as a cancelled action rather than a crash.
  return [label](QDialog& dialog) {
    auto* question = dynamic_cast<EditorQuestionDialog*>(&dialog);
    return question != nullptr ? question->codeFor(label) : int(QDialog::Rejected);
  };
}

// Holds the application, a temporary directory, the scripted dialogs, the sessions and at most one
// view. The usual course is to make a session with `fromText` or `writeAndOpen`, put it into
// `makeView`, act on either of them, call `settle()` and then compare what the widgets show.
class FileEditorViewTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The order matters: the view refers to its session, so it goes first, then the sessions are
    // disposed, and last the background work is finished while the application, the backend and
    // the session objects still exist. A test may have reset the view already; resetting it again
    // does nothing.
    view.reset();
    for (auto& session : sessions) session->dispose();
    app.finishBackgroundTasks();
  }

  // Sessions' coroutines run by the tests use the same executor as the view, so they take turns on
  // one event loop.
  asio::any_io_executor ex() const { return app.uiExecutor(); }
  fs::path root() const { return dir.path().toStdString(); }

  /// A session over bytes that are not on disk.
  FileEditorSession& fromText(const std::string& bytes, const std::string& path = "/tmp/x.txt",
                              bool readOnly = false, bool truncated = false) {
    // Name, path and size are all that is filled in here. The size is that of the bytes handed
    // over, also for a session marked as truncated.
    trel::FsEntry entry;
    entry.name = trel::FileSystemBackend::baseName(path);
    entry.path = path;
    entry.size = static_cast<std::int64_t>(bytes.size());
    // The vector holds pointers, so the reference returned stays valid when further sessions are
    // added; several tests keep two sessions at once. It ends when the vector is cleared.
    sessions.push_back(
        FileEditorSession::fromBytes(local, trel::toBytes(bytes), entry, readOnly, std::nullopt, truncated));
    return *sessions.back();
  }

  /// Writes a file and opens it as the file manager does.
  FileEditorSession& writeAndOpen(const std::string& name, const std::string& content,
                                  std::shared_ptr<trel::FileSystemBackend> backend = nullptr) {
    // Without a backend of its own the session shares the fixture's local one.
    if (!backend) backend = local;
    // The file is written directly to disk, not through the backend, so it also works with a
    // backend whose writes fail.
    trel::testing::writeFile(root() / name, content);
    const std::string path = (root() / name).string();
    auto statting = backend->stat(path);
    std::optional<trel::FsEntry> entry = runCoroutine(ex(), std::move(statting));
    // The head is read up to the session's full-read limit, and whether it was cut off there is
    // passed on, so the session learns of truncation from the read and not from the file's size.
    auto reading = backend->readFileHead(path, FileEditorSession::kFullReadLimit);
    trel::FsFileHead head = runCoroutine(ex(), std::move(reading));
    // The entry is dereferenced without a check, which relies on the file having been written just
    // above. The session keeps this entry from the time of opening, and later saves are tried
    // against a file that has since changed.
    sessions.push_back(FileEditorSession::fromBytes(backend, std::move(head.bytes), *entry, false,
                                                    std::nullopt, head.truncated));
    return *sessions.back();
  }

  // Replaces any view of an earlier case; the new one is built before the old one is destroyed.
  // The callbacks capture the fixture and count into `saves` and `log`, which are not reset here,
  // so a test that loops over cases clears them itself. The view is sized but not shown: tests
  // that need focus, painting or real layout show it themselves.
  FileEditorView& makeView(FileEditorSession& session) {
    view = std::make_unique<FileEditorView>(
        session, ex(), dialogs, [this] { ++saves; }, [this](const QString& line) { log.push_back(line); });
    view->resize(1000, 600);
    settle();
    return *view;
  }

  /// Shows the view as the active window, so that its shortcuts apply.
  void showActive() {
    // Key events reach shortcuts only in an active window, and activation is asynchronous, hence
    // the two waits. A failed ASSERT leaves this helper and not the calling test, which then goes
    // on and fails at its own checks.
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  }

  /// Delivers the session's queued notifications.
  void settle() {
    // First what is already posted, then one round of the event loop for what that has caused. It
    // does not wait for work spread over many rounds: loads, match counts and file operations need
    // `waitUntil` or `runCoroutine`.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }

  // Compares whole lines, so the caller has to give the prefix and the full path.
  bool logged(const QString& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

  template <typename T = QToolButton>
  T* part(const char* name) const {
    // Finds by object name and type together, at any depth below the view. Tool buttons are the
    // default, so labels and badges have to be named as the type:
    // `part<QLabel>("statusFileSize")`. A name that is missing or belongs to another type fails
    // the test with that name in the message.
    T* found = view->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // Asks `isHidden()` and not `isVisible()`, because a child of a window that was not shown is
  // never visible. A part counts as shown unless it was hidden explicitly, so the check works
  // without showing the view; it does not tell whether a parent is hidden.
  bool shown(const char* name) const { return !part<QWidget>(name)->isHidden(); }
  // For tool buttons alone, which the clickable status items are too; labels go through `part`
  // with their type.
  QString text(const char* name) const { return part(name)->text(); }

  // Edits the document through a cursor of its own, past the editor widget and its key handling.
  // Positions count characters from 0 and have to lie within the document. The `settle()` lets the
  // view hear of the change, so the dirty dot and buttons can be compared right after.
  void type(FileEditorSession& session, int position, const QString& text) {
    QTextCursor cursor(session.document());
    cursor.setPosition(position);
    cursor.insertText(text);
    settle();
  }

  // Members are destroyed from the bottom up, so the application, which widgets need for their
  // whole life, comes first, and the dialogs and sessions the view refers to stand above the view.
  TernovaApp app;
  QTemporaryDir dir;
  std::shared_ptr<trel::LocalFileSystemBackend> local = std::make_shared<trel::LocalFileSystemBackend>();
  // Answers are queued before the action that asks. A dialog with no answer queued counts as
  // dismissed, and its title is recorded all the same.
  ScriptedDialogService dialogs;
  std::vector<std::unique_ptr<FileEditorSession>> sessions;
  std::unique_ptr<FileEditorView> view;
  std::vector<QString> log;
  int saves = 0;
};

// One table for which controls exist in which state. Every case makes a fresh session and view,
// and the checks after the table are the same for all of them, so a new kind of file needs just a
// new row.
TEST_F(FileEditorViewTest, ControlsPerKindOfFile) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string path;
    bool readOnly;
    bool truncated;
    QString badge;
    // The buttons expected to show; whatever is in `all` and not in this list is expected to be
    // hidden. The markdown row, for example, names 10 of the 12, so Format and Minify must be
    // hidden.
    std::vector<const char*> shownButtons;
    std::vector<const char*> hiddenButtons;
    // True when the status bar shows the items about text. It also decides which of the two
    // content widgets, code editor or hex inspector, has to exist.
    bool textStatus;
  };
  // A button missing from this list is not checked at all, so a new toolbar button has to be added
  // here as well as to the rows that show it.
  const std::vector<const char*> all = {"editorViewEditButton", "editorSaveButton",     "editorFormatButton",
                                        "editorMinifyButton",   "editorPreviewButton",  "editorFindButton",
                                        "editorReplaceButton",  "editorGoToLineButton", "editorWrapButton",
                                        "editorReloadButton",   "editorCopyAllButton",  "editorThemeButton"};
  // The binary row gives its length because the bytes contain a NUL, at which a plain C string
  // would end. It is the NUL content, not the name, that the row is about: "read-only" and "edit"
  // share one path and differ in the flag alone.
  const std::vector<Case> cases = {
      {"binary",
       std::string("\x01\x02\x00zz", 5),
       "/tmp/a.bin",
       false,
       false,
       "HEX",
       {"editorReloadButton", "editorCopyAllButton", "editorThemeButton"},
       {},
       false},
      {"truncated",
       "a\nb\n",
       "/tmp/big.log",
       false,
       true,
       "VIEW",
       {"editorFindButton", "editorGoToLineButton", "editorWrapButton", "editorReloadButton",
        "editorCopyAllButton", "editorThemeButton"},
       {},
       true},
      {"read-only",
       "a\nb\n",
       "/tmp/a.txt",
       true,
       false,
       "VIEW",
       {"editorViewEditButton", "editorFindButton", "editorGoToLineButton", "editorWrapButton",
        "editorReloadButton", "editorCopyAllButton", "editorThemeButton"},
       {},
       true},
      {"edit",
       "a\nb\n",
       "/tmp/a.txt",
       false,
       false,
       "EDIT",
       {"editorViewEditButton", "editorSaveButton", "editorFindButton", "editorReplaceButton",
        "editorGoToLineButton", "editorWrapButton", "editorReloadButton", "editorCopyAllButton",
        "editorThemeButton"},
       {},
       true},
      {"json",
       "{\"a\": 1}",
       "/tmp/a.json",
       false,
       false,
       "EDIT",
       {"editorViewEditButton", "editorSaveButton", "editorFormatButton", "editorMinifyButton",
        "editorFindButton", "editorReplaceButton", "editorGoToLineButton", "editorWrapButton",
        "editorReloadButton", "editorCopyAllButton", "editorThemeButton"},
       {},
       true},
      {"markdown",
       "# Title\n",
       "/tmp/a.md",
       false,
       false,
       "EDIT",
       {"editorViewEditButton", "editorSaveButton", "editorPreviewButton", "editorFindButton",
        "editorReplaceButton", "editorGoToLineButton", "editorWrapButton", "editorReloadButton",
        "editorCopyAllButton", "editorThemeButton"},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileEditorSession& session = fromText(c.bytes, c.path, c.readOnly, c.truncated);
    makeView(session);
    EXPECT_EQ(part<Badge>("editorModeBadge")->text(), c.badge);
    for (const char* name : all) {
      // The string_view makes the search compare characters. With two plain `const char*` it would
      // compare addresses, and equal literals need not share one.
      const bool expected = std::find(c.shownButtons.begin(), c.shownButtons.end(), std::string_view(name)) !=
                            c.shownButtons.end();
      EXPECT_EQ(shown(name), expected) << name;
    }
    // The save button waits for changes; the rest is always enabled.
    EXPECT_FALSE(part("editorSaveButton")->isEnabled());
    EXPECT_TRUE(part("editorReloadButton")->isEnabled());
    EXPECT_FALSE(shown("editorDirtyDot"));
    // These items go together: all are shown for text and all hidden for binary, where
    // `statusBinary` takes their place.
    for (const char* item : {"statusCursor", "statusIndent", "statusEncoding", "statusLineBreak",
                             "statusWrap", "statusZoom", "statusLanguage", "statusLineCount"}) {
      EXPECT_EQ(shown(item), c.textStatus) << item;
    }
    EXPECT_EQ(shown("statusBinary"), !c.textStatus);
    EXPECT_TRUE(shown("statusTheme"));
    EXPECT_EQ(text("statusTheme"), "Ternova Dark+");
    // In each case exactly one of the two widgets exists; the other accessor gives null, which is
    // how tests tell the modes apart.
    EXPECT_EQ(view->hexInspector() != nullptr, !c.textStatus);
    EXPECT_EQ(view->codeEditor() != nullptr, c.textStatus);
    const QString path = QString::fromStdString(c.path);
    // The note on truncation belongs to the label alone. The tool tip keeps the bare path, with
    // the endpoint's name in front.
    EXPECT_EQ(part<ElidedLabel>("editorPathLabel")->text(), c.truncated ? path + " (first 5 MB)" : path);
    EXPECT_EQ(part<ElidedLabel>("editorPathLabel")->toolTip(), "Local \u2022 " + path);
  }
}

TEST_F(FileEditorViewTest, ToolbarFollowsTheSession) {
  FileEditorSession& session = fromText("hello\n", "/tmp/a.txt");
  makeView(session);
  EXPECT_EQ(text("editorViewEditButton"), "View");
  EXPECT_EQ(part("editorViewEditButton")->toolTip(), "Switch to Read-Only View mode");
  EXPECT_EQ(part("editorSaveButton")->toolTip(), "Save (Ctrl+S)");
  EXPECT_EQ(part("editorReloadButton")->toolTip(), "Reload from Local");
  EXPECT_EQ(part("editorThemeButton")->toolTip(), "Color Theme (Ternova Dark+)");

  // One character is enough to make the document dirty; the dot and the save button both follow
  // from that.
  type(session, 0, "x");
  EXPECT_TRUE(shown("editorDirtyDot"));
  EXPECT_EQ(part<QLabel>("editorDirtyDot")->toolTip(), "Unsaved changes");
  EXPECT_TRUE(part("editorSaveButton")->isEnabled());
  // The highlight is a dynamic property on the button, so it can be read here without comparing
  // colours.
  EXPECT_TRUE(part("editorSaveButton")->property("active").toBool());

  // The switch to View mode hides saving and replacing.
  QTest::mouseClick(part("editorViewEditButton"), Qt::LeftButton);
  settle();
  // The typed "x" is still unsaved at this point: going to View mode neither asks nor saves.
  // SavingOnlyWhatMayBeSaved covers what a save does then.
  EXPECT_TRUE(session.readOnly());
  EXPECT_EQ(part<Badge>("editorModeBadge")->text(), "VIEW");
  EXPECT_EQ(text("editorViewEditButton"), "Edit");
  EXPECT_EQ(part("editorViewEditButton")->toolTip(), "Switch to Edit mode");
  EXPECT_FALSE(shown("editorSaveButton"));
  EXPECT_FALSE(shown("editorReplaceButton"));

  // Word wrap is highlighted while on; the theme's name follows the theme.
  QTest::mouseClick(part("editorWrapButton"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(session.wordWrap());
  EXPECT_TRUE(part("editorWrapButton")->property("active").toBool());
  EXPECT_EQ(text("statusWrap"), "Wrap: On");
  // Themes are set by id and shown by name, so "vs-light" here becomes "VS Light+" in the status
  // bar and the tool tip.
  session.setTheme("vs-light");
  settle();
  EXPECT_EQ(text("statusTheme"), "VS Light+");
  EXPECT_EQ(part("editorThemeButton")->toolTip(), "Color Theme (VS Light+)");
}

TEST_F(FileEditorViewTest, StatusBarTexts) {
  // The text is 4 + 4 + 20 = 28 bytes, the "28 B" expected below. It has three line breaks, and
  // the empty line after the last one counts, which gives "4 lines".
  FileEditorSession& session = fromText("one\ntwo\nthree four five six\n", "/tmp/a.py");
  makeView(session);
  EXPECT_EQ(part<QLabel>("statusEndpoint")->text(), "Local");
  EXPECT_EQ(part<QLabel>("statusFileSize")->text(), "28 B");
  EXPECT_EQ(part<QLabel>("statusLineCount")->text(), "4 lines");
  EXPECT_EQ(text("statusIndent"), "Spaces: 2");
  EXPECT_EQ(text("statusEncoding"), "UTF-8");
  EXPECT_EQ(text("statusLineBreak"), "LF");
  EXPECT_EQ(text("statusWrap"), "Wrap: Off");
  EXPECT_EQ(text("statusLanguage"), "Python");
  EXPECT_TRUE(part("statusLanguage")->property("emphasised").toBool());

  // A selection as the session takes it, anchor first. The line and column shown are those of
  // `position`, the end that moves.
  struct Cursor {
    int anchor;
    int position;
    QString expected;
  };
  // Blocks count from 0, so number 2 is the third line, which starts at position 4 + 4 = 8.
  const int line3 = session.document()->findBlockByNumber(2).position();
  // Lines and columns are shown counting from 1: position 12 is 4 into the third line, so "Col 5".
  // From anchor 0 to 12 gives 12 selected. In the last row the anchor lies behind the position, 13
  // against 12: the count is the distance, 1, and not negative.
  const std::vector<Cursor> cursors = {
      {0, 0, "Ln 1, Col 1"},
      {line3 + 4, line3 + 4, "Ln 3, Col 5"},
      {line3 - 8, line3 + 4, "Ln 3, Col 5 (12 selected)"},
      {line3 + 5, line3 + 4, "Ln 3, Col 5 (1 selected)"},
  };
  for (const Cursor& c : cursors) {
    session.setSelection(c.anchor, c.position);
    settle();
    EXPECT_EQ(text("statusCursor"), c.expected);
  }

  EXPECT_EQ(text("statusZoom"), "13.5px");
  // A step is one pixel, 13.5 to 14.5. Clicking the zoom item does not zoom further but goes back
  // to the default.
  session.zoomIn();
  settle();
  EXPECT_EQ(text("statusZoom"), "14.5px");
  QTest::mouseClick(part("statusZoom"), Qt::LeftButton);
  settle();
  EXPECT_EQ(text("statusZoom"), "13.5px");

  // Line breaks: LF becomes CRLF, anything else LF; nothing while read-only.
  QTest::mouseClick(part("statusLineBreak"), Qt::LeftButton);
  settle();
  EXPECT_EQ(session.lineBreak(), LineBreakKind::crlf);
  EXPECT_EQ(text("statusLineBreak"), "CRLF");
  EXPECT_EQ(part<ElidedLabel>("statusMessage")->text(), "Line endings: CRLF");
  QTest::mouseClick(part("statusLineBreak"), Qt::LeftButton);
  settle();
  EXPECT_EQ(session.lineBreak(), LineBreakKind::lf);
  // With the session read-only the item can still be clicked; the line break staying LF shows that
  // the click is ignored.
  session.setReadOnly(true);
  settle();
  QTest::mouseClick(part("statusLineBreak"), Qt::LeftButton);
  settle();
  EXPECT_EQ(session.lineBreak(), LineBreakKind::lf);

  // The explicit length keeps the leading NUL; without it the string would be empty.
  FileEditorSession& binary = fromText(std::string("\x00\x01\x02", 3), "/tmp/b.bin");
  // The same view object goes from text to hex here, which shows that the status items are
  // switched over and not merely set up at construction.
  view->setSession(binary);
  settle();
  EXPECT_EQ(text("statusBinary"), "Binary (Hex)");
  EXPECT_TRUE(part("statusBinary")->property("emphasised").toBool());
  EXPECT_TRUE(part("statusBinary")->toolTip().isEmpty());
  EXPECT_FALSE(shown("statusCursor"));
}

TEST_F(FileEditorViewTest, StatusBarSaysWhyLongTextHasNoColours) {
  // 2 MiB as 2 * 1024 * 1024. The status text says "over", so a text of exactly this size still
  // gets its colours.
  constexpr std::size_t kLimit = 2'097'152;
  // "int x;\n" is 7 characters, and 7 + (limit - 6) is limit + 1: one byte too many. Cutting it to
  // `kLimit` in the table gives the largest text that is still coloured.
  const std::string overLimit = "int x;\n" + std::string(kLimit - 6, '/');
  struct Case {
    std::string bytes;
    const char* path;
    QString expected;  // empty: the item is hidden
  };
  const std::vector<Case> cases = {
      {"int x;\n", "/tmp/small.cpp", {}},
      {overLimit.substr(0, kLimit), "/tmp/at_limit.cpp", {}},
      {overLimit, "/tmp/big.cpp", "Highlighting off: file over 2 MiB"},
      {overLimit, "/tmp/big.txt", {}},  // no grammar: nothing is off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The path decides whether there is a grammar at all: the same bytes show the item as .cpp and
    // not as .txt.
    FileEditorSession& session = fromText(c.bytes, c.path);
    makeView(session);
    EXPECT_EQ(shown("statusHighlightOff"), !c.expected.isEmpty());
    if (!c.expected.isEmpty()) {
      EXPECT_EQ(text("statusHighlightOff"), c.expected);
    }
  }
  // Shrinking to the limit brings the colours back and the item goes.
  FileEditorSession& session = fromText(overLimit, "/tmp/shrinking.cpp");
  makeView(session);
  ASSERT_TRUE(shown("statusHighlightOff"));
  // The document takes no edit while its text is still being put in, so the deletion has to wait
  // for the end of the load.
  ASSERT_TRUE(waitUntil([&] { return !session.loading(); }));
  QTextCursor cursor(session.document());
  cursor.movePosition(QTextCursor::End);
  // One character less takes the text from limit + 1 to the limit. The size is thus judged again
  // after an edit and not just at opening.
  cursor.deletePreviousChar();
  settle();
  EXPECT_FALSE(shown("statusHighlightOff"));
}

/// C++ lines enough that a load takes many turns of the event loop.
std::string longCppText() {
  // Comes to 1,417,780 bytes: 14 fixed characters a line and the number twice. That is long enough
  // for the load to be caught halfway but below the 2,097,152 bytes where highlighting stops, so
  // the editor has a highlighter once the load ends. The final line break makes 60001 lines.
  std::string text;
  for (int i = 0; i < 60'000; ++i)
    text += "int value" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  return text;
}

TEST_F(FileEditorViewTest, KeysTypedDuringALoadGoInOnceItEndsWhereTheyWereTyped) {
  const std::string bytes = longCppText();
  FileEditorSession& session = fromText(bytes, "/tmp/load.cpp");
  // Built by hand rather than with `makeView`, whose `settle()` runs the event loop and so moves
  // the load on before the first checks.
  view = std::make_unique<FileEditorView>(
      session, ex(), dialogs, [] {}, [](const QString&) {});
  view->resize(1000, 600);
  view->show();
  CodeEditor* editor = view->codeEditor();
  ASSERT_NE(editor, nullptr);
  // If the load were over already, the rest of the test would pass without testing anything, so
  // this stops it. The same check follows the typing below.
  ASSERT_TRUE(session.loading());
  // The document takes no edit until the text is all there: what is typed
  // now waits, in order, and moving the cursor after it waits with it.
  EXPECT_TRUE(editor->isReadOnly());
  EXPECT_EQ(editor->highlighter(), nullptr);
  // The count is that of the whole text from the start, not of the part already in the document.
  EXPECT_EQ(part<QLabel>("statusLineCount")->text(), "60001 lines");
  editor->setFocus();
  // Sent straight to the editor widget, since the point is how it treats keys while it is
  // read-only for the load. The arrow in between shows that moves are kept in their place among
  // the typed characters.
  QTest::keyClicks(editor, "ab");
  QTest::keyClick(editor, Qt::Key_Right);
  QTest::keyClick(editor, Qt::Key_Backspace);
  QTest::keyClicks(editor, "c");
  ASSERT_TRUE(session.loading());
  // While the load runs, `text()` gives the complete text of the file, with none of the waiting
  // keys in it.
  EXPECT_EQ(session.text().toStdString(), bytes);

  ASSERT_TRUE(waitUntil([&] { return !session.loading(); }));
  // A second wait, because the waiting keys need not be in yet at the moment `loading()` turns
  // false.
  ASSERT_TRUE(waitUntil([&] { return session.text().toStdString() != bytes; }));
  settle();
  // Traced: "ab" goes in at the start, Right steps over the "i" of "int", Backspace deletes that
  // "i", and "c" takes its place. The text begins "abcnt value0", which is "abc" and the file
  // without its first character. Were the arrow lost, Backspace would have deleted the "b".
  EXPECT_EQ(session.text().toStdString(), "abc" + bytes.substr(1));
  EXPECT_FALSE(editor->isReadOnly());
  // The highlighter is absent during the load and attached after it.
  EXPECT_NE(editor->highlighter(), nullptr);
  EXPECT_TRUE(session.isDirty());
  EXPECT_TRUE(shown("editorDirtyDot"));
  EXPECT_EQ(part<QLabel>("statusLineCount")->text(), "60001 lines");

  // The load itself is no edit: undoing what was typed gives the file back.
  while (session.document()->isUndoAvailable()) session.document()->undo();
  settle();
  EXPECT_EQ(session.text().toStdString(), bytes);
  // Dirty goes by the document's undo state: taken back to the loaded text, the session is clean
  // again.
  EXPECT_FALSE(session.isDirty());
}

// Checks that a load under way leaves nothing behind that touches the destroyed view or session.
TEST_F(FileEditorViewTest, ClosingTheViewDuringALoadIsSafe) {
  const std::string bytes = longCppText();
  FileEditorSession& session = fromText(bytes, "/tmp/closing.cpp");
  makeView(session);
  view->show();
  // The premise of the test: a finished load would have nothing left to go wrong.
  ASSERT_TRUE(session.loading());
  // As the page closes a tab: the view goes, the session is let go.
  view.reset();
  // The order is that of `TearDown`: view first, then the session. Clearing the vector destroys
  // the session object, so the reference `session` must not be used from there on.
  session.dispose();
  sessions.clear();
  // The event loop goes on, another load with it.
  FileEditorSession& other = fromText(bytes, "/tmp/other.cpp");
  makeView(other);
  // Waiting for the second load keeps the event loop turning for a long time, in which any
  // leftover step of the first load would run. The complete text at the end shows that the two did
  // not mix.
  ASSERT_TRUE(waitUntil([&] { return !other.loading(); }));
  settle();
  EXPECT_EQ(other.text().toStdString(), bytes);
}

// Takes one panel through its whole life: closed, find row, replace row, read-only and closed
// again. The steps build on each other, so their order matters.
TEST_F(FileEditorViewTest, FindPanelCounterAndRows) {
  FileEditorSession& session = fromText("foo bar\nFoo foo\nbaz\n", "/tmp/a.txt");
  makeView(session);
  // The panel and its controller exist as soon as the view does; opening and closing only shows
  // and hides the panel.
  FindPanel* panel = view->findPanel();
  ASSERT_NE(panel, nullptr);
  FindController* find = view->findController();
  ASSERT_NE(find, nullptr);
  EXPECT_TRUE(panel->isHidden());

  view->openFind();
  settle();
  EXPECT_FALSE(panel->isHidden());
  EXPECT_EQ(panel->height(), FindPanel::kFindRowHeight);
  EXPECT_TRUE(panel->replaceRow()->isHidden());
  EXPECT_EQ(panel->modeButton()->toolTip(), "Show Replace");
  EXPECT_EQ(panel->findField()->placeholderText(), "Find");
  EXPECT_EQ(panel->findField()->size(), QSize(240, 28));
  EXPECT_EQ(panel->counter()->width(), 78);

  // `nexts` is how often Enter is pressed once the count has ended, and `navigable` says whether
  // the two arrow buttons are enabled.
  struct Count {
    QString pattern;
    bool matchCase;
    int nexts;
    QString expected;
    bool navigable;
  };
  // The text holds "foo" at 0, "Foo" at 8 and "foo" at 12: three matches without regard to case,
  // two with it. The first match is current after typing, so one Enter gives "2 of 3", and with
  // two matches, two Enters go 1, 2 and back to 1. An empty pattern leaves the counter empty,
  // unlike one that finds nothing.
  const std::vector<Count> counts = {
      {"", false, 0, "", false},         {"zzz", false, 0, "No results", false},
      {"foo", false, 1, "2 of 3", true}, {"foo", true, 0, "1 of 2", true},
      {"foo", true, 2, "1 of 2", true},  // wraps around
  };
  for (const Count& c : counts) {
    SCOPED_TRACE(c.pattern.toStdString());
    // Each count starts from the top of the text.
    view->codeEditor()->moveCursor(QTextCursor::Start);
    // Both have to go back, the editor's cursor and the controller's own starting point: the
    // previous row may have left them at a later match, and the count would then begin at another
    // number.
    find->setAnchorPosition(0);
    // The button toggles, so it is clicked only if the current state is not the one wanted.
    if (find->caseSensitive() != c.matchCase) QTest::mouseClick(panel->caseButton(), Qt::LeftButton);
    panel->findField()->clear();
    QTest::keyClicks(panel->findField(), c.pattern);
    // The scan runs on the event loop. Waiting for it here leaves what Enter does during a scan to
    // EnterRightAfterTypingGoesToTheMatch.
    ASSERT_TRUE(waitUntil([&] { return !find->counting(); }));
    for (int i = 0; i < c.nexts; ++i) QTest::keyClick(panel->findField(), Qt::Key_Return);
    settle();
    EXPECT_EQ(find->pattern(), c.pattern);
    EXPECT_EQ(panel->caseButton()->isChecked(), c.matchCase);
    EXPECT_EQ(panel->counter()->text(), c.expected);
    EXPECT_EQ(panel->nextButton()->isEnabled(), c.navigable);
    EXPECT_EQ(panel->previousButton()->isEnabled(), c.navigable);
  }
  // The last rows left case matching on. Turned off, Replace All takes "Foo" too; otherwise the
  // second line would come out as "Foo qux" below.
  QTest::mouseClick(panel->caseButton(), Qt::LeftButton);

  // The replace row: 78 high, its buttons enabled with matches.
  QTest::mouseClick(panel->modeButton(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(find->replaceMode());
  EXPECT_FALSE(panel->replaceRow()->isHidden());
  EXPECT_EQ(panel->height(), FindPanel::kBothRowsHeight);
  EXPECT_EQ(panel->modeButton()->toolTip(), "Hide Replace");
  EXPECT_EQ(panel->replaceField()->placeholderText(), "Replace");
  EXPECT_EQ(panel->replaceButton()->toolTip(), "Replace Current Match");
  EXPECT_EQ(panel->replaceAllButton()->toolTip(), "Replace All Matches");
  EXPECT_TRUE(panel->replaceAllButton()->isEnabled());
  QTest::keyClicks(panel->replaceField(), "qux");
  QTest::mouseClick(panel->replaceAllButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(session.text(), "qux bar\nqux qux\nbaz\n");
  // Replacing changes the text and so the matches; the counter is right once the new scan has
  // ended. "qux" contains no "foo", hence no results and disabled buttons.
  ASSERT_TRUE(waitUntil([&] { return !find->counting(); }));
  settle();
  EXPECT_EQ(panel->counter()->text(), "No results");
  EXPECT_FALSE(panel->replaceAllButton()->isEnabled());

  // Read-only: no arrow, no replace row even in replace mode.
  session.setReadOnly(true);
  settle();
  EXPECT_TRUE(panel->modeButton()->isHidden());
  EXPECT_TRUE(panel->replaceRow()->isHidden());
  EXPECT_EQ(panel->height(), FindPanel::kFindRowHeight);

  // Escape in the field closes the panel.
  QTest::keyClick(panel->findField(), Qt::Key_Escape);
  settle();
  // Escape closes the controller, and the panel follows it.
  EXPECT_FALSE(find->isOpen());
  EXPECT_TRUE(panel->isHidden());
}

// A user who types and presses Enter at once must land on the match, even though the scan for the
// counter has not begun.
TEST_F(FileEditorViewTest, EnterRightAfterTypingGoesToTheMatch) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + "\n";
  // The match is in block 400, after 400 numbered lines. The 50 lines behind it keep it away from
  // the end of the text.
  text += "the needle\n";
  for (int i = 0; i < 50; ++i) text += "tail\n";
  FileEditorSession& session = fromText(text);
  makeView(session);
  showActive();
  view->openFind();
  settle();
  FindPanel* panel = view->findPanel();
  FindController* find = view->findController();
  CodeEditor* editor = view->codeEditor();
  // Makes sure the match is out of sight at first; if it were visible already, the check for
  // scrolling below would mean nothing.
  ASSERT_FALSE(editor->viewport()->rect().contains(
      editor->cursorRect(QTextCursor(session.document()->findBlockByNumber(400)))));

  // Typed and Enter at once, as a user does: nothing is counted yet.
  QTest::keyClicks(panel->findField(), "needle");
  // Pins the situation the test is about: Enter comes while the scan is still pending.
  ASSERT_TRUE(find->counting());
  QTest::keyClick(panel->findField(), Qt::Key_Return);
  settle();
  EXPECT_EQ(editor->textCursor().selectedText(), "needle");
  // Enter goes to the first match and not past it. With a single match, a wrong step would wrap
  // round and be hard to see, so the line number and the selection are both checked.
  EXPECT_EQ(editor->textCursor().blockNumber(), 400);
  // The cursor's rectangle inside the viewport means that the editor has scrolled to the match.
  EXPECT_TRUE(editor->viewport()->rect().contains(editor->cursorRect()));
  ASSERT_TRUE(waitUntil([&] { return !find->counting(); }));
  settle();
  EXPECT_EQ(panel->counter()->text(), "1 of 1");
}

TEST_F(FileEditorViewTest, TheCounterShowsLargeCountsWhole) {
  struct Case {
    int matches;
    QString expected;
  };
  // Each line is one "x", so the number of matches is the number of lines. The cases run from a
  // text that fits into the smallest counter to one with five digits on either side.
  const std::vector<Case> cases = {{3, "3 of 3"}, {6142, "6142 of 6142"}, {99999, "99999 of 99999"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.matches);
    std::string text;
    for (int i = 0; i < c.matches; ++i) text += "x\n";
    FileEditorSession& session = fromText(text);
    makeView(session);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    ASSERT_TRUE(waitUntil([&] { return !session.loading(); }));
    FindController* find = view->findController();
    view->openFind();
    find->setPattern("x");
    // Ends the scan at once instead of waiting for its turns on the event loop, so `previous()`
    // works on the full set of matches.
    find->finishCounting();
    find->previous();  // from the first match round to the last
    settle();
    QLabel* counter = view->findPanel()->counter();
    EXPECT_EQ(counter->text(), c.expected);
    // The text's width in the counter's own font must fit inside its contents, so no digit is cut
    // off. The counter may grow for this, but it does not shrink below 78.
    EXPECT_LE(counter->fontMetrics().horizontalAdvance(counter->text()), counter->contentsRect().width());
    EXPECT_GE(counter->width(), 78);
    if (c.matches == 6142) {
      // One case also leaves a picture of the view. The directory is made first, along with its
      // parents, because saving an image does not create it; a failed save fails the test.
      QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
      EXPECT_TRUE(view->grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/editor_find_large_count.png")));
    }
  }
}

TEST_F(FileEditorViewTest, CounterWhileCounting) {
  FileEditorSession& session = fromText("x\n", "/tmp/a.txt");
  makeView(session);
  FindController* find = view->findController();
  // Opens and searches through the controller alone, with no event loop round in between, so that
  // the state before the scan can be seen.
  find->openFind();
  find->setPattern("x");
  // The scan runs on the event loop, which has not run yet: nothing is counted,
  // and the counter stays empty rather than saying "No results".
  ASSERT_TRUE(find->counting());
  EXPECT_EQ(find->matchCount(), 0);
  // The counter's text is worked out from the controller's state, so it can be asked for without
  // waiting for the panel to update.
  EXPECT_EQ(FindPanel::counterText(*find), "");
  find->finishCounting();
  EXPECT_FALSE(find->counting());
  EXPECT_EQ(FindPanel::counterText(*find), "1 of 1");
}

TEST_F(FileEditorViewTest, OpeningFindTakesTheSelectionOfOneLine) {
  FileEditorSession& session = fromText("alpha beta\ngamma\n", "/tmp/a.txt");
  makeView(session);
  showActive();
  CodeEditor* editor = view->codeEditor();
  QTextCursor cursor = editor->textCursor();
  // Positions 6 to 10 are "beta" in "alpha beta". The second call keeps the anchor, which makes it
  // a selection and not a move.
  cursor.setPosition(6);
  cursor.setPosition(10, QTextCursor::KeepAnchor);
  editor->setTextCursor(cursor);
  view->openFind();
  settle();
  EXPECT_EQ(view->findController()->pattern(), "beta");
  EXPECT_EQ(view->findPanel()->findField()->text(), "beta");
  EXPECT_TRUE(view->findPanel()->findField()->hasFocus());
  // The pattern is selected in the field, so typing replaces it instead of adding to it.
  EXPECT_EQ(view->findPanel()->findField()->selectedText(), "beta");

  // A selection over two lines is not a pattern.
  view->findController()->close();
  // The first line takes up positions 0 to 10 with its break, so 13 reaches two characters into
  // "gamma". The pattern stays "beta" from before, rather than becoming empty.
  cursor.setPosition(0);
  cursor.setPosition(13, QTextCursor::KeepAnchor);
  editor->setTextCursor(cursor);
  view->openFind();
  settle();
  EXPECT_EQ(view->findController()->pattern(), "beta");

  // Closing gives the focus back to the editor.
  QTest::mouseClick(view->findPanel()->closeButton(), Qt::LeftButton);
  settle();
  EXPECT_FALSE(view->findController()->isOpen());
  EXPECT_TRUE(editor->hasFocus());
}

TEST_F(FileEditorViewTest, ShortcutsFireWithTheEditorFocused) {
  // A real file, because the last step saves it with Ctrl+S.
  FileEditorSession& session = writeAndOpen("keys.txt", "one\ntwo\n");
  makeView(session);
  showActive();
  CodeEditor* editor = view->codeEditor();
  editor->setFocus();
  // Focus arrives through the event loop; keys sent earlier would not test the shortcuts from
  // within the editor.
  ASSERT_TRUE(waitUntil([&] { return editor->hasFocus(); }));

  QTest::keyClick(editor, Qt::Key_Equal, Qt::ControlModifier);
  settle();
  // Steps of one from 13.5 are exact in floating point, so comparing with equals is fine here and
  // below.
  EXPECT_EQ(session.fontSize(), 14.5);
  QTest::keyClick(editor, Qt::Key_Minus, Qt::ControlModifier);
  QTest::keyClick(editor, Qt::Key_Minus, Qt::ControlModifier);
  settle();
  EXPECT_EQ(session.fontSize(), 12.5);
  QTest::keyClick(editor, Qt::Key_0, Qt::ControlModifier);
  settle();
  EXPECT_EQ(session.fontSize(), 13.5);
  QTest::keyClick(editor, Qt::Key_Z, Qt::AltModifier);
  settle();
  EXPECT_TRUE(session.wordWrap());
  EXPECT_EQ(session.text(), "one\ntwo\n");  // no key reached the text

  // Opens the panel with the replace row, but the focus goes to the find field, as there has to be
  // a pattern first.
  QTest::keyClick(editor, Qt::Key_H, Qt::ControlModifier);
  settle();
  EXPECT_TRUE(view->findController()->isOpen());
  EXPECT_TRUE(view->findController()->replaceMode());
  EXPECT_TRUE(view->findPanel()->findField()->hasFocus());
  QTest::keyClick(view->findPanel()->findField(), Qt::Key_Escape);
  settle();
  EXPECT_TRUE(editor->hasFocus());

  QTest::keyClick(editor, Qt::Key_F, Qt::ControlModifier);
  settle();
  EXPECT_TRUE(view->findController()->isOpen());
  // Ctrl+F after Ctrl+H comes back without the replace row: the mode is set by the shortcut and
  // not remembered from the last time.
  EXPECT_FALSE(view->findController()->replaceMode());
  // Escape in the editor closes the panel as well.
  editor->setFocus();
  ASSERT_TRUE(waitUntil([&] { return editor->hasFocus(); }));
  QTest::keyClick(editor, Qt::Key_Escape);
  settle();
  EXPECT_FALSE(view->findController()->isOpen());
  EXPECT_TRUE(editor->hasFocus());

  // Queued before the key is pressed, since the dialog is answered as soon as it is asked. The
  // cast to a reference throws if another dialog comes up.
  dialogs.enqueue([](QDialog& dialog) {
    auto& goTo = dynamic_cast<GoToLineDialog&>(dialog);
    // The blanks around the number are on purpose: they must not stop it from being read as 2.
    goTo.lineEdit()->setText(" 2 ");
    return int(QDialog::Accepted);
  });
  QTest::keyClick(editor, Qt::Key_G, Qt::ControlModifier);
  // The shortcut starts a coroutine, and the cursor moves only after the dialog's answer has come
  // back, so the test waits for the result.
  ASSERT_TRUE(waitUntil([&] { return session.cursorLine() == 2; }));
  EXPECT_EQ(dialogs.askedTitles().back(), "Go to Line");

  // Ctrl+S writes a clean document again.
  ASSERT_FALSE(session.isDirty());
  // There is nothing new to write, but the save still runs in full: log line, callback and status
  // message.
  QTest::keyClick(editor, Qt::Key_S, Qt::ControlModifier);
  const QString path = QString::fromStdString((root() / "keys.txt").string());
  ASSERT_TRUE(waitUntil([&] { return logged("[Editor] Saved " + path); }));
  EXPECT_EQ(saves, 1);
  settle();
  // The status message names the file alone; the log line has its full path.
  EXPECT_EQ(session.statusMessage().value_or(QString()), "Saved keys.txt");
  EXPECT_EQ(part<ElidedLabel>("statusMessage")->text(), "Saved keys.txt");
}

TEST_F(FileEditorViewTest, ShortcutsDoNothingWhereTheyDoNotApply) {
  // What may happen for one kind of session on Ctrl+H, Ctrl+F and Ctrl+G. Nothing is expected to
  // be reported when a shortcut does not apply.
  struct Case {
    const char* what;
    std::string bytes;
    bool readOnly;
    bool findOpens;
    bool replaceOpens;
    bool goToLineAsks;
  };
  // A binary session has no text to search or lines to go to, so all three do nothing. A read-only
  // one can be searched and moved in but not replaced in, so Ctrl+H leaves the panel closed.
  const std::vector<Case> cases = {
      {"binary", std::string("\x00\x01\x02zz", 5), false, false, false, false},
      {"read-only", "a\nb\n", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileEditorSession& session = fromText(c.bytes, "/tmp/a.dat", c.readOnly);
    makeView(session);
    showActive();
    // The keys go to whichever widget has the content: the code editor, or the rows of the hex
    // inspector. The casts give both branches one type.
    QWidget* target = view->codeEditor() != nullptr ? static_cast<QWidget*>(view->codeEditor())
                                                    : static_cast<QWidget*>(view->hexInspector()->rows());
    target->setFocus();
    ASSERT_TRUE(waitUntil([&] { return target->hasFocus(); }));
    // The titles add up over the cases, so the check below compares with the number from before
    // the key.
    const std::size_t asked = dialogs.askedTitles().size();

    // Ctrl+H comes before Ctrl+F, so an open panel at this point can only be its doing.
    QTest::keyClick(target, Qt::Key_H, Qt::ControlModifier);
    settle();
    EXPECT_EQ(c.replaceOpens, view->findController()->isOpen());
    QTest::keyClick(target, Qt::Key_F, Qt::ControlModifier);
    settle();
    EXPECT_EQ(c.findOpens, view->findController()->isOpen());
    EXPECT_FALSE(view->findController()->replaceMode() && !view->findPanel()->replaceRow()->isHidden());
    view->findController()->close();
    target->setFocus();
    QTest::keyClick(target, Qt::Key_G, Qt::ControlModifier);
    if (c.goToLineAsks) {
      // No answer is queued: the dialog is asked, recorded and dismissed, which is enough to see
      // that the shortcut works.
      EXPECT_TRUE(waitUntil([&] { return dialogs.askedTitles().size() == asked + 1; }));
    } else {
      settle();  // a binary file starts nothing to wait for
      EXPECT_EQ(dialogs.askedTitles().size(), asked);
    }
  }
}

TEST_F(FileEditorViewTest, ReloadAnswers) {
  struct Case {
    const char* what;
    std::optional<int> answer;  // none: the dialog is dismissed
    std::string onDisk;
    QString text;
    bool dirty;
    const char* logLine;
  };
  // Saving writes the edits and does not load anything afterwards, so its one log line is "Saved"
  // and not "Reloaded". Cancelling and dismissing are alike: disk and text stay as they are and
  // nothing is logged. Discarding brings back the text on disk.
  const std::vector<Case> cases = {
      {"save", UnsavedChangesDialog::kSave, "edited v1\n", "edited v1\n", false, "[Editor] Saved "},
      {"cancel", int(QDialog::Rejected), "v1\n", "edited v1\n", true, nullptr},
      {"dismissed", std::nullopt, "v1\n", "edited v1\n", true, nullptr},
      {"discard", UnsavedChangesDialog::kDiscard, "v1\n", "v1\n", false, "[Editor] Reloaded "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case has a file of its own, so what one case saved cannot be taken for the result of
    // the next.
    const std::string name = "reload" + std::to_string(n++) + ".txt";
    FileEditorSession& session = writeAndOpen(name, "v1\n");
    makeView(session);
    type(session, 0, "edited ");
    log.clear();
    if (c.answer) {
      const int code = *c.answer;
      // Besides answering, the script looks through the dialog's labels for the explanation. It
      // uses EXPECT because ASSERT returns without a value and does not compile in a function that
      // returns a code.
      dialogs.enqueue([code](QDialog& dialog) {
        bool explained = false;
        for (QLabel* label : dialog.findChildren<QLabel*>()) {
          if (label->text() ==
              "Your changes will be lost if you don't save them before reloading from Local.")
            explained = true;
        }
        EXPECT_TRUE(explained);
        return code;
      });
    }
    // Runs until the reload is over, the question included, so the results can be read right away.
    runCoroutine(ex(), view->handleReload());
    settle();
    EXPECT_EQ(dialogs.askedTitles().back(), "Save changes to " + QString::fromStdString(name) + "?");
    EXPECT_EQ(readViewFile(root() / name), c.onDisk);
    EXPECT_EQ(session.text(), c.text);
    EXPECT_EQ(session.isDirty(), c.dirty);
    if (c.logLine != nullptr) {
      // Compares the entire log, so an additional line fails as well as a missing one.
      EXPECT_EQ(log, std::vector<QString>{QString::fromLatin1(c.logLine) +
                                          QString::fromStdString((root() / name).string())});
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
}

// The file changes on disk between opening and saving. Nothing may be overwritten until the user
// has agreed.
TEST_F(FileEditorViewTest, SaveAsksWhenTheFileChangedOnDisk) {
  struct Case {
    const char* what;
    QString answer;
    std::string onDisk;
    QString text;
    bool dirty;
    bool savedLine;
  };
  // Only "Overwrite" counts as a save. "Reload" takes over the other text and drops the edit,
  // leaving the session clean with no "Saved" line; the remaining two keep both texts apart and
  // the session dirty.
  const std::vector<Case> cases = {
      {"overwrite", "Overwrite", "mine v1\n", "mine v1\n", false, true},
      {"reload", "Reload", "theirs, longer\n", "theirs, longer\n", false, false},
      {"cancel", "Cancel", "theirs, longer\n", "mine v1\n", true, false},
      {"dismissed", "", "theirs, longer\n", "mine v1\n", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "shared" + std::to_string(n++) + ".txt";
    FileEditorSession& session = writeAndOpen(name, "v1\n");
    makeView(session);
    type(session, 0, "mine ");
    // The new text is 15 bytes against 3 before, so the change shows in the size too and not just
    // in a modification time that may be almost the same.
    trel::testing::writeFile(root() / name, "theirs, longer\n");
    log.clear();
    // The counter runs on from case to case unless it is reset.
    saves = 0;
    // An empty answer queues nothing, which makes the dialog count as dismissed.
    if (!c.answer.isEmpty()) dialogs.enqueue(press(c.answer));
    runCoroutine(ex(), view->handleSave());
    settle();
    EXPECT_EQ(dialogs.askedTitles().back(), "File Changed on Disk");
    EXPECT_EQ(readViewFile(root() / name), c.onDisk);
    EXPECT_EQ(session.text(), c.text);
    EXPECT_EQ(session.isDirty(), c.dirty);
    EXPECT_EQ(logged("[Editor] Saved " + QString::fromStdString((root() / name).string())), c.savedLine);
    EXPECT_EQ(saves, c.savedLine ? 1 : 0);
  }
}

TEST_F(FileEditorViewTest, SaveAsksBeforeReplacingInvalidBytes) {
  // A lone byte E9 followed by a line break is not valid UTF-8. The text shown has a replacement
  // character there, so saving it would lose the original byte.
  FileEditorSession& session = writeAndOpen("latin1.txt", "caf\xE9\n");
  makeView(session);
  type(session, 0, "x");
  dialogs.enqueue(press("Cancel"));
  runCoroutine(ex(), view->handleSave());
  EXPECT_EQ(dialogs.askedTitles().back(), "Replace Invalid Bytes?");
  // The bytes on disk are compared, not the text: a cancelled save must leave the E9 as it was.
  EXPECT_EQ(readViewFile(root() / "latin1.txt"), "caf\xE9\n");
  EXPECT_TRUE(session.isDirty());

  // Both questions in a row: the first answer holds for the second save.
  trel::testing::writeFile(root() / "latin1.txt", "caf\xE9 changed\n");
  // The answers are used up in the order they are queued, so they have to match the order of the
  // questions.
  dialogs.enqueue(press("Save Anyway"));
  dialogs.enqueue(press("Overwrite"));
  const std::size_t before = dialogs.askedTitles().size();
  runCoroutine(ex(), view->handleSave());
  // ASSERT, because the two lines after it index into the list.
  ASSERT_EQ(dialogs.askedTitles().size(), before + 2);
  EXPECT_EQ(dialogs.askedTitles()[before], "Replace Invalid Bytes?");
  EXPECT_EQ(dialogs.askedTitles()[before + 1], "File Changed on Disk");
  // EF BF BD is the replacement character U+FFFD in UTF-8, written in place of the single byte E9.
  // The " changed" from disk is gone, since the second answer was to overwrite.
  EXPECT_EQ(readViewFile(root() / "latin1.txt"), "xcaf\xEF\xBF\xBD\n");
  EXPECT_FALSE(session.isDirty());
}

TEST_F(FileEditorViewTest, AFailedSaveIsReportedAndStaysDirty) {
  // Opening works as usual, because this backend fails on writing alone.
  FileEditorSession& session = writeAndOpen("full.txt", "text\n", std::make_shared<FailingWrites>());
  makeView(session);
  view->show();
  type(session, 0, "more ");
  runCoroutine(ex(), view->handleSave());
  settle();
  const QString message = "Failed to save full.txt: No space left on device";
  // The exception's text is put after the file's name, and the log adds its own prefixes to the
  // message that the floating panel shows.
  EXPECT_EQ(log, std::vector<QString>{"[Error] [Editor] " + message});
  EXPECT_EQ(saves, 0);
  EXPECT_TRUE(session.isDirty());
  // The failed save has left the old contents in place, and the session stays dirty, so the edit
  // can be saved again.
  EXPECT_EQ(readViewFile(root() / "full.txt"), "text\n");
  FloatingMessage* floating = FloatingMessage::current(view.get());
  ASSERT_NE(floating, nullptr);
  EXPECT_EQ(floating->text(), message);
  EXPECT_EQ(floating->kind(), FloatingMessage::Kind::kFailure);
  EXPECT_EQ(floating->width(), 440);
  // The button must come back from its "Saving..." state after a failure too, or no second try
  // would be possible.
  EXPECT_EQ(text("editorSaveButton"), "Save");
  EXPECT_TRUE(part("editorSaveButton")->isEnabled());
}

TEST_F(FileEditorViewTest, WhileSavingOrReloading) {
  auto gated = std::make_shared<GatedViewBackend>(ex());
  FileEditorSession& session = writeAndOpen("slow.txt", "a\n", gated);
  makeView(session);
  type(session, 0, "b");
  // Set before the click; the write looks at the flag when it starts.
  gated->holdWrites = true;
  QTest::mouseClick(part("editorSaveButton"), Qt::LeftButton);
  // The click only starts the save. Once `saving()` is true the write is held at the gate, and the
  // view can be looked at for as long as needed.
  ASSERT_TRUE(waitUntil([&] { return session.saving(); }));
  settle();
  EXPECT_EQ(text("editorSaveButton"), "Saving...");
  EXPECT_FALSE(part("editorSaveButton")->isEnabled());
  // A second save while the first runs is not reported as one.
  runCoroutine(ex(), view->handleSave());
  EXPECT_TRUE(log.empty());
  gated->open();
  const QString saved = "[Editor] Saved " + QString::fromStdString((root() / "slow.txt").string());
  ASSERT_TRUE(waitUntil([&] { return logged(saved); }));
  settle();
  // One line for two requests: the second save neither ran later nor was logged.
  EXPECT_EQ(log, std::vector<QString>{saved});
  EXPECT_EQ(readViewFile(root() / "slow.txt"), "ba\n");
  EXPECT_EQ(text("editorSaveButton"), "Save");
  // Disabled again, now because the document is clean and no longer because of the running save.
  EXPECT_FALSE(part("editorSaveButton")->isEnabled());

  // `open()` had cleared both flags, so the hold is set anew. The session is clean after the save,
  // so the reload asks nothing and goes straight to the held stat.
  gated->holdStats = true;
  QTest::mouseClick(part("editorReloadButton"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return session.reloading(); }));
  settle();
  EXPECT_FALSE(part("editorReloadButton")->isEnabled());
  gated->open();
  const QString reloaded = "[Editor] Reloaded " + QString::fromStdString((root() / "slow.txt").string());
  ASSERT_TRUE(waitUntil([&] { return logged(reloaded); }));
  settle();
  EXPECT_TRUE(part("editorReloadButton")->isEnabled());
}

TEST_F(FileEditorViewTest, AnotherSessionTakesOverTheView) {
  // Both sessions stay alive throughout; the view takes turns at showing them but does not own
  // them.
  FileEditorSession& first = fromText("first\n", "/tmp/first.txt");
  FileEditorSession& second = fromText("second\nfile\n", "/tmp/second.txt");
  makeView(first);
  view->setSession(second);
  settle();
  EXPECT_EQ(&view->session(), &second);
  EXPECT_NE(view->findController(), nullptr);
  EXPECT_EQ(&view->codeEditor()->session(), &second);
  EXPECT_EQ(part<ElidedLabel>("editorPathLabel")->text(), "/tmp/second.txt");
  // Only the session shown is followed.
  first.zoomIn();
  first.setTheme("vs-light");
  settle();
  EXPECT_EQ(text("statusZoom"), "13.5px");
  EXPECT_EQ(text("statusTheme"), "Ternova Dark+");
  second.zoomIn();
  settle();
  EXPECT_EQ(text("statusZoom"), "14.5px");
  // The find controller works on the new document.
  view->findController()->openFind();
  view->findController()->setPattern("file");
  ASSERT_TRUE(waitUntil([&] { return !view->findController()->counting(); }));
  // "file" occurs once in the second text and not at all in the first, so the count tells which
  // document was searched.
  EXPECT_EQ(view->findController()->matchCount(), 1);
}

TEST_F(FileEditorViewTest, SavingOnlyWhatMayBeSaved) {
  // A document edited and then switched to View mode is not dropped by the
  // page's save: it says why instead of claiming a write.
  FileEditorSession& session = writeAndOpen("viewed.txt", "a\n");
  makeView(session);
  type(session, 0, "b");
  // The edit comes first: the session is dirty and read-only at once, the state in which a save
  // must neither write nor pretend to.
  session.setReadOnly(true);
  settle();
  runCoroutine(ex(), view->handleSave());
  EXPECT_TRUE(log.empty());
  // The same save called on the session throws, so a caller that is about to close it cannot take
  // the edit for saved.
  EXPECT_THROW(runCoroutine(ex(), session.saveAskingFirst(dialogs, view.get())), std::runtime_error);
  EXPECT_EQ(readViewFile(root() / "viewed.txt"), "a\n");
  // A clean one has nothing to write.
  FileEditorSession& clean = writeAndOpen("clean.txt", "a\n");
  clean.setReadOnly(true);
  // Read-only alone is no obstacle: with nothing to write, the call reports success.
  EXPECT_TRUE(runCoroutine(ex(), clean.saveAskingFirst(dialogs, view.get())));
}

TEST_F(FileEditorViewTest, JsonAndCopyAll) {
  FileEditorSession& session = fromText("{\"a\":[1,2]}", "/tmp/a.json");
  makeView(session);
  QTest::mouseClick(part("editorFormatButton"), Qt::LeftButton);
  settle();
  // Compares just the beginning, enough to see the indent of two and the array broken over lines.
  EXPECT_TRUE(session.text().startsWith("{\n  \"a\": [\n    1,")) << session.text().toStdString();
  QTest::mouseClick(part("editorMinifyButton"), Qt::LeftButton);
  settle();
  // Minifying brings back the exact text from before the formatting, as that had no blanks in it.
  EXPECT_EQ(session.text(), "{\"a\":[1,2]}");

  session.setReadOnly(true);
  settle();
  EXPECT_FALSE(shown("editorFormatButton"));
  // Called directly because the button is hidden by now. The method checks for itself and logs the
  // refusal, and the text stays as it was, as the copy below shows.
  view->handleFormatJson(false);
  EXPECT_EQ(log, std::vector<QString>{"[Error] [Editor] Editor is read-only."});

  QTest::mouseClick(part("editorCopyAllButton"), Qt::LeftButton);
  settle();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "{\"a\":[1,2]}");
  EXPECT_EQ(part<ElidedLabel>("statusMessage")->text(), "Copied a.json to clipboard");

  // The NUL at the start is why the length is given: 2 control bytes and 5 letters.
  const std::string bytes("\x00\x01hello", 7);
  FileEditorSession& binary = fromText(bytes, "/tmp/b.bin");
  view->setSession(binary);
  settle();
  QTest::mouseClick(part("editorCopyAllButton"), Qt::LeftButton);
  // For a binary session Copy All puts the hex dump on the clipboard and not the raw bytes.
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
            FileEditorSession::formatHexDump(trel::toBytes(bytes)));
}

TEST_F(FileEditorViewTest, DialogResults) {
  // Nine numbered lines and the empty one after the last break make 10, the upper end of the range
  // in the dialog's label.
  FileEditorSession& session = fromText("1\n2\n3\n4\n5\n6\n7\n8\n9\n", "/tmp/a.txt");
  makeView(session);

  // Go to line: pre-filled, labelled with the range; a non-number is ignored.
  dialogs.enqueue([](QDialog& dialog) {
    auto& goTo = dynamic_cast<GoToLineDialog&>(dialog);
    EXPECT_EQ(goTo.field()->label(), "Line number (1 \u2013 10)");
    EXPECT_EQ(goTo.lineEdit()->text(), "1");
    EXPECT_EQ(goTo.field()->width(), 320);
    goTo.lineEdit()->setText("7");
    QTest::keyClick(goTo.lineEdit(), Qt::Key_Return);  // Enter acts as Go
    // The script returns the result the dialog has set itself, so this fails if Enter did not
    // accept it; a fixed Accepted would hide that.
    return goTo.result();
  });
  runCoroutine(ex(), view->showGoToLineDialog());
  EXPECT_EQ(session.cursorLine(), 7);
  dialogs.enqueue([](QDialog& dialog) {
    dynamic_cast<GoToLineDialog&>(dialog).lineEdit()->setText("seven");
    return int(QDialog::Accepted);
  });
  runCoroutine(ex(), view->showGoToLineDialog());
  EXPECT_EQ(session.cursorLine(), 7);

  // Language: Enter takes the first match of the filter.
  dialogs.enqueue([](QDialog& dialog) {
    auto& picker = dynamic_cast<LanguagePickerDialog&>(dialog);
    EXPECT_EQ(picker.size(), QSize(380, 420));
    // The number comes from the registry, so adding a language does not break the test.
    EXPECT_EQ(picker.filterEdit()->placeholderText(),
              QStringLiteral("Filter %1 languages (e.g. python, rust, yaml)...")
                  .arg(CodeLanguageRegistry::allLanguages().size()));
    EXPECT_TRUE(picker.rowFor("plaintext")->isCurrent());
    // Blanks and capitals are there to be ignored; "rust" must still be the first row, since that
    // is the one Enter picks.
    QTest::keyClicks(picker.filterEdit(), "  RUST ");
    const std::vector<std::string> listed = picker.listedIds();
    EXPECT_FALSE(listed.empty());
    // The check in front keeps `front()` from being called on an empty list, as EXPECT does not
    // stop the script.
    if (!listed.empty()) {
      EXPECT_EQ(listed.front(), "rust");
    }
    QTest::keyClick(picker.filterEdit(), Qt::Key_Return);
    return picker.result();
  });
  runCoroutine(ex(), view->showLanguagePickerDialog());
  settle();
  EXPECT_EQ(session.languageId(), "rust");
  EXPECT_EQ(text("statusLanguage"), "Rust");
  EXPECT_EQ(session.statusMessage().value_or(QString()), "Language: Rust");
  // A click on a row picks it; Cancel picks nothing.
  dialogs.enqueue([](QDialog& dialog) {
    auto& picker = dynamic_cast<LanguagePickerDialog&>(dialog);
    // A click both picks the row and closes the dialog; the result is again read from the dialog.
    picker.rowFor("yaml")->click();
    return picker.result();
  });
  runCoroutine(ex(), view->showLanguagePickerDialog());
  EXPECT_EQ(session.languageId(), "yaml");
  runCoroutine(ex(), view->showLanguagePickerDialog());  // no answer: dismissed
  EXPECT_EQ(session.languageId(), "yaml");

  // Indent size.
  dialogs.enqueue([](QDialog& dialog) {
    auto& sizes = dynamic_cast<TabSizeDialog&>(dialog);
    // The size marked as current is the session's default of 2, before anything was picked.
    EXPECT_TRUE(sizes.rowFor(2)->isCurrent());
    EXPECT_EQ(sizes.rowFor(8)->title(), "8 Spaces");
    sizes.rowFor(4)->click();
    return sizes.result();
  });
  runCoroutine(ex(), view->showTabSizeMenu());
  settle();
  EXPECT_EQ(session.tabSize(), 4);
  EXPECT_EQ(text("statusIndent"), "Spaces: 4");

  // Theme: one row per preset, in order, with its swatch.
  dialogs.enqueue([](QDialog& dialog) {
    auto& themes = dynamic_cast<ThemePickerDialog&>(dialog);
    EXPECT_EQ(themes.width(), 340);
    // Goes by the registry's list, so each preset needs a row with its name and swatch, and the
    // default theme alone is marked as current.
    for (const CodeEditorThemePreset& preset : CodeLanguageRegistry::themes()) {
      PickerRow* row = themes.rowFor(preset.id);
      EXPECT_NE(row, nullptr) << preset.id;
      // A missing row has been reported already; going on to the next keeps the script from using
      // null.
      if (row == nullptr) continue;
      EXPECT_EQ(row->title().toStdString(), preset.name);
      EXPECT_TRUE(row->hasSwatch());
      EXPECT_EQ(row->isCurrent(), preset.id == "ternova-dark");
    }
    themes.rowFor("vs-light")->click();
    return themes.result();
  });
  runCoroutine(ex(), view->showThemePickerDialog());
  settle();
  EXPECT_EQ(session.themeId(), "vs-light");
  EXPECT_EQ(text("statusTheme"), "VS Light+");
  // Every dialog leaves its title, the dismissed language picker included, which is why that title
  // appears three times.
  EXPECT_EQ(dialogs.askedTitles(),
            (std::vector<QString>{"Go to Line", "Go to Line", "Select Language Mode", "Select Language Mode",
                                  "Select Language Mode", "Indent Size (Spaces)", "Color Theme"}));
}

TEST_F(FileEditorViewTest, LanguageFilter) {
  // A short list of its own makes the expected ids independent of the registry's contents.
  std::vector<CodeLanguageInfo> languages;
  languages.push_back({"cpp", "C++", {}, {}, {}});
  languages.push_back({"javascript", "JavaScript", {}, {}, {}});
  languages.push_back({"python", "Python", {}, {}, {}});
  struct Case {
    QString filter;
    std::vector<std::string> ids;
  };
  // A filter of blanks counts as empty and lets all through. Otherwise it may match anywhere in
  // the id or the name, without regard to case: "cpp" hits the id, "c++" the name, "script" the
  // end of "javascript". The order of the list is kept.
  const std::vector<Case> cases = {
      {"", {"cpp", "javascript", "python"}},
      {"  ", {"cpp", "javascript", "python"}},
      {"PY", {"python"}},
      {"c++", {"cpp"}},
      {"cpp", {"cpp"}},
      {"script", {"javascript"}},
      {"zzz", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const CodeLanguageInfo& info : LanguagePickerDialog::matching(languages, c.filter))
      ids.push_back(info.id);
    EXPECT_EQ(ids, c.ids) << c.filter.toStdString();
  }
}

TEST_F(FileEditorViewTest, ADialogAnsweredAfterTheViewIsGoneChangesNothing) {
  FileEditorSession& session = fromText("a\nb\nc\n", "/tmp/a.txt");
  makeView(session);
  // The script destroys the view while its dialog is being answered, as when a tab closes under an
  // open question. The dialog is used before the reset and not after it, since it may go with the
  // view.
  dialogs.enqueue([this](QDialog& dialog) {
    dynamic_cast<GoToLineDialog&>(dialog).lineEdit()->setText("3");
    view.reset();
    return int(QDialog::Accepted);
  });
  // The view comes in as a parameter, which is copied into the coroutine's frame. A capture would
  // live in the temporary lambda instead, which the coroutine can outlast. The pointer is not used
  // again after the await.
  runCoroutine(ex(), [](FileEditorView* v) -> asio::awaitable<void> {
    auto showing = v->showGoToLineDialog();
    co_await std::move(showing);
  }(view.get()));
  EXPECT_EQ(session.cursorLine(), 1);
}

TEST_F(FileEditorViewTest, MarkdownPreviewFollowsTheText) {
  FileEditorSession& session = fromText("# Title\n\nbody\n", "/tmp/notes.md");
  makeView(session);
  // The pane is made when the preview is switched on and is gone again once it is switched off, so
  // null stands for "no preview".
  EXPECT_EQ(view->markdownPreview(), nullptr);
  QTest::mouseClick(part("editorPreviewButton"), Qt::LeftButton);
  settle();
  MarkdownPreviewPane* preview = view->markdownPreview();
  ASSERT_NE(preview, nullptr);
  EXPECT_TRUE(part("editorPreviewButton")->property("active").toBool());
  EXPECT_EQ(preview->text(), "# Title\n\nbody\n");
  // `characterCount()` includes the final paragraph end, so one less is the last position where
  // text can go: 14 in this text of 14 characters.
  type(session, session.document()->characterCount() - 1, "more");
  EXPECT_EQ(preview->text(), "# Title\n\nbody\nmore");
  // Two equal halves.
  view->show();
  settle();
  // Real widths need a shown and laid-out window. The divider takes one pixel of 1000, so the
  // halves cannot be exactly equal, and a difference of up to 2 is allowed.
  EXPECT_LE(std::abs(view->codeEditor()->parentWidget()->width() - preview->width()), 2);
  EXPECT_EQ(part<QWidget>("editorPreviewDivider")->width(), 1);
  // The code editor stays the same widget throughout.
  CodeEditor* editor = view->codeEditor();
  session.setTheme("vs-light");
  session.zoomIn();
  settle();
  // Compared by pointer: theme and zoom are applied to the existing editor. A rebuilt one would
  // lose its cursor, scroll position and focus.
  EXPECT_EQ(view->codeEditor(), editor);
  EXPECT_EQ(preview->preset().id, "vs-light");
  EXPECT_EQ(preview->fontSize(), 14.5);
  QTest::mouseClick(part("editorPreviewButton"), Qt::LeftButton);
  settle();
  EXPECT_EQ(view->markdownPreview(), nullptr);
}

TEST_F(FileEditorViewTest, BinaryOpensAsTextInPlace) {
  // The length of 8 counts the NUL between "ab" and "cd"; that byte is what makes the session
  // binary.
  FileEditorSession& session = fromText(std::string("ab\0cd\nef", 8), "/tmp/b.bin");
  makeView(session);
  ASSERT_NE(view->hexInspector(), nullptr);
  EXPECT_EQ(view->codeEditor(), nullptr);
  view->hexInspector()->openAsTextButton()->click();
  settle();
  EXPECT_EQ(view->hexInspector(), nullptr);
  ASSERT_NE(view->codeEditor(), nullptr);
  // Opened as text, the session shows the VIEW badge and not EDIT, so the bytes cannot be changed
  // by accident.
  EXPECT_EQ(part<Badge>("editorModeBadge")->text(), "VIEW");
  EXPECT_EQ(text("statusCursor"), "Ln 1, Col 1");

  // A text file that turns binary on disk shows as hex after a reload.
  FileEditorSession& text = writeAndOpen("turns.bin", "plain\n");
  view->setSession(text);
  settle();
  ASSERT_NE(view->codeEditor(), nullptr);
  trel::testing::writeFile(root() / "turns.bin", std::string("\x00\x01\x02\x03", 4));
  // The session is clean, so the reload asks nothing. The kind of file is judged again from the
  // new bytes, and the view swaps its content widget to match.
  runCoroutine(ex(), view->handleReload());
  settle();
  EXPECT_TRUE(text.isBinary());
  EXPECT_EQ(view->codeEditor(), nullptr);
  ASSERT_NE(view->hexInspector(), nullptr);
  EXPECT_EQ(view->hexInspector()->headerText(), "Binary file (4 B)");
  EXPECT_EQ(part<Badge>("editorModeBadge")->text(), "HEX");
}

TEST_F(FileEditorViewTest, NamesThatLookLikeHtmlStayLiteral) {
  // The name is legal on disk and looks like markup. Qt guesses the format of a label's or tool
  // tip's text by default, and would show it in bold with the tags gone.
  FileEditorSession& session = writeAndOpen("<b>x<b>.txt", "v1\n");
  makeView(session);
  const QString path = QString::fromStdString((root() / "<b>x<b>.txt").string());
  auto* label = part<ElidedLabel>("editorPathLabel");
  EXPECT_EQ(label->text(), path);
  const QString tip = label->toolTip();
  EXPECT_EQ(tip, plainToolTip("Local \u2022 " + path));
  // What the tool tip shows.
  QTextDocument shownTip;
  // Puts the tip through Qt's own HTML reader: what comes out as plain text is what the user sees,
  // and it has to be the literal path.
  shownTip.setHtml(tip);
  EXPECT_EQ(shownTip.toPlainText(), "Local \u2022 " + path);

  type(session, 0, "mine ");
  trel::testing::writeFile(root() / "<b>x<b>.txt", "theirs, longer\n");
  dialogs.enqueue([](QDialog& dialog) {
    auto* text = dialog.findChild<QLabel*>("questionText");
    EXPECT_NE(text, nullptr);
    // The check keeps a missing label from becoming a crash, since the EXPECT above does not leave
    // the script.
    if (text != nullptr) {
      EXPECT_EQ(text->textFormat(), Qt::PlainText);
      EXPECT_TRUE(text->text().startsWith("<b>x<b>.txt has changed on disk since it was opened."));
    }
    return int(QDialog::Rejected);
  });
  runCoroutine(ex(), view->handleSave());
  // The rejected save left the session dirty, so the reload asks as well, and its title must carry
  // the name unchanged.
  dialogs.enqueue([](QDialog&) { return int(QDialog::Rejected); });
  runCoroutine(ex(), view->handleReload());
  EXPECT_EQ(dialogs.askedTitles().back(), "Save changes to <b>x<b>.txt?");
}

}  // namespace
}  // namespace ternova
