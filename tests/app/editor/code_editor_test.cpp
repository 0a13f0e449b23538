// The code area: the gutter's line numbers, folding by the grammar's regions
// (hidden lines stay in the text and in the saved file), comment toggling,
// indenting, zooming through the session, following the session's options and
// selection, the view's shortcuts winning over the editor's keys, and find
// matches selected in the editor.
#include "editor/code_editor.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QKeySequence>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/qt_test_util.h"
#include "editor/code_editor_theme.h"
#include "editor/code_highlighter.h"
#include "editor/file_editor_session.h"
#include "editor/find_controller.h"
#include "fs/local_file_system_backend.h"
#include "support/process.h"
#include "ternova_app.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using testing_util::runCoroutine;
using testing_util::waitUntil;

// Binary mode keeps line endings as they are on disk, so a comparison sees the exact bytes. A file
// that can't be opened reads as an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The numbers beside the lines are zero-based block numbers, which the folding and find tests use
// directly. The final newline adds an empty ninth block, number 8, so a visibility list of this
// text has nine entries.
const char* const kCppText =
    "int main() {\n"     // 0
    "  int a = 1;\n"     // 1
    "  if (a) {\n"       // 2
    "    a = 2;\n"       // 3
    "  }\n"              // 4
    "  return a;\n"      // 5
    "}\n"                // 6
    "int after = 0;\n";  // 7

// Sessions, windows and editors are locals of the test bodies, so they are gone before TearDown
// runs and before the members here are destroyed.
class CodeEditorTest : public ::testing::Test {
 protected:
  void TearDown() override { app.finishBackgroundTasks(); }

  /// A session over bytes that are not on disk.
  std::unique_ptr<FileEditorSession> fromText(const std::string& bytes,
                                              const std::string& path = "/tmp/x.txt", bool readOnly = false) {
    // The language follows from the path's extension: "/tmp/a.py" gives a Python session, while
    // the default path is a .txt. The entry's size is taken from the bytes, so the two agree.
    trel::FsEntry entry;
    entry.name = trel::FileSystemBackend::baseName(path);
    entry.path = path;
    entry.size = static_cast<std::int64_t>(bytes.size());
    return FileEditorSession::fromBytes(local, trel::toBytes(bytes), entry, readOnly, std::nullopt, false);
  }

  /// Writes a file and opens it as the file manager does: stat, then read.
  std::unique_ptr<FileEditorSession> writeAndOpen(const std::string& name, const std::string& content) {
    // The name is taken inside the temporary directory, so a test can read the saved file back
    // from the same place after a save. Its extension also decides the session's language.
    const fs::path path = fs::path(dir.path().toStdString()) / name;
    trel::testing::writeFile(path, content, 0644);
    auto statting = local->stat(path.string());
    std::optional<trel::FsEntry> entry = runCoroutine(app.uiExecutor(), std::move(statting));
    EXPECT_TRUE(entry.has_value());
    auto reading = local->readFileHead(path.string(), FileEditorSession::kFullReadLimit);
    trel::FsFileHead head = runCoroutine(app.uiExecutor(), std::move(reading));
    return FileEditorSession::fromBytes(local, std::move(head.bytes), *entry, false, std::nullopt,
                                        head.truncated);
  }

  /// Shows the editor in a window of its own and waits until it is active.
  void showActive(QWidget& window) {
    // Focus, key clicks and shortcuts depend on the window being active, hence the wait. A failed
    // assertion here ends only this helper: the failure is recorded, but the calling test goes on.
    window.resize(700, 400);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }

  // One flag for each block, indexed by zero-based line number. Comparing the whole list therefore
  // checks the number of lines as well as which of them are hidden.
  static std::vector<bool> visibility(const QTextDocument& document) {
    std::vector<bool> visible;
    for (QTextBlock block = document.firstBlock(); block.isValid(); block = block.next()) {
      visible.push_back(block.isVisible());
    }
    return visible;
  }

  // Declared first, so it is destroyed last: the application still exists while the backend and
  // the temporary directory are torn down.
  TernovaApp app;
  QTemporaryDir dir;
  std::shared_ptr<trel::LocalFileSystemBackend> local = std::make_shared<trel::LocalFileSystemBackend>();
};

