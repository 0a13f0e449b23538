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
//      informative: the same count in one synchronous pass.
// Figures 1, 2 and 4 are the median of TERNOVA_BENCH_RUNS (3) runs. Runs on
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
#include "editor/code_language_registry.h"
#include "editor/file_editor_session.h"
#include "editor/file_editor_view.h"
#include "editor/find_controller.h"
#include "fs/local_file_system_backend.h"
#include "goal.h"
#include "ternova_app.h"
#include "timing.h"

namespace {

using trel::bench::Clock;
using trel::bench::secondsSince;

constexpr std::size_t kTextBytes = 25 * 1024 * 1024 - 1024;
constexpr std::size_t kCodeBytes = 2 * 1024 * 1024 - 4096;
constexpr int kKeystrokes = 200;

int runsFromEnvironment() {
  const char* value = std::getenv("TERNOVA_BENCH_RUNS");
  const int runs = value != nullptr ? std::atoi(value) : 3;
  return std::max(runs, 1);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// Processes events until `done` holds; throws after two minutes.
void waitFor(const std::function<bool()>& done) {
  QElapsedTimer limit;
  limit.start();
  while (!done()) {
    if (limit.elapsed() > 120'000) throw std::runtime_error("timed out");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

/// Runs a coroutine on the UI executor while processing events.
template <typename T>
T await(asio::any_io_executor executor, asio::awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(executor, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    finished = true;
  });
  waitFor([&] { return finished; });
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

/// Lines of a long text file: log-like, every line different.
std::string generatedText(std::size_t size) {
  std::string out;
  out.reserve(size + 200);
  for (unsigned i = 0; out.size() < size; ++i) {
    out += "2026-12-17T06:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 47) + " worker-" +
           std::to_string(i % 16) + " request " + std::to_string(i) + " served in " +
           std::to_string(i % 997) + " us, status " + std::to_string(200 + i % 5) + "\n";
  }
  out.resize(size - 1);
  out += "\n";
  return out;
}

/// C++ with functions, classes, comments, strings and preprocessor lines,
/// varied by a counter, just under `limit` bytes.
std::string generatedCpp(std::size_t limit) {
  std::string out = "#include <map>\n#include <string>\n\nnamespace bench {\n\n";
  const std::string tail = "\n}  // namespace bench\n// end of the generated code\n";
  for (unsigned i = 0;; ++i) {
    const std::string n = std::to_string(i);
    std::string unit;
    unit += "/// Keeps the totals of ledger " + n + ".\n";
    unit += "template <typename Value, int Size = " + std::to_string(i % 97 + 3) + ">\n";
    unit += "class Ledger" + n + " : public LedgerBase<Value> {\n public:\n";
    unit += "  int add(const Value& value, double weight = " + std::to_string(i % 13) + ".25e-3) {\n";
    unit += "    if (value.size() > 0x" + std::to_string(1000 + i % 8999) + "u && weight != 0.0) {\n";
    unit += "      totals_[value.key()] += static_cast<long>(weight * 1'000);  /* scaled */\n";
    unit += "    } else {\n";
    unit += "      log(\"ledger " + n + ": skipped \\\"\" + value.key() + \"\\\"\\n\");\n";
    unit += "    }\n    return static_cast<int>(totals_.size()) % Size;\n  }\n\n";
    unit += "#if defined(BENCH_TRACE_" + std::to_string(i % 7) + ")\n  static constexpr int kTrace = " + n +
            ";\n#endif\n\n";
    unit += " private:\n  std::map<std::string, long> totals_;\n};\n\n";
    if (out.size() + unit.size() + tail.size() >= limit) break;
    out += unit;
  }
  out += tail;
  return out;
}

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
  const std::optional<trel::FsEntry> entry = await(app.uiExecutor(), backend->stat(path.toStdString()));
  if (!entry) throw std::runtime_error("no file");
  trel::FsFileHead head =
      await(app.uiExecutor(),
            backend->readFileHead(path.toStdString(), ternova::FileEditorSession::kFullReadLimit));
  opened.session = ternova::FileEditorSession::fromBytes(backend, std::move(head.bytes), *entry, false,
                                                         std::nullopt, head.truncated);
  opened.view = std::make_unique<ternova::FileEditorView>(
      *opened.session, app.uiExecutor(), app.dialogs(), [] {}, [](const QString&) {});
  opened.view->resize(1200, 800);
  opened.view->show();
  waitFor([&] { return ready(opened); });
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

/// Puts the cursor at the start of the middle line and scrolls it into sight.
void cursorToMiddle(QPlainTextEdit& editor) {
  QTextCursor cursor(editor.document()->findBlockByNumber(editor.document()->blockCount() / 2));
  editor.setTextCursor(cursor);
  editor.centerCursor();
  editor.viewport()->repaint();
  QCoreApplication::processEvents();
}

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
      waitFor([&] { return watcher.painted; });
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
      QPlainTextEdit plain;
      plain.setPlainText(codeText);
      KSyntaxHighlighting::SyntaxHighlighter highlighter(plain.document());
      highlighter.setTheme(stockTheme);
      highlighter.setDefinition(cppDefinition);
      waitFor([&] { return lastBlockHighlighted(*plain.document()); });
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
    QPlainTextEdit plain;
    plain.setPlainText(codeText);
    KSyntaxHighlighting::SyntaxHighlighter highlighter(plain.document());
    highlighter.setTheme(stockTheme);
    highlighter.setDefinition(cppDefinition);
    plain.resize(1200, 800);
    plain.show();
    waitFor([&] { return lastBlockHighlighted(*plain.document()); });
    cursorToMiddle(plain);
    referenceKeys = timeKeystrokes(plain, kKeystrokes);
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
    QElapsedTimer sinceTurn;
    qint64 longestGap = 0;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
      longestGap = std::max(longestGap, sinceTurn.nsecsElapsed());
      sinceTurn.restart();
    });
    probe.start();
    sinceTurn.start();
    const auto start = Clock::now();
    find.setPattern(QStringLiteral("request"));
    waitFor([&] { return !find.counting(); });
    countTimes.push_back(secondsSince(start));
    countGaps.push_back(static_cast<double>(longestGap) / 1e6);
    matches = find.matchCount();
  }
  const double countOurs = median(countTimes);
  const double gap = median(countGaps);
  std::printf("matches of \"request\": %d\n", matches);
  printRatio("count a word in 25 MiB: in slices", countOurs, median(countOnce), "one pass");
  std::printf("%-46s %9.3f ms\n", "  longest event-loop gap while counting", gap);

  bigSession.reset();
  app->finishBackgroundTasks();
  app.reset();

  const double openRatio = openOurs / openFloor;
  const double highlightRatio = highlightOurs / highlightReference;
  printGoal("open 25 MiB to first paint under 1.5 s", openOurs < 1.5, figure(openOurs, " s"));
  printGoal("open 25 MiB at most 1.3x QPlainTextEdit", openRatio <= 1.3, figure(openRatio, "x"));
  printGoal("open 2 MiB of C++ highlighted under 1.5 s", highlightOurs < 1.5, figure(highlightOurs, " s"));
  printGoal("open 2 MiB of C++ highlighted at most 1.3x KSyntaxHighlighting", highlightRatio <= 1.3,
            figure(highlightRatio, "x"));
  printGoal("keystroke to repaint median at most 16 ms", keyMedian <= 16, figure(keyMedian, " ms"));
  printGoal("keystroke to repaint worst at most 50 ms", keyWorst <= 50, figure(keyWorst, " ms"));
  printGoal("count a word in 25 MiB under 1 s", countOurs < 1, figure(countOurs, " s"));
  printGoal("event loop turns at least every 50 ms while counting", gap <= 50, figure(gap, " ms"));
  return 0;
}
