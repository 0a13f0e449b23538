// The editor's document model against what Qt and KSyntaxHighlighting do on
// their own, each measured in the same run:
//   1. 2 MiB of generated C++ highlighted by the editor's highlighter (preset
//      "ternova-dark") against KSyntaxHighlighting's own SyntaxHighlighter with
//      a stock theme, each on a plain QTextDocument already holding the text:
//      the time from attaching the highlighter until the last line has its
//      formats;
//   2. FileEditorSession::fromBytes of 25 MiB of text against the floor:
//      QTextDocument::setPlainText of the same text (on the same plain-text
//      layout; informative: with QString::fromUtf8 of the bytes included);
//   3. isDirty right after one typed character in that 25 MiB document
//      (informative: after a character and a backspace, where only a full
//      comparison can tell).
// Each figure is the median of TERNOVA_BENCH_RUNS (3) runs. Runs on Qt's
// offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/SyntaxHighlighter>
#include <KSyntaxHighlighting/Theme>
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "editor/code_highlighter.h"
#include "editor/code_language_registry.h"
#include "editor/file_editor_session.h"
#include "fs/local_file_system_backend.h"
#include "generated_text.h"
#include "goal.h"
#include "qt_bench_support.h"
#include "timing.h"

namespace {

using trel::bench::Clock;
using trel::bench::generatedCpp;
using trel::bench::generatedText;
using trel::bench::median;
using trel::bench::runsFromEnvironment;
using trel::bench::secondsSince;

constexpr std::size_t kCodeBytes = 2 * 1024 * 1024;
constexpr std::size_t kDocumentBytes = 25 * 1024 * 1024;

std::unique_ptr<QTextDocument> plainDocument(const QString& text) {
  auto document = std::make_unique<QTextDocument>();
  document->setDocumentLayout(new QPlainTextDocumentLayout(document.get()));
  document->setPlainText(text);
  return document;
}

bool lastBlockHighlighted(const QTextDocument& document) {
  const QTextBlock last = document.lastBlock().previous();  // the text ends with a line feed
  return last.isValid() && last.layout() != nullptr && !last.layout()->formats().isEmpty();
}

/// Seconds from `attach` until the document's last line has its formats.
double timeHighlighting(const QString& text,
                        const std::function<std::shared_ptr<QObject>(QTextDocument*)>& attach) {
  auto document = plainDocument(text);
  const auto start = Clock::now();
  std::shared_ptr<QObject> highlighter = attach(document.get());
  QElapsedTimer limit;
  limit.start();
  while (!lastBlockHighlighted(*document)) {
    if (limit.elapsed() > 120'000) throw std::runtime_error("the highlighting did not reach the last line");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  const double seconds = secondsSince(start);
  highlighter.reset();
  return seconds;
}

void printRatio(const char* what, double ours, double reference, const char* referenceName) {
  std::printf("%-44s %8.3f s   %s %8.3f s   ratio %.2fx\n", what, ours, referenceName, reference,
              ours / reference);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  const int runs = runsFromEnvironment();
  using namespace ternova;

  // 1. Highlighting.
  const std::string cpp = generatedCpp(kCodeBytes);
  const QString cppText = QString::fromUtf8(cpp.data(), static_cast<int>(cpp.size()));
  KSyntaxHighlighting::Repository& repository = CodeLanguageRegistry::repository();
  const KSyntaxHighlighting::Definition cppDefinition = repository.definitionForName(QStringLiteral("C++"));
  const KSyntaxHighlighting::Theme stockTheme =
      repository.defaultTheme(KSyntaxHighlighting::Repository::DarkTheme);
  if (!cppDefinition.isValid() || !stockTheme.isValid()) {
    std::fprintf(stderr, "KSyntaxHighlighting has no C++ grammar or no dark theme\n");
    return 1;
  }
  auto ours = [](QTextDocument* document) -> std::shared_ptr<QObject> {
    auto highlighter = std::make_shared<CodeHighlighter>(document);
    highlighter->setLanguageAndTheme("cpp", "ternova-dark");
    return highlighter;
  };
  auto reference = [&](QTextDocument* document) -> std::shared_ptr<QObject> {
    auto highlighter = std::make_shared<KSyntaxHighlighting::SyntaxHighlighter>(document);
    highlighter->setTheme(stockTheme);
    highlighter->setDefinition(cppDefinition);
    return highlighter;
  };
  // Both load the grammar once before the measured runs.
  const QString warmUp = cppText.left(4096) + QStringLiteral("\n// end\n");
  timeHighlighting(warmUp, ours);
  timeHighlighting(warmUp, reference);
  std::vector<double> oursHighlight, referenceHighlight;
  for (int run = 0; run < runs; ++run) {
    referenceHighlight.push_back(timeHighlighting(cppText, reference));
    oursHighlight.push_back(timeHighlighting(cppText, ours));
  }
  const double highlightOurs = median(oursHighlight);
  const double highlightReference = median(referenceHighlight);
  std::printf("C++ text: %zu bytes, %d lines; stock theme \"%s\"; median of %d runs\n", cpp.size(),
              static_cast<int>(std::count(cpp.begin(), cpp.end(), '\n')),
              stockTheme.name().toUtf8().constData(), runs);
  printRatio("highlight 2 MiB C++: CodeHighlighter", highlightOurs, highlightReference,
             "KSH SyntaxHighlighter");

  // 2. Opening 25 MiB.
  const std::string text = generatedText(kDocumentBytes);
  const trel::Bytes bytes = trel::toBytes(text);
  auto backend = std::make_shared<trel::LocalFileSystemBackend>();
  trel::FsEntry entry;
  entry.name = "bench.txt";
  entry.path = "/tmp/bench.txt";
  entry.size = static_cast<std::int64_t>(bytes.size());
  entry.mode = 0100644;
  std::vector<double> oursOpen, floorOpen, floorSetOnly;
  std::unique_ptr<FileEditorSession> session;
  for (int run = 0; run < runs; ++run) {
    {
      const auto start = Clock::now();
      QString decoded = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
      const auto decodedAt = Clock::now();
      auto document = plainDocument(decoded);
      floorOpen.push_back(secondsSince(start));
      floorSetOnly.push_back(secondsSince(decodedAt));
    }
    session.reset();
    trel::Bytes copy = bytes;
    const auto start = Clock::now();
    session = FileEditorSession::fromBytes(backend, std::move(copy), entry, false, std::nullopt, false);
    oursOpen.push_back(secondsSince(start));
  }
  const double openOurs = median(oursOpen);
  const double openFloor = median(floorSetOnly);
  std::printf("text: %zu bytes, %d lines\n", text.size(), session->lineCount());
  printRatio("open 25 MiB: fromBytes", openOurs, openFloor, "setPlainText");
  std::printf("%-44s %8.3f s   (informative)\n", "  fromUtf8 + setPlainText", median(floorOpen));

  // 3. The dirty check after typing.
  std::vector<double> dirtyTyped, dirtyUndone;
  for (int run = 0; run < runs; ++run) {
    QTextCursor cursor(session->document());
    cursor.setPosition(session->document()->characterCount() / 2 + run);
    cursor.insertText(QStringLiteral("x"));  // what the editor does with a typed character
    auto start = Clock::now();
    const bool typed = session->isDirty();
    dirtyTyped.push_back(secondsSince(start) * 1000);
    cursor.deletePreviousChar();
    start = Clock::now();
    const bool undone = session->isDirty();
    dirtyUndone.push_back(secondsSince(start) * 1000);
    if (!typed || undone) {
      std::fprintf(stderr, "isDirty gave %d after typing and %d after the backspace\n", typed, undone);
      return 1;
    }
  }
  const double dirtyMs = median(dirtyTyped);
  std::printf("%-44s %8.3f ms\n", "isDirty after a keystroke at 25 MiB", dirtyMs);
  std::printf("%-44s %8.3f ms   (informative)\n", "isDirty after a keystroke and a backspace",
              median(dirtyUndone));
  session.reset();

  using trel::bench::figure;
  using trel::bench::printGoal;
  const double highlightRatio = highlightOurs / highlightReference;
  const double openRatio = openOurs / openFloor;
  printGoal("highlight 2 MiB of C++ at most 1.3x KSyntaxHighlighting's own", highlightRatio <= 1.3,
            figure(highlightRatio, "x"));
  printGoal("open 25 MiB at most 1.3x setPlainText", openRatio <= 1.3, figure(openRatio, "x"));
  printGoal("isDirty after a keystroke at 25 MiB under 5 ms", dirtyMs < 5, figure(dirtyMs, " ms"));
  return 0;
}
