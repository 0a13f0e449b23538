// The code highlighter: the grammar runs on the worker thread, the colours it
// gives equal those of KSyntaxHighlighting's own document highlighter, an edit
// colours again from the edited line on, and results the text has moved past
// never reach the document.
#include "editor/code_highlighter.h"

#include <gtest/gtest.h>

#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/SyntaxHighlighter>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QThread>
#include <memory>
#include <vector>

#include "app/qt_test_util.h"
#include "editor/code_language_registry.h"

namespace ternova {
namespace {

namespace ksh = KSyntaxHighlighting;
using testing_util::waitUntil;

/// Colours the way the editor did before its highlighting moved off the UI
/// thread: KSyntaxHighlighting's document highlighter, each run in the
/// preset's style of its class.
class DocumentHighlighter : public ksh::SyntaxHighlighter {
 public:
  DocumentHighlighter(QTextDocument* document, const CodeEditorThemePreset& preset)
      : ksh::SyntaxHighlighter(document), preset_(preset) {}

 protected:
  void applyFormat(int offset, int length, const ksh::Format& format) override {
    if (length <= 0 || !format.isValid()) return;
    const auto name = highlightClassOf(format);
    if (name.empty()) return;
    if (const auto* style = preset_.styleFor(name)) setFormat(offset, length, textFormatOf(*style));
  }

 private:
  const CodeEditorThemePreset& preset_;
};

/// The format drawn at each character of a block.
std::vector<QTextCharFormat> formatsOf(const QTextBlock& block) {
  std::vector<QTextCharFormat> formats(static_cast<std::size_t>(block.length()));
  for (const auto& range : block.layout()->formats()) {
    for (int i = range.start; i < range.start + range.length && i < block.length(); ++i)
      formats[static_cast<std::size_t>(i)] = range.format;
  }
  return formats;
}

QRgb foregroundOf(const QTextDocument& document, int line, int column) {
  const auto formats = formatsOf(document.findBlockByNumber(line));
  const auto& format = formats.at(static_cast<std::size_t>(column));
  return format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color().rgba() : 0;
}

const QString kCpp = QStringLiteral(
    "#include <vector>\n"
    "/* A comment\n"
    "   over two lines */\n"
    "namespace demo {\n"
    "// Sums the even values.\n"
    "template <typename T>\n"
    "T sumEven(const std::vector<T>& values) {\n"
    "  T total{};\n"
    "  for (const auto& v : values) {\n"
    "    if (v % 2 == 0) total += v;  /* even */\n"
    "  }\n"
    "  const char* raw = R\"(a \"raw\" string)\";\n"
    "  return total + 0x10 + 3.5 + 'c';\n"
    "}\n"
    "}  // namespace demo\n");

/// A document with a layout, as under an editor (edits are announced only then).
struct LaidOutDocument {
  explicit LaidOutDocument(const QString& text) {
    document.documentLayout();
    document.setPlainText(text);
  }
  QTextDocument document;
};

TEST(CodeHighlighterWorkerTest, ColoursLikeTheDocumentHighlighterWithTheGrammarOffTheUiThread) {
  const QString text = kCpp.repeated(40);
  const auto& preset = CodeLanguageRegistry::themeById("ternova-dark");
  LaidOutDocument expected(text);
  DocumentHighlighter reference(&expected.document, preset);
  reference.setDefinition(CodeLanguageRegistry::buildHighlightTheme("cpp", preset.id)->definition);
  reference.rehighlight();

  LaidOutDocument ours(text);
  CodeHighlighter highlighter(&ours.document);
  highlighter.setLanguageAndTheme("cpp", preset.id);
  ASSERT_TRUE(waitUntil([&] { return highlighter.isFinished(); }));

  int coloured = 0;
  ASSERT_EQ(ours.document.blockCount(), expected.document.blockCount());
  for (int line = 0; line < expected.document.blockCount(); ++line) {
    const auto want = formatsOf(expected.document.findBlockByNumber(line));
    const auto got = formatsOf(ours.document.findBlockByNumber(line));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i], want[i]) << "line " << line << " column " << i;
      if (want[i].hasProperty(QTextFormat::ForegroundBrush)) ++coloured;
    }
  }
  EXPECT_GT(coloured, 1000);

  // The grammar ran on the worker thread, never on this one.
  ASSERT_NE(highlighter.workerThread(), nullptr);
  EXPECT_NE(highlighter.workerThread(), QThread::currentThread());
  EXPECT_EQ(highlighter.lastGrammarThread(), highlighter.workerThread());

  // Folding follows the grammar's regions: the namespace opened on line 4
  // closes on the last line.
  const QTextBlock namespaceLine = ours.document.findBlockByNumber(3);
  EXPECT_TRUE(highlighter.startsFoldingRegion(namespaceLine));
  EXPECT_FALSE(highlighter.startsFoldingRegion(ours.document.findBlockByNumber(7)));
  EXPECT_EQ(highlighter.findFoldingRegionEnd(namespaceLine).blockNumber(), 14);
}