TEST_F(CodeEditorTest, GutterHasRoomForTheLongestLineNumber) {
  struct Case {
    int lines;
    int digits;
  };
  // There is room for at least three digits, so 1, 5 and 999 lines all give 3. The next cases sit
  // at or past a power of ten: 1000 lines need 4 digits and 10,000 need 5.
  const std::vector<Case> cases = {{1, 3}, {5, 3}, {999, 3}, {1000, 4}, {10'000, 5}, {123'456, 6}};
  int previousWidth = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string text;
    // Adds one line fewer than asked for, since the "x" after the loop is the last line and has no
    // newline. With 5 lines that is four "x\n" and one "x".
    for (int i = 1; i < c.lines; ++i) text += "x\n";
    text += "x";
    auto session = fromText(text);
    CodeEditor editor(*session);
    EXPECT_EQ(session->lineCount(), c.lines);
    EXPECT_EQ(editor.lineNumberDigits(), c.digits);
    // Not strictly greater, because cases with the same digit count, such as 5 and 999, have the
    // same width.
    EXPECT_GE(editor.gutterWidth(), previousWidth);
    EXPECT_GT(editor.gutterWidth(), CodeEditor::kFoldColumnWidth + 1);
    previousWidth = editor.gutterWidth();
  }
  // The number grows with the text.
  auto session = fromText("a\nb");
  CodeEditor editor(*session);
  const int narrow = editor.gutterWidth();
  QTextCursor cursor(session->document());
  cursor.movePosition(QTextCursor::End);
  // 1200 newlines added to a text of 2 lines make 1202 lines, which takes the count from three
  // digits to four in an editor that already exists.
  cursor.insertText(QString(1200, QLatin1Char('\n')));
  EXPECT_EQ(editor.lineNumberDigits(), 4);
  EXPECT_GT(editor.gutterWidth(), narrow);
}

// The flag passed to lineNumberFont says whether the number belongs to the cursor's line. It
// changes the weight, while the size stays that of the session, as in the text itself.
TEST_F(CodeEditorTest, TheCursorLinesNumberIsSemiBold) {
  auto session = fromText("a\nb");
  CodeEditor editor(*session);
  EXPECT_EQ(editor.lineNumberFont(true).weight(), QFont::DemiBold);
  EXPECT_EQ(editor.lineNumberFont(false).weight(), QFont::Normal);
  EXPECT_EQ(editor.lineNumberFont(false).pointSizeF(), session->fontSize());
  EXPECT_EQ(editor.font().pointSizeF(), session->fontSize());
  EXPECT_EQ(editor.cursorWidth(), 2);
}

