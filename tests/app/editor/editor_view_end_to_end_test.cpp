// The editor view as a new user meets it, on a real X server against a real
// sshd: typing, find and replace from the keyboard, saving, another writer's
// change caught by the real dialog, the markdown preview following the text,
// the theme picker; and pictures of the view. Run by app.editor_under_xvfb;
// skipped on the offscreen platform.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QToolButton>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/qt_test_util.h"
#include "app/ssh_folder_fixture.h"
#include "app/ssh_login.h"
#include "bridge/dialog_service.h"
#include "bridge/network_thread.h"
#include "bridge/qt_executor.h"
#include "client/ssh_client.h"
#include "editor/code_editor.h"
#include "editor/editor_dialogs.h"
#include "editor/file_editor_session.h"
#include "editor/file_editor_view.h"
#include "editor/find_controller.h"
#include "editor/find_panel.h"
#include "editor/hex_inspector_view.h"
#include "editor/markdown_preview_pane.h"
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

/// The visible dialog titled `title`, if one is open.
QDialog* openDialog(const QString& title) {
  // topLevelWidgets also lists hidden windows, so visibility is checked: a closed dialog that
  // still exists must not count as open.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(widget);
    if (dialog != nullptr && dialog->isVisible() && dialog->windowTitle() == title) return dialog;
  }
  return nullptr;
}

// Searches all descendants of the parent and returns null when none matches. The text is compared
// exactly, so an ampersand marking a shortcut would have to be part of the label.
QPushButton* buttonLabelled(QWidget* parent, const QString& label) {
  for (QPushButton* button : parent->findChildren<QPushButton*>()) {
    if (button->text() == label) return button;
  }
  return nullptr;
}

// Presses the middle of the widget. A null widget is a test failure here, so callers can pass the
// result of a lookup without checking it.
void click(QWidget* widget) {
  // ASSERT leaves only this helper; the calling test goes on and usually fails at its next wait.
  ASSERT_NE(widget, nullptr);
  QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
}

/// Where the keyboard focus is, for failure messages.
std::string focusReport() {
  QWidget* active = QApplication::activeWindow();
  QWidget* focus = QApplication::focusWidget();
  return "active window: " + (active != nullptr ? active->objectName().toStdString() : std::string("none")) +
         ", focus: " + (focus != nullptr ? focus->objectName().toStdString() : std::string("none"));
}

// Sends the key to whatever widget has the focus, as a real keyboard would, so a focus that went
// astray shows up as a wrong result.
void keyToFocus(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  QTest::keyClick(focus, key, modifiers);
}

void saveScreenshot(QWidget& widget, const char* name) {
  // mkpath also succeeds when the directory already exists, so the pictures can be written in any
  // order.
  QDir().mkpath(QStringLiteral(TERNOVA_SCREENSHOT_DIR));
  const QString path = QStringLiteral(TERNOVA_SCREENSHOT_DIR) + QLatin1Char('/') + QLatin1String(name);
  // grab paints the widget into a pixmap, so windows lying over it do not appear. A picture that
  // cannot be saved is a failure but does not stop the test.
  EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
}

// Fixture for tests of the whole view. open keeps its sessions in a list, show puts one of them
// into the single current view, and answer deals with the dialogs that the view raises. The view
// reports through a callback into log, which logged searches.
class EditorEndToEndView : public testing_util::SshFolderTest {
 protected:
  void SetUp() override {
    if (auto reason = testing_util::xServerMissing("app.editor_under_xvfb")) GTEST_SKIP() << *reason;
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
    openFolder("editor-view-e2e");
  }

  // The view refers to a session, so it goes first; the sessions are disposed next, and the base
  // class cleans up last. This also runs after a skipped SetUp, when there is no view and no
  // session.
  void TearDown() override {
    view.reset();
    for (auto& session : sessions) session->dispose();
    SshFolderTest::TearDown();
  }

  /// Opens a file as the file manager does: stat, read at most `limit`, fromBytes.
  FileEditorSession& open(const fs::path& file, std::size_t limit = FileEditorSession::kFullReadLimit) {
    // As the coroutines read their captures from a temporary lambda, each must finish within its
    // own statement, which runCoroutine sees to.
    auto remote = backend;
    const std::string path = file.string();
    auto entry = runCoroutine(ui, [remote, path]() -> asio::awaitable<std::optional<trel::FsEntry>> {
      co_return co_await remote->stat(path);
    }());
    if (!entry) throw std::runtime_error("no such file: " + path);
    // readFileHead returns the bytes together with a flag telling whether the file went on beyond
    // the limit. The flag is passed to the session below.
    auto head = runCoroutine(ui, [remote, path, limit]() -> asio::awaitable<trel::FsFileHead> {
      co_return co_await remote->readFileHead(path, limit);
    }());
    sessions.push_back(FileEditorSession::fromBytes(backend, std::move(head.bytes), *entry, false,
                                                    std::string("test-host"), head.truncated));
    // The list holds pointers, so this reference stays valid when later calls make the list grow.
    return *sessions.back();
  }