TEST(CodeHighlighterWorkerTest, AnEditColoursAgainFromTheEditedLine) {
  const auto& preset = CodeLanguageRegistry::themeById("ternova-dark");
  const QRgb type = preset.styleFor("type")->color->rgba();
  const QRgb comment = preset.styleFor("comment")->color->rgba();
  LaidOutDocument doc(QStringLiteral("int a;\nint b;\nint c;\nint d;"));
  CodeHighlighter highlighter(&doc.document);
  highlighter.setLanguageAndTheme("cpp", preset.id);
  ASSERT_TRUE(waitUntil([&] { return highlighter.isFinished(); }));
  for (int line = 0; line < 4; ++line) EXPECT_EQ(foregroundOf(doc.document, line, 0), type) << line;

  // Opening a block comment on line 2 colours it and every line after it.
  QTextCursor cursor(doc.document.findBlockByNumber(1));
  cursor.insertText(QStringLiteral("/* "));
  ASSERT_TRUE(waitUntil([&] { return highlighter.isFinished(); }));
  EXPECT_EQ(foregroundOf(doc.document, 0, 0), type);
  for (int line = 1; line < 4; ++line) EXPECT_EQ(foregroundOf(doc.document, line, 0), comment) << line;

  // Closing it on line 3 gives line 4 back its type colour.
  cursor.setPosition(doc.document.findBlockByNumber(2).position() + 6);
  cursor.insertText(QStringLiteral(" */"));
  ASSERT_TRUE(waitUntil([&] { return highlighter.isFinished(); }));
  EXPECT_EQ(foregroundOf(doc.document, 2, 0), comment);
  EXPECT_EQ(foregroundOf(doc.document, 3, 0), type);

  // New lines in the middle shift the colours below them along.
  cursor.setPosition(doc.document.findBlockByNumber(3).position());
  cursor.insertText(QStringLiteral("x;\n\n"));
  ASSERT_TRUE(waitUntil([&] { return highlighter.isFinished(); }));
  ASSERT_EQ(doc.document.blockCount(), 6);
  EXPECT_EQ(foregroundOf(doc.document, 3, 0), 0u);
  EXPECT_EQ(foregroundOf(doc.document, 5, 0), type);
}

TEST(CodeHighlighterWorkerTest, ResultsForTextAnEditReplacedAreDropped) {
  const auto& preset = CodeLanguageRegistry::themeById("ternova-dark");
  const QRgb type = preset.styleFor("type")->color->rgba();
  LaidOutDocument doc(QStringLiteral("int a;\nint b;\nzz\nint d;"));
  CodeHighlighter highlighter(&doc.document);
  highlighter.setLanguageAndTheme("cpp", preset.id);
  // The worker goes through the text; its results wait in this thread's
  // queue, as events are not processed here yet.
  QElapsedTimer clock;
  clock.start();
  while (highlighter.workerFinishedRevision() != highlighter.revision()) {
    ASSERT_LT(clock.elapsed(), 30'000) << "the worker never finished";
    QThread::yieldCurrentThread();
  }
  // Hold the worker so that it cannot redo the lines the edit changes.
  QSemaphore held, release;
  // Lets the worker go on also when a check below fails.
  const std::unique_ptr<QSemaphore, void (*)(QSemaphore*)> releaseOnExit(&release,
                                                                         [](QSemaphore* s) { s->release(); });
  QObject gate;
  QThread* const uiThread = QThread::currentThread();
  gate.moveToThread(highlighter.workerThread());
  QMetaObject::invokeMethod(
      &gate,
      [&] {
        held.release();
        release.acquire();
        gate.moveToThread(uiThread);
      },
      Qt::QueuedConnection);
  held.acquire();
  // Line 2 goes; "zz" moves up into its place.
  QTextCursor cursor(doc.document.findBlockByNumber(1));
  cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  ASSERT_EQ(doc.document.findBlockByNumber(1).text(), QStringLiteral("zz"));

  // The results for the old text arrive: line 1 keeps its colours, the old
  // line 2's colours do not land on "zz", and the old line 4's land on 3.
  QCoreApplication::sendPostedEvents(&highlighter);
  ASSERT_TRUE(waitUntil([&] { return foregroundOf(doc.document, 2, 0) == type; }));
  EXPECT_EQ(foregroundOf(doc.document, 0, 0), type);
  EXPECT_EQ(foregroundOf(doc.document, 1, 0), 0u);
  EXPECT_FALSE(highlighter.isFinished());

  release.release();
  ASSERT_TRUE(waitUntil([&] { return highlighter.isFinished(); }));
  EXPECT_EQ(foregroundOf(doc.document, 1, 0), 0u);
  EXPECT_EQ(foregroundOf(doc.document, 2, 0), type);
  EXPECT_EQ(gate.thread(), uiThread);
}

}  // namespace
}  // namespace ternova