TEST_F(CodeEditorTest, LinesAreOnePointFourTwoHighWithTheirNumbersBeside) {
  auto session = fromText("1\n2\n3\n4");
  QWidget window;
  auto* editor = new CodeEditor(*session, &window);
  (new QVBoxLayout(&window))->addWidget(editor);
  showActive(window);
  QTextDocument* document = session->document();
  // The height is a percentage here, so 142 means 1.42 times the line's natural height. The type
  // is checked too, because the same number under another height type would mean something else.
  auto lineHeightOf = [](const QTextBlock& block) {
    const QTextBlockFormat format = block.blockFormat();
    EXPECT_EQ(format.lineHeightType(), QTextBlockFormat::ProportionalHeight) << block.blockNumber();
    return format.lineHeight();
  };
  EXPECT_EQ(lineHeightOf(document->firstBlock()), 142);
  // A line typed in takes it over.
  editor->moveCursor(QTextCursor::End);
  // Return at the end splits the last block, and the new one has to carry the block format along.
  // Four lines become five, and the cursor stays on the fifth for the rest of the test.
  QTest::keyClick(editor, Qt::Key_Return);
  QTest::keyClicks(editor, "5");
  ASSERT_EQ(document->blockCount(), 5);
  EXPECT_EQ(lineHeightOf(document->lastBlock()), 142);
  EXPECT_EQ(document->lastBlock().text(), "5");
  QCoreApplication::processEvents();

  // On screen: 1.42 times the natural line, the text in the middle of it.
  auto* layout = document->documentLayout();
  // Stops before the last block, which is the cursor's line. For a natural height of 20 the block
  // should be about 28.4 high, with the text starting about 4.2 down, each within a pixel.
  for (QTextBlock block = document->firstBlock(); block.next().isValid(); block = block.next()) {
    SCOPED_TRACE(block.blockNumber());
    const qreal natural = block.layout()->lineAt(0).height();
    const qreal height = layout->blockBoundingRect(block).height();
    EXPECT_NEAR(height, natural * 1.42, 1.0);
    EXPECT_NEAR(block.layout()->lineAt(0).y(), (height - natural) / 2, 1.0);
  }

  // Each number's ink on the rows of its line's text (the cursor's line, 5,
  // aside: its number is bold).
  const QImage image = editor->grab().toImage();
  const int textLeft = editor->viewport()->x();
  const CodeEditorThemePreset& preset = session->theme();
  // Finds the first and last row in the area with a pixel that differs from the background. One
  // such pixel settles a row, so the inner loop breaks there. Right and bottom are exclusive, and
  // an area without ink gives {-1, -1}.
  auto inkRows = [&](int left, int right, int top, int bottom, QColor background) {
    std::pair<int, int> rows{-1, -1};
    for (int y = std::max(0, top); y < std::min(image.height(), bottom); ++y) {
      for (int x = left; x < right; ++x) {
        if (image.pixelColor(x, y).rgb() == background.rgb()) continue;
        if (rows.first < 0) rows.first = y;
        rows.second = y;
        break;
      }
    }
    return rows;
  };
  // Block numbers 1 to 3 are the lines whose text is "2", "3" and "4". Each line's text is its own
  // number, so the gutter and the text draw the same digit and their ink can be compared row by
  // row.
  for (int line = 1; line <= 3; ++line) {
    SCOPED_TRACE(line);
    QTextCursor at(document->findBlockByNumber(line));
    // cursorRect is in viewport coordinates while the image covers the whole editor, so the
    // rectangle is moved by the viewport's position. Four extra rows above and below leave room
    // for a number that sits slightly off.
    const QRect rect = editor->cursorRect(at).translated(editor->viewport()->pos());
    const int top = rect.top() - 4;
    const int bottom = rect.bottom() + 4;
    // The right bound leaves out the fold column and one more pixel, so that a fold marker is not
    // taken for part of the number.
    const auto number =
        inkRows(0, textLeft - CodeEditor::kFoldColumnWidth - 1, top, bottom, preset.gutterBackground);
    const auto text = inkRows(textLeft, image.width(), top, bottom, preset.background);
    // Two blank areas would both give -1 and pass the comparison below, so ink has to be found on
    // each side first.
    ASSERT_GE(number.first, 0);
    ASSERT_GE(text.first, 0);
    EXPECT_NEAR(number.first, text.first, 1);
    EXPECT_NEAR(number.second, text.second, 1);
  }
}