  /// The view of `session` in a window of its own, active.
  FileEditorView& show(FileEditorSession& session, QSize size = QSize(1100, 640)) {
    // Without this reset the new view would be built while the old one still existed, since
    // assignment destroys the old object last.
    view.reset();
    // The session must outlive the view, which the sessions list ensures. The log callback
    // captures the fixture.
    view = std::make_unique<FileEditorView>(
        session, ui, dialogs, [] {}, [this](const QString& line) { log.push_back(line); });
    view->resize(size);
    view->show();
    // The function returns a reference, so EXPECT is used where a void function could ASSERT.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // A widget gets the keyboard focus only in the active window, and the tests wait for hasFocus
    // right after this.
    view->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
    return *view;
  }

  // Matches a whole line anywhere in the log, which is never cleared. A second save of the same
  // file would match the first one's line, so later saves are awaited through isDirty.
  bool logged(const QString& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

  /// Waits for the dialog titled `title` and presses its button `label`.
  void answer(const QString& title, const QString& label) {
    QDialog* dialog = nullptr;
    // The condition also stores the dialog it found, for the click below.
    ASSERT_TRUE(waitUntil([&] { return (dialog = openDialog(title)) != nullptr; })) << title.toStdString();
    click(buttonLabelled(dialog, label));
    // The dialog is looked up again by title, because the pointer may be dangling once the dialog
    // has closed.
    ASSERT_TRUE(waitUntil([&] { return openDialog(title) == nullptr; }));
    // Without a window manager nobody gives the window its focus back.
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  }

  QtDialogService dialogs;
  // Sessions stay here until the fixture is destroyed, so a test can open several and keep
  // references to all of them.
  std::vector<std::unique_ptr<FileEditorSession>> sessions;
  // Reset in TearDown, while the log that its callback writes to still exists; plain member
  // destruction would remove the log first.
  std::unique_ptr<FileEditorView> view;
  std::vector<QString> log;
};

// One continuous run on one file. Each step starts from the text, the focus and the saved state
// left by the step before, so the order matters.
TEST_F(EditorEndToEndView, TypeFindReplaceAndSaveThroughTheKeyboard) {
  const fs::path file = dir / "pets.txt";
  writeAccountFile(server->account(), file, "pets:\n");
  FileEditorSession& session = open(file);
  show(session);
  CodeEditor* editor = view->codeEditor();
  ASSERT_NE(editor, nullptr);
  editor->setFocus();
  ASSERT_TRUE(waitUntil([&] { return editor->hasFocus(); }));

  QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
  QTest::keyClicks(editor, "one cat, two cat, three cat");
  QTest::keyClick(editor, Qt::Key_Home, Qt::ControlModifier);
  // Waits until both the typing and the move to the top have reached the session, before the
  // search begins.
  ASSERT_TRUE(waitUntil([&] { return session.isDirty() && session.cursorLine() == 1; }));

  // Find: the word is there three times; Enter moves to the second.
  QTest::keyClick(editor, Qt::Key_F, Qt::ControlModifier);
  FindPanel* panel = view->findPanel();
  ASSERT_TRUE(waitUntil([&] { return panel->isVisible() && panel->findField()->hasFocus(); }));
  QTest::keyClicks(QApplication::focusWidget(), "cat");
  ASSERT_TRUE(waitUntil([&] { return panel->counter()->text() == "1 of 3"; }))
      << panel->counter()->text().toStdString();
  keyToFocus(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return panel->counter()->text() == "2 of 3"; }))
      << panel->counter()->text().toStdString();
  saveScreenshot(*view, "editor_find_panel.png");

  // Replace all of them.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_H, Qt::ControlModifier);
  ASSERT_TRUE(waitUntil([&] { return panel->replaceField()->isVisible(); }));
  // The click moves the focus from the find field to the replace field.
  click(panel->replaceField());
  QTest::keyClicks(panel->replaceField(), "dog");
  click(panel->replaceAllButton());
  ASSERT_TRUE(waitUntil([&] { return session.text() == "pets:\none dog, two dog, three dog"; }))
      << session.text().toStdString();

  // Save from the keyboard, and read the file back over SSH.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::ControlModifier);
  // The save runs asynchronously, so the file is read only after the log line has announced the
  // end of it.
  ASSERT_TRUE(waitUntil([&] { return logged("[Editor] Saved " + QString::fromStdString(file.string())); }));
  EXPECT_EQ(catOverSsh(file), "pets:\none dog, two dog, three dog");
  EXPECT_FALSE(session.isDirty());

  // Another writer changes the file; the next save asks, and Cancel keeps theirs.
  writeAccountFile(server->account(), file, "changed by someone else\n");
  // Closing the panel has to hand the focus back to the editor; the keys below rely on it.
  click(panel->closeButton());
  ASSERT_TRUE(waitUntil([&] { return editor->hasFocus(); })) << focusReport();
  // The "!" goes to the very end. The other writer's file has 24 bytes and the one last saved had
  // 33, so the two differ in size even if both were written within one tick of the file clock.
  QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
  QTest::keyClicks(editor, "!");
  QTest::keyClick(editor, Qt::Key_S, Qt::ControlModifier);
  answer("File Changed on Disk", "Cancel");
  EXPECT_EQ(catOverSsh(file), "changed by someone else\n");
  // Cancel leaves the edit unsaved and in place, so the same save can be tried again below.
  EXPECT_TRUE(session.isDirty());

  // Asked again, Overwrite writes ours.
  editor->setFocus();
  ASSERT_TRUE(waitUntil([&] { return editor->hasFocus(); }));
  QTest::keyClick(editor, Qt::Key_S, Qt::ControlModifier);
  answer("File Changed on Disk", "Overwrite");
  // The log already holds this file's line from the first save, so the dirty flag tells when this
  // save is done.
  ASSERT_TRUE(waitUntil([&] { return !session.isDirty(); }));
  EXPECT_EQ(catOverSsh(file), "pets:\none dog, two dog, three dog!");

  // The theme picker from the status bar.
  auto* themeItem = view->findChild<QToolButton*>("statusTheme");
  ASSERT_NE(themeItem, nullptr);
  EXPECT_EQ(themeItem->text(), "Ternova Dark+");
  click(themeItem);
  QDialog* picker = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (picker = openDialog("Color Theme")) != nullptr; }));
  // The row's object name ends in the theme's id, the same one that themeId reports.
  click(picker->findChild<PickerRow*>("themeRow_vs-light"));
  ASSERT_TRUE(waitUntil([&] { return session.themeId() == "vs-light" && themeItem->text() == "VS Light+"; }));
  // The same editor object is still there, so the theme is applied to it in place.
  EXPECT_EQ(view->codeEditor(), editor);
}

