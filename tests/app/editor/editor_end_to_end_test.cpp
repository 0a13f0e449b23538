// The editor against a real sshd on a real X server: keystrokes typed into a
// text editor on a session's document end up, after a save, in the file on the
// host; a binary file shown as hex opens as text by its button. Run by
// app.editor_under_xvfb; skipped on the offscreen platform.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <QImage>
#include <QObject>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/qt_test_util.h"
#include "app/ssh_folder_fixture.h"
#include "app/ssh_login.h"
#include "bridge/network_thread.h"
#include "bridge/qt_executor.h"
#include "client/ssh_client.h"
#include "editor/code_highlighter.h"
#include "editor/code_language_registry.h"
#include "editor/file_editor_session.h"
#include "editor/hex_inspector_view.h"
#include "fs/ssh_file_system_backend.h"
#include "support/accept_any_host_key.h"
#include "support/sshd_fixture.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::runCoroutine;
using testing_util::waitUntil;
using testing_util::writeAccountFile;

// Fixture for the tests that put a widget on a session's document. It works with the dir, ui,
// backend and server members inherited from SshFolderTest; open builds a session through the
// backend, and the tests read results back with catOverSsh.
class EditorEndToEnd : public testing_util::SshFolderTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running. Both checks come before
    // openFolder, so a skipped test never asks for the folder.
    if (auto reason = testing_util::xServerMissing("app.editor_under_xvfb")) GTEST_SKIP() << *reason;
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
    openFolder("editor-e2e");
  }

  /// A session as the file manager opens one: stat, read, then fromBytes.
  std::unique_ptr<FileEditorSession> open(const std::string& path) {
    // The coroutines capture copies of the backend pointer and the path. The captures live in the
    // temporary lambda, which lasts until the end of the full expression; that is long enough
    // because runCoroutine returns only with the result.
    auto remote = backend;
    auto entry = runCoroutine(ui, [remote, path]() -> asio::awaitable<std::optional<trel::FsEntry>> {
      co_return co_await remote->stat(path);
    }());
    // The function returns a value, so ASSERT cannot be used here. The exception ends the test as
    // a failure.
    if (!entry) throw std::runtime_error("no such file: " + path);
    auto bytes = runCoroutine(ui, [remote, path]() -> asio::awaitable<trel::Bytes> {
      co_return co_await remote->readFile(path);
    }());
    // The first false leaves the file editable; the last one says that the bytes are the whole
    // file, as readFile gives it.
    return FileEditorSession::fromBytes(backend, std::move(bytes), *entry, false, std::string("test-host"),
                                        false);
  }
};

TEST_F(EditorEndToEnd, KeystrokesAreSavedToTheHost) {
  const fs::path file = dir / "notes.txt";
  // With CRLF on disk, the single Return typed below shows whether new lines are written with the
  // file's own break.
  writeAccountFile(server->account(), file, "alpha\r\nbeta\r\n");
  auto session = open(file.string());
  ASSERT_FALSE(session->isBinary());
  EXPECT_EQ(session->lineBreak(), LineBreakKind::crlf);
  EXPECT_FALSE(session->isDirty());

  QPlainTextEdit editor;
  // The editor works on the session's document and does not own it. It is declared after the
  // session, so it is destroyed first.
  editor.setDocument(session->document());
  editor.resize(700, 400);
  editor.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
  editor.setFocus();
  // Ctrl+Home and End put the caret behind "alpha". The later Ctrl+End goes to the empty last line
  // that follows the final break of "beta".
  QTest::keyClick(&editor, Qt::Key_Home, Qt::ControlModifier);
  QTest::keyClick(&editor, Qt::Key_End);
  QTest::keyClicks(&editor, " gamma");
  QTest::keyClick(&editor, Qt::Key_End, Qt::ControlModifier);
  QTest::keyClicks(&editor, "delta");
  QTest::keyClick(&editor, Qt::Key_Return);
  // Non-ASCII through the keyboard path, as a keyboard layout delivers it.
  const QString eAcute = QString::fromUtf8("\xC3\xA9");
  QTest::sendKeyEvent(QTest::Click, &editor, Qt::Key_Eacute, eAcute, Qt::NoModifier);
  QTest::keyClick(&editor, Qt::Key_T);
  QTest::sendKeyEvent(QTest::Click, &editor, Qt::Key_Eacute, eAcute, Qt::NoModifier);
  EXPECT_TRUE(session->isDirty());
  // A block's text has no line break, so no "\r" is expected here.
  EXPECT_EQ(editor.document()->firstBlock().text().toStdString(), "alpha gamma");

  runCoroutine(ui, session->save());
  EXPECT_FALSE(session->isDirty());
  EXPECT_EQ(catOverSsh(file.string()), "alpha gamma\r\nbeta\r\ndelta\r\n\xC3\xA9t\xC3\xA9");

  // One more keystroke and a second save: the new baseline is what was written.
  QTest::keyClick(&editor, Qt::Key_Backspace);
  // Backspace removes the last é, which is one character in the document and two bytes in the
  // file.
  EXPECT_TRUE(session->isDirty());
  runCoroutine(ui, session->save());
  EXPECT_EQ(catOverSsh(file.string()), "alpha gamma\r\nbeta\r\ndelta\r\n\xC3\xA9t");
  session->dispose();
}

TEST_F(EditorEndToEnd, BinaryFileOpensAsTextFromTheHexView) {
  const fs::path file = dir / "blob.bin";
  const char content[] = "head\0\x01\x02\x03 tail\nsecond line\n";
  // The explicit length keeps the zero byte; built from the pointer alone, the string would end
  // after "head". sizeof counts the terminator, hence minus one, which leaves 26 bytes.
  const std::string bytes(content, sizeof content - 1);
  writeAccountFile(server->account(), file, bytes);
  auto session = open(file.string());
  ASSERT_TRUE(session->isBinary());
  EXPECT_TRUE(session->readOnly());

  // The view's callback keeps a plain pointer. The session is declared before the view and
  // outlives it.
  FileEditorSession* raw = session.get();
  HexInspectorView view(session->bytes(), session->fontSize(), session->theme(),
                        [raw] { raw->forceViewAsText(); });
  view.resize(900, 300);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  EXPECT_EQ(view.headerText(), QStringLiteral("Binary file (26 B)"));
  EXPECT_EQ(view.rows()->document()->blockCount(), 2);

  QToolButton* button = view.openAsTextButton();
  // A real click on the button also tests that it is connected to the callback.
  QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
  EXPECT_FALSE(session->isBinary());
  // Opening as text changes what is shown and does not unlock the file for editing.
  EXPECT_TRUE(session->readOnly());
  EXPECT_FALSE(session->isDirty());
  // The content ends in a line break, so the last block is empty and "second line" is the one
  // before it.
  EXPECT_EQ(session->document()->lastBlock().previous().text().toStdString(), "second line");
  EXPECT_TRUE(session->document()->firstBlock().text().startsWith(QStringLiteral("head")));
  session->dispose();
}

}  // namespace
}  // namespace ternova