TEST_F(CodeEditorTest, FoldingHidesLinesThatStayInTheFile) {
  auto session = writeAndOpen("fold.cpp", kCppText);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->languageId(), "cpp");
  QWidget window;
  auto* editor = new CodeEditor(*session, &window);
  (new QVBoxLayout(&window))->addWidget(editor);
  showActive(window);
  ASSERT_NE(editor->highlighter(), nullptr);
  EXPECT_EQ(editor->highlighter()->languageId(), "cpp");
  // Fold regions come from the highlighter's pass over the text, so nothing can be asked about
  // folding until it has finished.
  ASSERT_TRUE(waitUntil([&] { return editor->highlighter()->isFinished(); }));

  EXPECT_TRUE(editor->canFold(0));
  EXPECT_TRUE(editor->canFold(2));
  EXPECT_FALSE(editor->canFold(1));
  EXPECT_FALSE(editor->toggleFold(1));

  // The cursor inside the region moves to the line that stays.
  QTextCursor cursor(session->document()->findBlockByNumber(3));
  editor->setTextCursor(cursor);
  QSignalSpy folds(editor, &CodeEditor::foldsChanged);
  ASSERT_TRUE(editor->toggleFold(0));
  EXPECT_EQ(folds.count(), 1);
  EXPECT_TRUE(editor->isFolded(0));
  EXPECT_EQ(visibility(*session->document()),
            std::vector<bool>({true, false, false, false, false, false, true, true, true}));
  EXPECT_EQ(editor->textCursor().blockNumber(), 0);
  // Folding only changes which blocks are visible; the session's text still has every line.
  EXPECT_EQ(session->text(), QString::fromUtf8(kCppText));

  // Down from the folded line goes to its closing line without unfolding.
  QTest::keyClick(editor, Qt::Key_Down);
  EXPECT_EQ(editor->textCursor().blockNumber(), 6);
  EXPECT_TRUE(editor->isFolded(0));

  // Saved with every line, an edit on the folded line included.
  QTest::keyClick(editor, Qt::Key_Up);
  QTest::keyClick(editor, Qt::Key_End);
  QTest::keyClicks(editor, " // x");
  EXPECT_TRUE(editor->isFolded(0));
  runCoroutine(app.uiExecutor(), session->save());
  std::string expected = kCppText;
  expected.insert(expected.find('\n'), " // x");
  EXPECT_EQ(readAll(fs::path(dir.path().toStdString()) / "fold.cpp"), expected);

  // Moving the cursor into hidden lines unfolds them: nothing is edited unseen.
  editor->setTextCursor(QTextCursor(session->document()->findBlockByNumber(3)));
  EXPECT_FALSE(editor->isFolded(0));
  EXPECT_EQ(visibility(*session->document()), std::vector<bool>(9, true));

  // A click in the fold column toggles the region of its line.
  window.repaint();
  const QTextBlock ifLine = session->document()->findBlockByNumber(2);
  const int y = editor->cursorRect(QTextCursor(ifLine)).center().y();
  // The fold column is at the right of the gutter, with one pixel beyond it. Going back from the
  // width by that pixel and half the column lands in the column's middle, level with the "if"
  // line.
  const QPoint foldColumn(editor->gutterWidth() - 1 - CodeEditor::kFoldColumnWidth / 2, y);
  QTest::mouseClick(editor->gutter(), Qt::LeftButton, {}, foldColumn);
  EXPECT_TRUE(editor->isFolded(2));
  EXPECT_FALSE(session->document()->findBlockByNumber(3).isVisible());
  EXPECT_TRUE(session->document()->findBlockByNumber(4).isVisible());
  QTest::mouseClick(editor->gutter(), Qt::LeftButton, {}, QPoint(2, y));  // the numbers: nothing
  EXPECT_TRUE(editor->isFolded(2));
  QTest::mouseClick(editor->gutter(), Qt::LeftButton, {}, foldColumn);
  EXPECT_FALSE(editor->isFolded(2));

  // A backspace at the start of the closing line joins it to a hidden line:
  // the region opens, so the edit is in sight.
  ASSERT_TRUE(editor->toggleFold(0));
  editor->setTextCursor(QTextCursor(session->document()->findBlockByNumber(6)));
  QTest::keyClick(editor, Qt::Key_Backspace);
  EXPECT_TRUE(editor->textCursor().block().isVisible());
  EXPECT_EQ(visibility(*session->document()), std::vector<bool>(8, true));
  // Brings the ninth block back, which the last check of this test counts on.
  session->document()->undo();

  editor->toggleFold(0);
  editor->toggleFold(2);
  editor->unfoldAll();
  EXPECT_EQ(visibility(*session->document()), std::vector<bool>(9, true));
}

