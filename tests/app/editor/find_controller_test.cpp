// Find and replace over a document: counting per line for plain, case and
// regular-expression patterns, the current match and its wrapping, replacing
// one match or all of them as one undoable edit, following edits of the text,
// and counting a large text in slices through the event loop.
#include "editor/find_controller.h"

#include <gtest/gtest.h>

#include <QPlainTextDocumentLayout>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <memory>
#include <vector>

#include "app/qt_test_util.h"

namespace ternova {
namespace {

using testing_util::waitUntil;

/// A document as the editor holds one: a plain-text layout, undo on.
std::unique_ptr<QTextDocument> documentOf(const QString& text) {
  auto document = std::make_unique<QTextDocument>();
  document->setDocumentLayout(new QPlainTextDocumentLayout(document.get()));
  document->setUndoRedoEnabled(true);
  document->setPlainText(text);
  return document;
}

/// The text of every match, in order.
QStringList matchedTexts(const FindController& find, const QTextDocument& document) {
  QStringList texts;
  const QString all = document.toPlainText();
  for (const FindMatch& match : find.matchesInBlocks(0, document.blockCount() - 1)) {
    texts << all.mid(match.position, match.length);
  }
  return texts;
}

/// Sets a pattern with its options and runs the count to its end.
void search(FindController& find, const QString& pattern, bool caseSensitive, bool regex) {
  find.openFind();
  if (find.caseSensitive() != caseSensitive) find.toggleCaseSensitive();
  if (find.regex() != regex) find.toggleRegex();
  find.setPattern(pattern);
  find.finishCounting();
}

TEST(FindController, CountsPerPatternAndOptions) {
  const auto document = documentOf(QStringLiteral("Foo foo FOO\nfood\nbar(1) bar(22)\n\nfoo"));
  struct Case {
    const char* pattern;
    bool caseSensitive;
    bool regex;
    QStringList matches;
  };
  const std::vector<Case> cases = {
      {"foo", false, false, {"Foo", "foo", "FOO", "foo", "foo"}},
      {"foo", true, false, {"foo", "foo", "foo"}},
      {"FOO", true, false, {"FOO"}},
      {"bar(1)", false, false, {"bar(1)"}},  // plain text: parentheses are literal
      {"bar\\((\\d+)\\)", false, true, {"bar(1)", "bar(22)"}},
      {"^foo", false, true, {"Foo", "foo", "foo"}},  // ^ is the start of each line
      {"o$", false, true, {"O", "o"}},
      {"x*", false, true, {}},    // only empty matches: skipped
      {"bar(", false, true, {}},  // invalid expression: no matches
      {"", false, false, {}},
      {"zzz", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    FindController find(document.get());
    search(find, QString::fromUtf8(c.pattern), c.caseSensitive, c.regex);
    EXPECT_FALSE(find.counting());
    EXPECT_EQ(find.matchCount(), c.matches.size());
    EXPECT_EQ(matchedTexts(find, *document), c.matches);
    EXPECT_EQ(find.currentIndex().has_value(), !c.matches.isEmpty());
  }
}

TEST(FindController, MatchesNeverSpanLines) {
  const auto document = documentOf(QStringLiteral("ab\nab\na\nb"));
  FindController find(document.get());
  search(find, QStringLiteral("a\\s*b"), false, true);
  EXPECT_EQ(matchedTexts(find, *document), QStringList({"ab", "ab"}));
  search(find, QStringLiteral("b\na"), false, false);
  EXPECT_EQ(find.matchCount(), 0);
}

TEST(FindController, CurrentMatchStartsAtTheAnchorAndWraps) {
  const auto document = documentOf(QStringLiteral("x one\nx two\nx three"));
  FindController find(document.get());
  QSignalSpy activated(&find, &FindController::currentMatchActivated);
  find.setAnchorPosition(3);  // inside the first line, after its match
  search(find, QStringLiteral("x"), false, false);
  ASSERT_EQ(find.matchCount(), 3);
  EXPECT_EQ(find.currentIndex(), 1);  // "2 of 3"
  EXPECT_EQ(activated.count(), 0);    // a new count selects nothing by itself

  struct Step {
    void (FindController::*move)();
    int index;
  };
  const std::vector<Step> steps = {
      {&FindController::next, 2},     {&FindController::next, 0},     {&FindController::next, 1},
      {&FindController::previous, 0}, {&FindController::previous, 2}, {&FindController::previous, 1},
  };
  for (const Step& step : steps) {
    (find.*step.move)();
    EXPECT_EQ(find.currentIndex(), step.index);
  }
  ASSERT_EQ(activated.count(), static_cast<int>(steps.size()));
  EXPECT_EQ(activated.last().at(0).value<FindMatch>(), *find.currentMatch());
  EXPECT_EQ(find.currentMatch()->position, document->findBlockByNumber(1).position());

  // Past the last match the count starts again from the top.
  find.setAnchorPosition(document->characterCount() - 1);
  find.setPattern(QStringLiteral("t"));
  find.finishCounting();
  EXPECT_EQ(find.currentIndex(), 0);
}

TEST(FindController, ReplaceCurrentMovesToTheNextMatch) {
  struct Case {
    const char* what;
    bool caseSensitive;
    bool regex;
    const char* pattern;
    const char* replacement;
    const char* afterOne;
    int countAfterOne;
    int currentAfterOne;  // the first match after the replaced text
    const char* afterAll;
  };
  const std::vector<Case> cases = {
      {"plain", false, false, "cat", "dog", "dog Cat\ncat", 2, 0, "dog dog\ndog"},
      {"case", true, false, "cat", "dog", "dog Cat\ncat", 1, 0, "dog Cat\ndog"},
      {"groups", false, true, "(\\w)at", "$1og", "cog Cat\ncat", 2, 0, "cog Cog\ncog"},
      {"whole match and dollar", false, true, "c.t", "[$0]$$", "[cat]$ Cat\ncat", 3, 1,
       "[cat]$ [Cat]$\n[cat]$"},
      {"replacement matching again", false, false, "a", "aa", "caat Cat\ncat", 4, 2, "caat Caat\ncaat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString original = QStringLiteral("cat Cat\ncat");
    const auto document = documentOf(original);
    FindController find(document.get());
    search(find, QString::fromUtf8(c.pattern), c.caseSensitive, c.regex);
    find.setReplacement(QString::fromUtf8(c.replacement));
    const int before = find.matchCount();
    QSignalSpy activated(&find, &FindController::currentMatchActivated);
    find.replaceCurrent();
    find.finishCounting();
    EXPECT_EQ(document->toPlainText(), QString::fromUtf8(c.afterOne));
    EXPECT_EQ(find.matchCount(), c.countAfterOne);
    EXPECT_EQ(find.currentIndex(), c.currentAfterOne);
    EXPECT_EQ(activated.count(), 1);

    document->undo();
    EXPECT_EQ(document->toPlainText(), original);
    find.finishCounting();
    find.replaceAll();
    EXPECT_EQ(document->toPlainText(), QString::fromUtf8(c.afterAll));
    // One undo step takes every replacement back.
    document->undo();
    EXPECT_EQ(document->toPlainText(), original);
    find.finishCounting();
    EXPECT_EQ(find.matchCount(), before);
  }
}

TEST(FindController, FollowsEditsOfTheText) {
  const auto document = documentOf(QStringLiteral("ab ab\nxx\nab"));
  FindController find(document.get());
  search(find, QStringLiteral("ab"), false, false);
  ASSERT_EQ(find.matchCount(), 3);
  find.next();  // the second match
  ASSERT_EQ(find.currentIndex(), 1);

  // An edit on the line of the first match: later matches move, the current stays.
  QTextCursor cursor(document.get());
  cursor.setPosition(0);
  cursor.insertText(QStringLiteral("zz "));
  find.finishCounting();
  EXPECT_EQ(matchedTexts(find, *document), QStringList({"ab", "ab", "ab"}));
  EXPECT_EQ(find.currentIndex(), 1);
  EXPECT_EQ(find.currentMatch()->position, 6);

  // A new match typed on another line.
  cursor.setPosition(document->findBlockByNumber(1).position());
  cursor.insertText(QStringLiteral("AB"));
  find.finishCounting();
  EXPECT_EQ(find.matchCount(), 4);
  for (const FindMatch& match : find.matchesInBlocks(0, 2)) {
    EXPECT_EQ(document->toPlainText().mid(match.position, match.length).toLower(), "ab");
  }

  // A line break splitting a match.
  cursor.setPosition(1);
  cursor.insertText(QStringLiteral("\n"));
  find.finishCounting();
  EXPECT_EQ(matchedTexts(find, *document), QStringList({"ab", "ab", "AB", "ab"}));
  document->undo();
  find.finishCounting();
  EXPECT_EQ(find.matchCount(), 4);
}

TEST(FindController, ClosingForgetsTheMatchesAndOpeningCountsAgain) {
  const auto document = documentOf(QStringLiteral("a a a"));
  FindController find(document.get());
  QSignalSpy changed(&find, &FindController::changed);
  search(find, QStringLiteral("a"), false, false);
  EXPECT_EQ(find.matchCount(), 3);
  find.close();
  EXPECT_FALSE(find.isOpen());
  EXPECT_EQ(find.matchCount(), 0);
  EXPECT_EQ(find.pattern(), "a");
  QTextCursor(document.get()).insertText(QStringLiteral("a "));
  EXPECT_EQ(find.matchCount(), 0);
  find.openReplace();
  EXPECT_TRUE(find.replaceMode());
  find.finishCounting();
  EXPECT_EQ(find.matchCount(), 4);
  find.toggleMode();
  EXPECT_FALSE(find.replaceMode());
  EXPECT_GT(changed.count(), 4);
}

TEST(FindController, CountsALargeTextInSlices) {
  QString text;
  for (int i = 0; i < 200'000; ++i) text += QStringLiteral("line %1 with a needle\n").arg(i);
  const auto document = documentOf(text);
  FindController find(document.get());
  QSignalSpy changed(&find, &FindController::changed);
  find.openFind();
  find.setPattern(QStringLiteral("needle"));
  EXPECT_TRUE(find.counting());
  EXPECT_EQ(find.matchCount(), 0);
  // Each turn of the event loop counts one slice and says so.
  int slices = 0;
  bool countingAfterFirst = false;
  QObject::connect(&find, &FindController::changed, [&] {
    if (++slices == 1) countingAfterFirst = find.counting();
  });
  ASSERT_TRUE(waitUntil([&] { return !find.counting(); }, std::chrono::minutes(5)));
  EXPECT_EQ(find.matchCount(), 200'000);
  EXPECT_TRUE(countingAfterFirst);
  EXPECT_GT(slices, 1);
  EXPECT_EQ(find.currentIndex(), 0);
}

TEST(FindController, AChangeDuringTheCountStartsItAgain) {
  QString text;
  for (int i = 0; i < 50'000; ++i) text += QStringLiteral("k %1\n").arg(i);
  const auto document = documentOf(text);
  FindController find(document.get());
  find.openFind();
  find.setPattern(QStringLiteral("k"));
  QCoreApplication::processEvents();
  QTextCursor cursor(document.get());
  cursor.insertText(QStringLiteral("k k "));
  find.finishCounting();
  EXPECT_EQ(find.matchCount(), 50'002);
}

}  // namespace
}  // namespace ternova