// Opens the preview, lets it settle, types a heading and checks both the preview's source text and
// what its browser shows.
TEST_F(EditorEndToEndView, MarkdownPreviewFollowsTyping) {
  const fs::path file = dir / "README.md";
  writeAccountFile(server->account(), file,
                   "# Ternova notes\n\nA **short** page with `code` and a list.\n\n"
                   "## Tasks\n\n- [x] connect\n- [ ] edit files\n- plain item\n\n"
                   "| Host | Port |\n|------|-----:|\n| alpha | 22 |\n| beta | 2222 |\n\n"
                   "```cpp\nint main() {\n  return 0;\n}\n```\n\n> A quote.\n");
  FileEditorSession& session = open(file);
  // The language comes from the file name. The preview is for markdown only, so nothing below
  // could work with another language.
  ASSERT_EQ(session.languageId(), "markdown");
  show(session, QSize(1300, 720));
  auto* previewButton = view->findChild<QToolButton*>("editorPreviewButton");
  ASSERT_NE(previewButton, nullptr);
  click(previewButton);
  // The pane does not have to exist right after the click, so its pointer is taken only once it is
  // there.
  ASSERT_TRUE(waitUntil([&] { return view->markdownPreview() != nullptr; }));
  MarkdownPreviewPane* preview = view->markdownPreview();
  // The first rebuild must be over, or the waits below could not tell it from the one caused by
  // typing.
  ASSERT_TRUE(waitUntil([&] { return preview->isVisible() && !preview->rebuildPending(); }));

  CodeEditor* editor = view->codeEditor();
  editor->setFocus();
  ASSERT_TRUE(waitUntil([&] { return editor->hasFocus(); }));
  QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
  // The file already ends in a line break, so Return leaves an empty line between the quote and
  // the new heading.
  QTest::keyClick(editor, Qt::Key_Return);
  QTest::keyClicks(editor, "## Typed heading");
  // Both conditions are needed: the pane can hold the new text while the rebuild of what it shows
  // is still pending.
  ASSERT_TRUE(
      waitUntil([&] { return preview->text().contains("## Typed heading") && !preview->rebuildPending(); }));
  EXPECT_TRUE(waitUntil([&] { return preview->browser()->toPlainText().contains("Typed heading"); }));
  // The heading appears without its marks, so the browser shows rendered markdown and not the
  // source.
  EXPECT_FALSE(preview->browser()->toPlainText().contains("## Typed heading"));
  saveScreenshot(*view, "editor_markdown_preview.png");
}

