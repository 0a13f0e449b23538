// The editor view against plain Qt and KSyntaxHighlighting, each measured in
// the same run:
//   1. a 25 MiB text file opened from the local backend (stat, read,
//      FileEditorSession::fromBytes, the FileEditorView shown) until the code
//      editor has painted once, against QFile::readAll + QPlainTextEdit::
//      setPlainText shown until its first paint (the floor);
//   2. a 2 MiB C++ file opened the same way until its last line is
//      highlighted, against KSyntaxHighlighting's SyntaxHighlighter (same
//      grammar) on a plain QTextDocument given the same text;
//   3. 200 keystrokes in the middle of that file, each timed until the
//      editor has repainted, against a QPlainTextEdit with KSyntaxHighlighting;
//   4. counting a word on every line of the 25 MiB text with the find
//      controller through the event loop, and the longest time the loop went
//      without a turn meanwhile (a zero timer measuring its own intervals);
//      informative: the same count in one synchronous pass;
//   5. the longest time the event loop went without a turn while the 2 MiB
//      C++ file is opened and highlighted to its end, against
//      KSyntaxHighlighting's SyntaxHighlighter on a QPlainTextEdit, and while
//      200 keystrokes go through the event loop into its middle as it is
//      being highlighted.
// Figures 1, 2, 4 and 5 are the median of TERNOVA_BENCH_RUNS (3) runs. Runs on
// Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/SyntaxHighlighter>
#include <KSyntaxHighlighting/Theme>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "editor/code_editor.h"
#include "editor/code_highlighter.h"
#include "editor/code_language_registry.h"
#include "editor/file_editor_session.h"
#include "editor/file_editor_view.h"
#include "editor/find_controller.h"
#include "fs/local_file_system_backend.h"
#include "generated_text.h"
#include "goal.h"
#include "qt_bench_support.h"
#include "ternova_app.h"
#include "timing.h"

namespace {

using trel::bench::Clock;
using trel::bench::generatedCpp;
using trel::bench::generatedText;
using trel::bench::median;
using trel::bench::pumpUntil;
using trel::bench::runOnUi;
using trel::bench::runsFromEnvironment;
using trel::bench::secondsSince;

constexpr std::size_t kTextBytes = 25 * 1024 * 1024 - 1024;
constexpr std::size_t kCodeBytes = 2 * 1024 * 1024 - 4096;
constexpr int kKeystrokes = 200;

void writeFile(const QString& path, const std::string& content) {
  std::ofstream out(path.toStdString(), std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

/// Sets a flag when a widget gets its first paint event (the paint itself
/// runs right after, inside the same event delivery).
class PaintWatcher : public QObject {
 public:
  explicit PaintWatcher(QWidget* widget) { widget->installEventFilter(this); }
  bool painted = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted = true;
    return QObject::eventFilter(watched, event);
  }
};

bool lastBlockHighlighted(const QTextDocument& document) {
  QTextBlock last = document.lastBlock();
  while (last.isValid() && last.text().trimmed().isEmpty()) last = last.previous();
  return last.isValid() && last.layout() != nullptr && !last.layout()->formats().isEmpty();
}

struct Opened {
  std::unique_ptr<ternova::FileEditorSession> session;
  std::unique_ptr<ternova::FileEditorView> view;
};

/// Opens a file as the file manager does and shows it in an editor view;
/// returns once `ready` holds.
Opened openInView(ternova::TernovaApp& app, const std::shared_ptr<trel::LocalFileSystemBackend>& backend,
                  const QString& path, const std::function<bool(const Opened&)>& ready) {
  Opened opened;
  const std::optional<trel::FsEntry> entry = runOnUi(app.uiExecutor(), backend->stat(path.toStdString()));
  if (!entry) throw std::runtime_error("no file");
  trel::FsFileHead head =
      runOnUi(app.uiExecutor(),
              backend->readFileHead(path.toStdString(), ternova::FileEditorSession::kFullReadLimit));
  opened.session = ternova::FileEditorSession::fromBytes(backend, std::move(head.bytes), *entry, false,
                                                         std::nullopt, head.truncated);
  opened.view = std::make_unique<ternova::FileEditorView>(
      *opened.session, app.uiExecutor(), app.dialogs(), [] {}, [](const QString&) {});
  opened.view->resize(1200, 800);
  opened.view->show();
  if (!pumpUntil([&] { return ready(opened); })) throw std::runtime_error("timed out");
  return opened;
}

void printRatio(const char* what, double ours, double reference, const char* referenceName,
                const char* unit = "s") {
  std::printf("%-46s %9.3f %s   %s %9.3f %s   ratio %.2fx\n", what, ours, unit, referenceName, reference,
              unit, ours / reference);
}

/// Types `count` characters at the cursor of `editor`, each timed until it has repainted (ms).
std::vector<double> timeKeystrokes(QPlainTextEdit& editor, int count) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const QString text(QLatin1Char(static_cast<char>('a' + i % 26)));
    const Qt::Key key = static_cast<Qt::Key>(Qt::Key_A + i % 26);
    QElapsedTimer clock;
    clock.start();
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(&editor, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(&editor, &release);
    editor.viewport()->repaint();
    QCoreApplication::processEvents();
    times.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
  }
  return times;
}

/// The longest time the event loop goes without a turn while the probe
/// lives: a zero timer measuring its own intervals.
class StallProbe {
 public:
  StallProbe() {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      longest_ = std::max(longest_, sinceTurn_.nsecsElapsed());
      sinceTurn_.restart();
    });
    timer_.start();
    sinceTurn_.start();
  }
  /// The longest gap so far, the one still going on included.
  double longestMs() const {
    return static_cast<double>(std::max(longest_, sinceTurn_.nsecsElapsed())) / 1e6;
  }

 private:
  QTimer timer_;
  QElapsedTimer sinceTurn_;
  qint64 longest_ = 0;
};