TEST_F(CodeEditorTest, ToggleCommentIsOneUndoableEdit) {
  struct Case {
    const char* what;
    const char* language;
    const char* text;
    // Anchor and position are character offsets into the text. Equal values mean a bare cursor,
    // and then the whole line is what gets commented.
    int anchor;
    int position;
    const char* expected;
  };
  // In the common indent case the smallest indent is 2, so each "// " goes in at column 2: "
  // b;" keeps its other two spaces behind the token, and the empty line is left alone. In the
  // uncommenting case the selection ends at offset 10, inside the second line, so "c;" is
  // untouched and one space after "//" is removed if there is one.
  const std::vector<Case> cases = {
      {"cpp line", "cpp", "int a;\nint b;", 2, 2, "// int a;\nint b;"},
      {"cpp lines at their common indent", "cpp", "  a;\n    b;\n\n  c;", 0, 16,
       "  // a;\n  //   b;\n\n  // c;"},
      {"cpp commented lines come back", "cpp", "  // a;\n  //b;\nc;", 0, 10, "  a;\n  b;\nc;"},
      {"mixed lines are all commented", "cpp", "// a;\nb;", 0, 8, "// // a;\n// b;"},
      {"a selection ending at a line start leaves that line", "cpp", "a;\nb;", 0, 3, "// a;\nb;"},
      {"python", "python", "x = 1\n  y = 2", 0, 13, "# x = 1\n#   y = 2"},
      {"python uncomment", "python", "# x = 1", 3, 3, "x = 1"},
      {"css line wrapped", "css", "  a { color: red; }  ", 5, 5, "  /* a { color: red; } */  "},
      {"css unwrapped", "css", "/* a { color: red; } */", 0, 0, "a { color: red; }"},
      {"css selection", "css", "a b c", 2, 3, "a /* b */ c"},
      {"html", "html", "<p>x</p>", 0, 0, "<!-- <p>x</p> -->"},
      {"plain text has no tokens", "plaintext", "a", 0, 0, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = fromText(c.text);
    // The session's path ends in .txt, so each case has to set its language itself before the
    // editor is made.
    session->setLanguage(c.language);
    CodeEditor editor(*session);
    editor.applySession();
    QTextCursor cursor(session->document());
    cursor.setPosition(c.anchor);
    cursor.setPosition(c.position, QTextCursor::KeepAnchor);
    editor.setTextCursor(cursor);
    editor.toggleComment();
    EXPECT_EQ(session->document()->toPlainText(), QString::fromUtf8(c.expected));
    // A single undo must restore the text and leave nothing more to undo, so an edit over several
    // lines has to be one step. The plain text case changes nothing and has no step to undo. The
    // std::string makes this a comparison of contents, not of pointers.
    if (std::string(c.text) != c.expected) {
      session->document()->undo();
      EXPECT_EQ(session->document()->toPlainText(), QString::fromUtf8(c.text));
      EXPECT_FALSE(session->document()->isUndoAvailable());
    }
  }
  // Ctrl+/ comments; a read-only session stays as it is.
  auto session = fromText("int a;", "/tmp/a.cpp");
  CodeEditor editor(*session);
  QTest::keyClick(&editor, Qt::Key_Slash, Qt::ControlModifier);
  EXPECT_EQ(session->document()->toPlainText(), "// int a;");
  session->setReadOnly(true);
  // Applies the read-only option at once, without waiting for the event loop to bring the
  // session's change to the editor. The key and the direct call are then both expected to do
  // nothing.
  editor.applySession();
  QTest::keyClick(&editor, Qt::Key_Slash, Qt::ControlModifier);
  editor.toggleComment();
  EXPECT_EQ(session->document()->toPlainText(), "// int a;");
}

TEST_F(CodeEditorTest, TabIndentsWithSpaces) {
  struct Case {
    const char* what;
    const char* text;
    int anchor;
    int position;
    Qt::Key key;
    const char* expected;
  };
  // With stops every 4 columns, a Tab at column 1 inserts 3 spaces and one at column 4 inserts 4.
  // The empty line in a selection gets none. Outdenting takes up to one stop from each line: six
  // spaces become two, a tab goes whole, and "c" has nothing to lose.
  const std::vector<Case> cases = {
      {"to the next stop", "ab", 1, 1, Qt::Key_Tab, "a   b"},
      {"a full stop", "abcd", 4, 4, Qt::Key_Tab, "abcd    "},
      {"lines of a selection", "a\n\nb", 0, 4, Qt::Key_Tab, "    a\n\n    b"},
      {"outdent", "      a\n\tb\nc", 0, 11, Qt::Key_Backtab, "  a\nb\nc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = fromText(c.text);
    session->setTabSize(4);
    CodeEditor editor(*session);
    QTextCursor cursor(session->document());
    cursor.setPosition(c.anchor);
    cursor.setPosition(c.position, QTextCursor::KeepAnchor);
    editor.setTextCursor(cursor);
    // Backtab is sent with Shift held, as a keyboard sends Shift+Tab.
    QTest::keyClick(&editor, c.key, c.key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
    EXPECT_EQ(session->document()->toPlainText(), QString::fromUtf8(c.expected));
  }
}

/// Pixels of `image` inside `area` within a small distance of `colour`.
int pixelsOf(const QImage& image, const QRect& area, const QColor& colour) {
  int count = 0;
  // Clipping to the image keeps pixelColor from being asked for a point outside it.
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      // The differences of the three channels are added up: 4, 4 and 4 make 12 and still count,
      // while 5, 4 and 4 make 13 and don't. Blended pixels at the edges of glyphs are mostly left
      // out this way.
      if (std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
              std::abs(pixel.blue() - colour.blue()) <=
          12) {
        ++count;
      }
    }
  }
  return count;
}

TEST_F(CodeEditorTest, SelectedTextKeepsItsColours) {
  auto session = fromText("return value;\nplain", "/tmp/a.cpp");
  // Larger glyphs have strokes wide enough to hold pixels of the pure text colour, which the
  // counts below look for.
  for (int i = 0; i < 6; ++i) session->zoomIn();
  QWidget window;
  auto* editor = new CodeEditor(*session, &window);
  (new QVBoxLayout(&window))->addWidget(editor);
  showActive(window);
  editor->setFocus();
  const CodeEditorThemePreset& preset = session->theme();
  const CodeHighlightStyle* keyword = preset.styleFor("keyword");
  ASSERT_TRUE(keyword != nullptr && keyword->color);
  ASSERT_TRUE(waitUntil([&] { return editor->highlighter()->isFinished(); }));

  // Gives the area between two offsets on one line, drawn in by 3 pixels on the left and 1 on the
  // right to keep clear of the cursor and of neighbouring characters.
  const auto wordArea = [&](int from, int to) {
    QTextCursor start(session->document());
    start.setPosition(from);
    QTextCursor end(session->document());
    end.setPosition(to);
    const QRect a = editor->cursorRect(start);
    const QRect b = editor->cursorRect(end);
    return QRect(QPoint(a.left() + 3, a.top()), QPoint(b.left() - 1, b.bottom()));
  };
  // Offsets 0 to 6 are "return". The first line is 13 characters and a newline, so "plain" runs
  // from 14 to 19.
  const QRect keywordArea = wordArea(0, 6);
  const QRect plainArea = wordArea(14, 19);
  editor->selectAll();
  QImage image = editor->viewport()->grab().toImage();
  EXPECT_GT(pixelsOf(image, keywordArea, *keyword->color), 0);
  EXPECT_GT(pixelsOf(image, plainArea, preset.foreground), 0);
  // No pixel of the normal background may be left in the word, which shows that the selection's
  // fill was really painted behind it.
  EXPECT_EQ(pixelsOf(image, plainArea, preset.background), 0);
}

TEST_F(CodeEditorTest, CtrlWheelZoomsTheSession) {
  auto session = fromText("text");
  CodeEditor editor(*session);
  const double start = session->fontSize();
  // An angle delta of 120 is one notch of an ordinary wheel. The event goes to the viewport, where
  // a scroll area receives its wheel events.
  const auto wheel = [&](int delta, Qt::KeyboardModifiers modifiers) {
    QWheelEvent event(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, delta), Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(editor.viewport(), &event);
  };
  wheel(120, Qt::ControlModifier);
  EXPECT_GT(session->fontSize(), start);
  // The editor takes the size from the session, not from a zoom of its own.
  ASSERT_TRUE(waitUntil([&] { return editor.font().pointSizeF() == session->fontSize(); }));
  // One notch down would only undo the notch up, so a second is needed to get below the starting
  // size.
  wheel(-120, Qt::ControlModifier);
  wheel(-120, Qt::ControlModifier);
  EXPECT_LT(session->fontSize(), start);
  ASSERT_TRUE(waitUntil([&] { return editor.font().pointSizeF() == session->fontSize(); }));
  const double size = session->fontSize();
  wheel(-120, Qt::NoModifier);
  // Lets a pending update arrive first, so that an unwanted zoom would show in the checks below.
  QCoreApplication::processEvents();
  EXPECT_EQ(session->fontSize(), size);
  EXPECT_EQ(editor.font().pointSizeF(), size);
}

TEST_F(CodeEditorTest, FollowsTheSessionsOptions) {
  auto session = fromText("a long line of text\nb", "/tmp/a.py");
  CodeEditor editor(*session);
  EXPECT_FALSE(editor.isReadOnly());
  EXPECT_EQ(editor.lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(editor.highlighter()->languageId(), "python");

  session->setReadOnly(true);
  session->toggleWordWrap();
  session->setTabSize(8);
  session->setTheme("vs-light");
  session->setLanguage("cpp");
  // The session's changes reach the editor through the event loop. Only the read-only flag is
  // waited for, so the other options have to arrive together with it.
  ASSERT_TRUE(waitUntil([&] { return editor.isReadOnly(); }));
  EXPECT_EQ(editor.lineWrapMode(), QPlainTextEdit::WidgetWidth);
  // Read-only must still allow selecting with the keyboard, so text can be marked and copied.
  EXPECT_TRUE(editor.textInteractionFlags() & Qt::TextSelectableByKeyboard);
  EXPECT_EQ(editor.highlighter()->languageId(), "cpp");
  // Compares addresses: the highlighter has to use the session's own preset object, not an equal
  // copy.
  EXPECT_EQ(&editor.highlighter()->preset(), &session->theme());
  EXPECT_EQ(editor.palette().color(QPalette::Base), session->theme().background);
  EXPECT_EQ(editor.palette().color(QPalette::Text), session->theme().foreground);
  EXPECT_NEAR(editor.tabStopDistance(), 8 * QFontMetricsF(editor.font()).horizontalAdvance(QLatin1Char(' ')),
              0.01);

  // Typing into a read-only editor changes nothing.
  QTest::keyClicks(&editor, "xyz");
  EXPECT_EQ(session->document()->toPlainText(), "a long line of text\nb");

  // Two editors on one document share its highlighter.
  CodeEditor second(*session);
  EXPECT_EQ(second.highlighter(), editor.highlighter());
  // The highlighter is a child of the document, so a second one made for the second editor would
  // show up here.
  EXPECT_EQ(session->document()->findChildren<CodeHighlighter*>().size(), 1);
}

TEST_F(CodeEditorTest, SelectionAndScrollFollowTheSession) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "line " + std::to_string(i) + "\n";
  auto session = fromText(text);
  // The anchor lies behind the position, so this is a backward selection, and its direction has to
  // survive. It is set before the editor exists, which makes the constructor responsible for
  // taking it over.
  session->setSelection(7, 3);
  QWidget window;
  auto* editor = new CodeEditor(*session, &window);
  (new QVBoxLayout(&window))->addWidget(editor);
  EXPECT_EQ(editor->textCursor().anchor(), 7);
  EXPECT_EQ(editor->textCursor().position(), 3);
  showActive(window);

  QTextCursor cursor(session->document());
  cursor.setPosition(12);
  cursor.setPosition(15, QTextCursor::KeepAnchor);
  editor->setTextCursor(cursor);
  EXPECT_EQ(session->selection().anchor(), 12);
  EXPECT_EQ(session->selection().position(), 15);
  EXPECT_EQ(session->selectedCharCount(), 3);

  // Go to line brings the line into sight.
  session->goToLine(400);
  EXPECT_EQ(editor->textCursor().blockNumber(), 399);
  EXPECT_TRUE(editor->viewport()->rect().contains(editor->cursorRect()));
  EXPECT_GT(editor->verticalScrollBar()->value(), 0);
  EXPECT_EQ(session->scrollPosition().y(), editor->verticalScrollBar()->value());

  // A new editor of the session starts where the last one was.
  const int scrolled = editor->verticalScrollBar()->value();
  // The first editor goes before the second is made, so the cursor and scroll position can only
  // come from the session.
  delete editor;
  auto* again = new CodeEditor(*session, &window);
  window.layout()->addWidget(again);
  // The scroll position is restored only once the new editor is shown and laid out, so it has to
  // be waited for.
  ASSERT_TRUE(
      waitUntil([&] { return again->isVisible() && again->verticalScrollBar()->value() == scrolled; }));
  EXPECT_EQ(again->textCursor().blockNumber(), 399);
}

TEST_F(CodeEditorTest, TheViewsShortcutsWinOverTheEditorsKeys) {
  auto session = fromText("text", "/tmp/a.cpp");
  QWidget window;
  auto* editor = new CodeEditor(*session, &window);
  (new QVBoxLayout(&window))->addWidget(editor);
  struct Case {
    const char* keys;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  const std::vector<Case> cases = {
      {"Ctrl+S", Qt::Key_S, Qt::ControlModifier},     {"Ctrl+F", Qt::Key_F, Qt::ControlModifier},
      {"Ctrl+H", Qt::Key_H, Qt::ControlModifier},     {"Ctrl+G", Qt::Key_G, Qt::ControlModifier},
      {"Ctrl+=", Qt::Key_Equal, Qt::ControlModifier}, {"Ctrl+-", Qt::Key_Minus, Qt::ControlModifier},
      {"Ctrl+0", Qt::Key_0, Qt::ControlModifier},     {"Alt+Z", Qt::Key_Z, Qt::AltModifier},
  };
  std::vector<int> fired(cases.size(), 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto* shortcut = new QShortcut(QKeySequence(QString::fromUtf8(cases[i].keys)), &window);
    // With this context a shortcut fires while the window or one of its children has the focus,
    // which is why the editor is given the focus before the keys are sent.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(shortcut, &QShortcut::activated, [&fired, i] { ++fired[i]; });
  }
  showActive(window);
  editor->setFocus();
  const double size = session->fontSize();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].keys);
    QTest::keyClick(editor, cases[i].key, cases[i].modifiers);
    // Exactly one activation for each key. The checks after the loop then show that the editor did
    // not also act on it by typing or zooming.
    EXPECT_EQ(fired[i], 1);
  }
  EXPECT_EQ(session->document()->toPlainText(), "text");
  EXPECT_EQ(editor->font().pointSizeF(), size);
  EXPECT_EQ(session->fontSize(), size);

  // Without the view, the keys do nothing in the editor either.
  QWidget bare;
  auto* alone = new CodeEditor(*session, &bare);
  (new QVBoxLayout(&bare))->addWidget(alone);
  showActive(bare);
  alone->setFocus();
  QTest::keyClick(alone, Qt::Key_Equal, Qt::ControlModifier);
  QTest::keyClick(alone, Qt::Key_Z, Qt::AltModifier);
  EXPECT_EQ(alone->font().pointSizeF(), size);
  EXPECT_EQ(session->document()->toPlainText(), "text");
}