// Shows three files one after another in the same window size: source code in two themes, a binary
// file and a cut-off log. Besides the pictures it checks the status bar and the buttons that
// belong to each state.
TEST_F(EditorEndToEndView, Pictures) {
  const fs::path cpp = dir / "main.cpp";
  writeAccountFile(server->account(), cpp,
                   "#include <iostream>\n#include <string>\n\n"
                   "// Greets whoever is named on the command line.\n"
                   "namespace demo {\n\nstruct Greeter {\n  std::string name;\n\n"
                   "  void greet() const {\n    std::cout << \"Hello, \" << name << \"!\\n\";\n  }\n};\n\n"
                   "}  // namespace demo\n\nint main(int argc, char** argv) {\n"
                   "  demo::Greeter greeter{argc > 1 ? argv[1] : \"world\"};\n"
                   "  for (int i = 0; i < 3; ++i) greeter.greet();\n  return 0;\n}\n");
  FileEditorSession& code = open(cpp);
  ASSERT_EQ(code.languageId(), "cpp");
  show(code);
  code.setSelection(code.document()->findBlockByNumber(9).position() + 7,
                    code.document()->findBlockByNumber(9).position() + 12);
  ASSERT_TRUE(waitUntil([&] {
    auto* cursor = view->findChild<QToolButton*>("statusCursor");
    return cursor != nullptr && cursor->text() == "Ln 10, Col 13 (5 selected)";
  }));
  saveScreenshot(*view, "editor_cpp_dark.png");
  // The theme is set on the session and not through the view; the status item must follow.
  code.setTheme("vs-light");
  ASSERT_TRUE(waitUntil([&] { return view->findChild<QToolButton*>("statusTheme")->text() == "VS Light+"; }));
  saveScreenshot(*view, "editor_cpp_light.png");

  const fs::path blob = dir / "blob.bin";
  std::string bytes;
  // 37 is odd, so every run of 256 steps goes through all 256 byte values once; 2048 bytes hold
  // eight such runs.
  for (int i = 0; i < 2048; ++i) bytes.push_back(static_cast<char>((i * 37) & 0xFF));
  writeAccountFile(server->account(), blob, bytes);
  FileEditorSession& binary = open(blob);
  ASSERT_TRUE(binary.isBinary());
  // This replaces the view of the source file. Its session stays in the list.
  show(binary);
  ASSERT_NE(view->hexInspector(), nullptr);
  EXPECT_EQ(view->findChild<QToolButton*>("statusBinary")->text(), "Binary (Hex)");
  saveScreenshot(*view, "editor_hex.png");

  const fs::path big = dir / "big.log";
  std::string lines;
  // Goes at least 4096 bytes past the preview limit, so that a read up to the limit is certain to
  // leave something out.
  for (int i = 0; lines.size() <= FileEditorSession::kPreviewReadLimit + 4096; ++i)
    lines += "2026-12-17 10:00:00 INFO request " + std::to_string(i) + " served in 3 ms\n";
  writeAccountFile(server->account(), big, lines);
  // Reads with the smaller limit, and the session learns from the flag of readFileHead that it
  // holds only the beginning.
  FileEditorSession& truncated = open(big, FileEditorSession::kPreviewReadLimit);
  ASSERT_TRUE(truncated.truncated());
  show(truncated);
  auto* saveButton = view->findChild<QToolButton*>("editorSaveButton");
  ASSERT_NE(saveButton, nullptr);
  // isHidden asks about the button itself; isVisible would also be false because of a hidden
  // parent. Saving a partly read file would drop the rest, so the view offers no save.
  EXPECT_TRUE(saveButton->isHidden());
  saveScreenshot(*view, "editor_truncated_view.png");
}

}  // namespace
}  // namespace ternova