bool highlightedToTheEnd(const Opened& opened) {
  const ternova::CodeEditor* editor = opened.view->codeEditor();
  return editor != nullptr && editor->highlighter() != nullptr && editor->highlighter()->isFinished() &&
         lastBlockHighlighted(*opened.session->document());
}

/// Puts the cursor at the start of the middle line and scrolls it into sight.
void cursorToMiddle(QPlainTextEdit& editor) {
  QTextCursor cursor(editor.document()->findBlockByNumber(editor.document()->blockCount() / 2));
  editor.setTextCursor(cursor);
  editor.centerCursor();
  editor.viewport()->repaint();
  QCoreApplication::processEvents();
}

/// KSyntaxHighlighting's own highlighter on a QPlainTextEdit given `text`
/// (shown when `show` says so), built once it has coloured the last line.
class ReferenceEditor {
 public:
  ReferenceEditor(const QString& text, const KSyntaxHighlighting::Theme& theme,
                  const KSyntaxHighlighting::Definition& definition, bool show) {
    plain.setPlainText(text);
    highlighter_.emplace(plain.document());
    highlighter_->setTheme(theme);
    highlighter_->setDefinition(definition);
    if (show) {
      plain.resize(1200, 800);
      plain.show();
    }
    if (!pumpUntil([&] { return lastBlockHighlighted(*plain.document()); }))
      throw std::runtime_error("timed out");
  }

  QPlainTextEdit plain;

 private:
  std::optional<KSyntaxHighlighting::SyntaxHighlighter> highlighter_;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  const int runs = runsFromEnvironment();
  using namespace ternova;
  using trel::bench::figure;
  using trel::bench::printGoal;

  std::optional<TernovaApp> app;
  app.emplace();
  auto backend = std::make_shared<trel::LocalFileSystemBackend>();
  QTemporaryDir dir;
  const QString textPath = dir.filePath(QStringLiteral("big.log"));
  const QString codePath = dir.filePath(QStringLiteral("big.cpp"));
  const std::string text = generatedText(kTextBytes);
  const std::string code = generatedCpp(kCodeBytes);
  writeFile(textPath, text);
  writeFile(codePath, code);