TEST_F(CodeEditorTest, FindMatchesAreSelectedAndUnfolded) {
  auto session = fromText(kCppText, "/tmp/a.cpp");
  QWidget window;
  auto* editor = new CodeEditor(*session, &window);
  (new QVBoxLayout(&window))->addWidget(editor);
  FindController find(session->document());
  editor->setFindController(&find);
  showActive(window);
  ASSERT_TRUE(waitUntil([&] { return editor->highlighter()->isFinished(); }));
  ASSERT_TRUE(editor->toggleFold(0));

  find.openFind();
  find.setPattern(QStringLiteral("a = 2"));
  // Completes the count now, so that the match count can be read without waiting for the event
  // loop.
  find.finishCounting();
  ASSERT_EQ(find.matchCount(), 1);
  find.next();
  // Kept as a copy, since the controller's current match changes with the next step or pattern.
  const FindMatch match = *find.currentMatch();
  EXPECT_EQ(editor->textCursor().selectionStart(), match.position);
  EXPECT_EQ(editor->textCursor().selectionEnd(), match.position + match.length);
  EXPECT_FALSE(editor->isFolded(0));
  EXPECT_TRUE(editor->viewport()->rect().contains(editor->cursorRect()));
  // The range includes its last block. All nine lines fit into the window once unfolded, so it
  // runs from 0 to 8.
  const auto [first, last] = editor->visibleBlockRange();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, session->document()->blockCount() - 1);
  // Painting the matches of the visible lines goes through.
  editor->viewport()->repaint();

  // The cursor is where the next count starts.
  editor->setTextCursor(QTextCursor(session->document()->findBlockByNumber(5)));
  find.setPattern(QStringLiteral("a"));
  find.finishCounting();
  ASSERT_TRUE(find.currentMatch());
  EXPECT_GE(find.currentMatch()->position, session->document()->findBlockByNumber(5).position());
}

}  // namespace
}  // namespace ternova