  // 1. Opening 25 MiB until the first paint.
  std::vector<double> oursOpen, floorOpen;
  std::unique_ptr<FileEditorSession> bigSession;
  int textLines = 0;
  for (int run = 0; run < runs; ++run) {
    {
      const auto start = Clock::now();
      QFile file(textPath);
      if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the text");
      const QByteArray bytes = file.readAll();
      QPlainTextEdit plain;
      plain.setPlainText(QString::fromUtf8(bytes));
      PaintWatcher watcher(plain.viewport());
      plain.resize(1200, 800);
      plain.show();
      if (!pumpUntil([&] { return watcher.painted; })) throw std::runtime_error("timed out");
      floorOpen.push_back(secondsSince(start));
    }
    std::optional<PaintWatcher> watcher;
    const auto start = Clock::now();
    Opened opened = openInView(*app, backend, textPath, [&](const Opened& o) {
      CodeEditor* editor = o.view->codeEditor();
      if (editor == nullptr) return false;
      if (!watcher) watcher.emplace(editor->viewport());
      return watcher->painted;
    });
    oursOpen.push_back(secondsSince(start));
    textLines = opened.session->lineCount();
    opened.view.reset();
    bigSession = std::move(opened.session);
  }
  // The count below needs the whole text in the document.
  if (!pumpUntil([&] { return !bigSession->loading(); })) throw std::runtime_error("timed out");
  const double openOurs = median(oursOpen);
  const double openFloor = median(floorOpen);
  std::printf("text: %zu bytes, %d lines; code: %zu bytes; median of %d runs\n", text.size(), textLines,
              code.size(), runs);
  printRatio("open 25 MiB to first paint: FileEditorView", openOurs, openFloor, "QPlainTextEdit");

  // 2. Opening 2 MiB of C++ until highlighted.
  const KSyntaxHighlighting::Definition cppDefinition = CodeLanguageRegistry::definitionFor("cpp");
  const KSyntaxHighlighting::Theme stockTheme =
      CodeLanguageRegistry::repository().defaultTheme(KSyntaxHighlighting::Repository::DarkTheme);
  if (!cppDefinition.isValid()) {
    std::fprintf(stderr, "no C++ grammar\n");
    return 1;
  }
  const QString codeText = QString::fromStdString(code);
  std::vector<double> oursHighlight, referenceHighlight;
  Opened codeView;
  for (int run = 0; run < runs; ++run) {
    {
      const auto start = Clock::now();
      ReferenceEditor reference(codeText, stockTheme, cppDefinition, false);
      referenceHighlight.push_back(secondsSince(start));
    }
    codeView = {};
    const auto start = Clock::now();
    codeView = openInView(*app, backend, codePath, [](const Opened& o) {
      return o.view->codeEditor() != nullptr && lastBlockHighlighted(*o.session->document());
    });
    oursHighlight.push_back(secondsSince(start));
  }
  const double highlightOurs = median(oursHighlight);
  const double highlightReference = median(referenceHighlight);
  printRatio("open 2 MiB C++ until highlighted: view", highlightOurs, highlightReference, "KSH highlighter");

  // 3. Keystrokes in the middle of the C++ file.
  std::vector<double> referenceKeys;
  {
    ReferenceEditor reference(codeText, stockTheme, cppDefinition, true);
    cursorToMiddle(reference.plain);
    referenceKeys = timeKeystrokes(reference.plain, kKeystrokes);
  }
  CodeEditor* editor = codeView.view->codeEditor();
  editor->setFocus();
  cursorToMiddle(*editor);
  const std::vector<double> oursKeys = timeKeystrokes(*editor, kKeystrokes);
  const double keyMedian = median(oursKeys);
  const double keyWorst = *std::max_element(oursKeys.begin(), oursKeys.end());
  printRatio("keystroke to repaint, median: CodeEditor", keyMedian, median(referenceKeys),
             "QPlainTextEdit+KSH", "ms");
  printRatio("keystroke to repaint, worst: CodeEditor", keyWorst,
             *std::max_element(referenceKeys.begin(), referenceKeys.end()), "QPlainTextEdit+KSH", "ms");
  codeView = {};

  // 4. Counting a word in 25 MiB.
  std::vector<double> countTimes, countGaps, countOnce;
  int matches = 0;
  for (int run = 0; run < runs; ++run) {
    {
      FindController find(bigSession->document());
      const auto start = Clock::now();
      find.setPattern(QStringLiteral("request"));
      find.finishCounting();
      countOnce.push_back(secondsSince(start));
    }
    FindController find(bigSession->document());
    find.openFind();
    StallProbe probe;
    const auto start = Clock::now();
    find.setPattern(QStringLiteral("request"));
    if (!pumpUntil([&] { return !find.counting(); })) throw std::runtime_error("timed out");
    countTimes.push_back(secondsSince(start));
    countGaps.push_back(probe.longestMs());
    matches = find.matchCount();
  }
  const double countOurs = median(countTimes);
  const double countOnePass = median(countOnce);
  const double gap = median(countGaps);
  std::printf("matches of \"request\": %d\n", matches);
  printRatio("count a word in 25 MiB: in slices", countOurs, countOnePass, "one pass");
  std::printf("%-46s %9.3f ms\n", "  longest event-loop gap while counting", gap);

  // 5. Stalls while 2 MiB of C++ is opened and highlighted, and while typing.
  const QString plainCodePath = dir.filePath(QStringLiteral("big_cpp.txt"));
  writeFile(plainCodePath, code);
  std::vector<double> openStalls, referenceStalls, plainStalls, typingStalls;
  for (int run = 0; run < runs; ++run) {
    {
      StallProbe probe;
      ReferenceEditor reference(codeText, stockTheme, cppDefinition, true);
      referenceStalls.push_back(probe.longestMs());
    }
    {
      StallProbe probe;
      Opened opened = openInView(*app, backend, plainCodePath, [](const Opened& o) {
        return o.view->codeEditor() != nullptr && !o.session->loading() &&
               o.view->codeEditor()->highlighter() == nullptr;
      });
      plainStalls.push_back(probe.longestMs());
    }
    {
      StallProbe probe;
      Opened opened = openInView(*app, backend, codePath, highlightedToTheEnd);
      openStalls.push_back(probe.longestMs());
    }
    // Typing starts once the text is all in (keys typed while it loads wait for it).
    Opened opened = openInView(*app, backend, codePath, [](const Opened& o) {
      return o.view->codeEditor() != nullptr && !o.session->loading();
    });
    CodeEditor* typingEditor = opened.view->codeEditor();
    StallProbe probe;
    cursorToMiddle(*typingEditor);
    int typed = 0;
    QTimer typist;
    typist.setInterval(5);
    QObject::connect(&typist, &QTimer::timeout, [&] {
      if (typed == kKeystrokes) return;
      const QString letter(QLatin1Char(static_cast<char>('a' + typed % 26)));
      const auto key = static_cast<Qt::Key>(Qt::Key_A + typed % 26);
      QCoreApplication::postEvent(typingEditor, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, letter));
      QCoreApplication::postEvent(typingEditor,
                                  new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, letter));
      ++typed;
    });
    typist.start();
    if (!pumpUntil([&] { return typed == kKeystrokes && highlightedToTheEnd(opened); }))
      throw std::runtime_error("timed out");
    typingStalls.push_back(probe.longestMs());
  }
  const double openStall = median(openStalls);
  const double typingStall = median(typingStalls);
  printRatio("longest stall opening 2 MiB C++: view", openStall, median(referenceStalls), "KSH highlighter",
             "ms");
  std::printf("%-46s %9.3f ms\n", "  same text opened as plain text (no grammar)", median(plainStalls));
  std::printf("%-46s %9.3f ms\n", "longest stall typing while highlighting", typingStall);

  bigSession.reset();
  app->finishBackgroundTasks();
  app.reset();

  const double openRatio = openOurs / openFloor;
  const double highlightRatio = highlightOurs / highlightReference;
  printGoal("open 25 MiB to first paint at most 1.3x QPlainTextEdit", openRatio <= 1.3,
            figure(openRatio, "x"));
  printGoal("open 2 MiB of C++ highlighted at most 1.3x KSyntaxHighlighting", highlightRatio <= 1.3,
            figure(highlightRatio, "x"));
  printGoal("keystroke to repaint median at most 16 ms", keyMedian <= 16, figure(keyMedian, " ms"));
  printGoal("keystroke to repaint worst at most 50 ms", keyWorst <= 50, figure(keyWorst, " ms"));
  printGoal("count a word in 25 MiB under 1 s", countOurs < 1, figure(countOurs, " s"));
  printGoal("event loop turns at least every 50 ms while counting", gap <= 50, figure(gap, " ms"));
  printGoal("open stall at most 50 ms", openStall <= 50, figure(openStall, " ms"));
  printGoal("typing stall at most 50 ms", typingStall <= 50, figure(typingStall, " ms"));
  return 0;
}
