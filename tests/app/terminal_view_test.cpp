#include "terminal/terminal_view.h"

#include <gtest/gtest.h>

#include <iostream>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/async_queue.h"
#include "qt_test_util.h"
#include "terminal/terminal_flow.h"

namespace ternova {
namespace {

using namespace std::chrono_literals;
using testing_util::waitUntil;

// Fixed pitch as drawn: narrow and wide letters advance alike. Not the font's own claim.
testing::AssertionResult drawsFixedPitch(const QFont& font) {
  const QFontMetricsF metrics(font);
  const qreal narrow = metrics.horizontalAdvance(QLatin1Char('i'));
  const qreal wide = metrics.horizontalAdvance(QLatin1Char('W'));
  if (!QFontInfo(font).fixedPitch() || narrow != wide || narrow <= 0) {
    return testing::AssertionFailure()
           << QFontInfo(font).family().toStdString() << ": 'i' " << narrow << ", 'W' " << wide;
  }
  return testing::AssertionSuccess();
}

TEST(TerminalFontTest, ChoosesAnInstalledFixedPitchFamilyWhateverTheNamesAsked) {
  const QFontDatabase database;
  struct Case {
    QStringList families;
    QString expected;  // empty: any fixed-pitch font
  };
  const std::vector<Case> cases = {
      // Unknown names: fontconfig would substitute a proportional font for them.
      {{"No Such Family", "SF Mono"}, {}},
      // An installed proportional family is passed over.
      {{"DejaVu Sans", "Liberation Mono"}, "Liberation Mono"},
      {{"DejaVu Sans", "DejaVu Sans Mono", "Liberation Mono"}, "DejaVu Sans Mono"},
      // The generic name stands for the system's fixed-pitch font.
      {{"monospace"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.families.join(", ").toStdString());
    const QFont font = chooseFixedPitchFont(c.families, 13.5);
    EXPECT_TRUE(drawsFixedPitch(font));
    EXPECT_EQ(font.pointSizeF(), 13.5);
    if (!c.expected.isEmpty() && database.hasFamily(c.expected)) {
      EXPECT_EQ(QFontInfo(font).family(), c.expected);
    }
  }
}

class TerminalViewTest : public testing::Test {
 protected:
  void SetUp() override {
    view_ = std::make_unique<TerminalView>();
    view_->resize(640, 400);
    view_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    ASSERT_TRUE(waitUntil([&] { return view_->columns() > 10 && view_->rows() > 5; }));
  }

  bool screenShows(const QString& text, std::chrono::milliseconds timeout = 10s) {
    return waitUntil([&] { return view_->screenText().contains(text); }, timeout);
  }

  QByteArray typed(int key, Qt::KeyboardModifiers modifiers, const QString& text = {}) {
    QByteArray out;
    auto connection = QObject::connect(view_.get(), &TerminalView::keyboardOutput,
                                       [&](const QByteArray& bytes) { out += bytes; });
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(view_->inputWidget(), &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QCoreApplication::sendEvent(view_->inputWidget(), &release);
    QObject::disconnect(connection);
    return out;
  }

  std::unique_ptr<TerminalView> view_;
};

TEST_F(TerminalViewTest, DrawsWithTheFirstInstalledFixedPitchFamilyOfItsList) {
  const QFont font = view_->terminalFont();
  EXPECT_TRUE(drawsFixedPitch(font));
  EXPECT_EQ(font.pointSizeF(), TerminalView::kFontPointSize);
  const QFontDatabase database;
  for (const QString& family : terminalFontFamilies()) {
    if (database.hasFamily(family) && database.isFixedPitch(family) &&
        QFontInfo(QFont(family)).family().compare(family, Qt::CaseInsensitive) == 0) {
      EXPECT_EQ(QFontInfo(font).family(), family);
      break;
    }
  }
}

TEST_F(TerminalViewTest, ScreenShowsWhatWasWrittenWithEscapesInterpreted) {
  view_->write("\x1b[1;31mred\x1b[0m and \x1b[38;5;208mamber\x1b[0m\r\n");
  view_->write("caf\xC3\xA9 \xE2\x82");  // a character split between writes
  view_->write("\xAC done");
  ASSERT_TRUE(screenShows("done"));
  EXPECT_EQ(view_->screenText(), "red and amber\ncaf\u00e9 \u20ac done");
}

TEST_F(TerminalViewTest, LineFeedIsNotTranslated) {
  view_->write("abc\ndef\r\nxyz");
  ASSERT_TRUE(screenShows("xyz"));
  EXPECT_EQ(view_->screenText(), "abc\n   def\nxyz");
}

TEST_F(TerminalViewTest, KeysArriveAsBytes) {
  EXPECT_EQ(typed(Qt::Key_A, Qt::NoModifier, "a"), "a");
  EXPECT_EQ(typed(Qt::Key_Return, Qt::NoModifier, "\r"), "\r");
  EXPECT_EQ(typed(Qt::Key_C, Qt::ControlModifier, QString(QChar(3))), QByteArray("\x03"));
  EXPECT_EQ(typed(Qt::Key_Up, Qt::NoModifier), "\x1b[A");
  EXPECT_EQ(typed(Qt::Key_Tab, Qt::NoModifier, "\t"), "\t");
  EXPECT_EQ(typed(Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8("\xC3\xA9")), "\xC3\xA9");
}

TEST_F(TerminalViewTest, ScreenTextFollowsOutputWhoseLinesWrap) {
  // Lines longer than the screen is wide each take two rows; enough of them fill the scroll-back.
  const QByteArray wide(view_->columns() + 5, 'w');
  const int count = 3 * view_->rows();
  QByteArray output;
  for (int i = 0; i < count; ++i) output += wide + QByteArray::number(i) + "\r\n";
  output += "END-OF-WRAPPED";
  view_->write(output);
  ASSERT_TRUE(screenShows("END-OF-WRAPPED")) << view_->screenText().toStdString();
  // A wrapped line is one line of the text.
  const QStringList lines = view_->screenText().split(QLatin1Char('\n'));
  EXPECT_EQ(lines.last(), "END-OF-WRAPPED");
  EXPECT_EQ(lines.at(lines.size() - 2), wide + QByteArray::number(count - 1));
}

TEST_F(TerminalViewTest, ResizingEmitsTheNewSize) {
  QSignalSpy spy(view_.get(), &TerminalView::sizeChanged);
  int columns = view_->columns();
  int rows = view_->rows();
  view_->resize(900, 560);
  ASSERT_TRUE(waitUntil([&] { return !spy.isEmpty(); }));
  ASSERT_TRUE(waitUntil([&] { return spy.last().at(0).toInt() == view_->columns(); }));
  QList<QVariant> last = spy.last();
  EXPECT_GT(last.at(0).toInt(), columns);
  EXPECT_GT(last.at(1).toInt(), rows);
  EXPECT_EQ(last.at(0).toInt(), view_->columns());
  EXPECT_EQ(last.at(1).toInt(), view_->rows());
  // With the cells' size in pixels.
  EXPECT_EQ(last.at(2).toInt(), view_->pixelWidth());
  EXPECT_EQ(last.at(3).toInt(), view_->pixelHeight());
  EXPECT_GT(view_->pixelWidth(), view_->columns());
  EXPECT_GT(view_->pixelHeight(), view_->rows());
  // The same size again emits nothing.
  int count = spy.count();
  view_->resize(900, 560);
  testing_util::pump(100ms);
  EXPECT_EQ(spy.count(), count);
}

TEST_F(TerminalViewTest, MegabyteOfOutputKeepsTheEventLoopRunning) {
  QByteArray output;
  for (int i = 0; output.size() < (1 << 20); ++i)
    output += "\x1b[32mline\x1b[0m " + QByteArray::number(i) + "\r\n";
  output += "END-OF-OUTPUT";
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(1);

  view_->write(output);
  // The pseudo-terminal takes only a little at once; the rest waits in the queue.
  EXPECT_GT(view_->pendingOutputBytes(), 0);
  int ticksWhileQueued = -1;
  ASSERT_TRUE(waitUntil(
      [&] {
        if (view_->pendingOutputBytes() > 0) ticksWhileQueued = ticks;
        return view_->screenText().contains("END-OF-OUTPUT");
      },
      300s));
  EXPECT_EQ(view_->pendingOutputBytes(), 0);
  EXPECT_GT(ticksWhileQueued, 10) << "timers did not fire while output was being fed";
}

TEST_F(TerminalViewTest, OutputIsShownOnlyOnceTheEmulatorHasReadIt) {
  // The writer hands everything to the pseudo-terminal, but the emulator reads
  // only when events are processed: until then nothing counts as shown.
  view_->write("not read yet");
  while (view_->pendingOutputBytes() > 0) std::this_thread::yield();
  EXPECT_FALSE(view_->outputShown());
  ASSERT_TRUE(waitUntil([&] { return view_->outputShown(); }));
  EXPECT_TRUE(view_->screenText().contains("not read yet"));
}

TEST_F(TerminalViewTest, ClosingWhileOutputWaitsForTheEmulatorReturns) {
  // The emulator reads only when events are processed: the writer fills the
  // pseudo-terminal and waits for room that never comes.
  view_->write(std::string(4 << 20, 'w'));
  ASSERT_TRUE(waitUntil([&] { return view_->pendingOutputBytes() < (4 << 20); }));
  view_.reset();
}

TEST_F(TerminalViewTest, ScrollbackLimitSelectionCopyAndPaste) {
  view_->setScrollbackLimit(50);
  EXPECT_EQ(view_->scrollbackLimit(), 50);
  view_->write("hello selection");
  ASSERT_TRUE(screenShows("hello selection"));
  view_->selectAll();
  EXPECT_TRUE(view_->selectedText().contains("hello selection"));
  view_->copySelection();
  EXPECT_TRUE(QApplication::clipboard()->text().contains("hello selection"));

  QByteArray sent;
  QObject::connect(view_.get(), &TerminalView::keyboardOutput, [&](const QByteArray& b) { sent += b; });
  QApplication::clipboard()->setText("pasted text");
  view_->paste();
  EXPECT_TRUE(waitUntil([&] { return sent.contains("pasted text"); }));

  // The paste shortcut works from the keyboard, and Ctrl+V alone stays a key for the remote side.
  sent.clear();
  QApplication::clipboard()->setText("by shortcut");
  view_->activateWindow();
  view_->inputWidget()->setFocus();
  QTest::keyClick(view_->inputWidget(), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(waitUntil([&] { return sent.contains("by shortcut"); }, 3s)) << sent.toStdString();
  sent.clear();
  QTest::keyClick(view_->inputWidget(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(sent, QByteArray("\x16"));

  view_->clear();
  EXPECT_TRUE(waitUntil([&] { return view_->screenText().isEmpty(); }));
}

TEST(NextTerminalTextTest, GivesWhatIsQueuedAndFitsAsOneFilteredTextThenTheEnd) {
  asio::io_context io;
  trel::AsyncQueue<trel::Bytes> queue(io.get_executor());
  std::vector<std::size_t> taken;  // what the channel's window is credited with
  queue.setOnTaken([&](const trel::Bytes& chunk) { taken.push_back(chunk.size()); });
  auto push = [&](std::string_view text) {
    const trel::ByteView bytes = trel::asBytes(text);
    queue.push(trel::Bytes(bytes.begin(), bytes.end()));
  };
  // A character and a sequence split between the queued chunks.
  push("a\xE2\x82");
  push("\xAC\x1b[38:5");
  push(":1m b");
  TerminalTextFilter filter;
  std::vector<std::optional<std::string>> texts;
  std::vector<std::size_t> rooms = {7, 1 << 20, 1 << 20, 1 << 20};
  auto reader = [&]() -> asio::awaitable<void> {
    for (std::size_t room : rooms) texts.push_back(co_await nextTerminalText(queue, filter, room));
  };
  asio::co_spawn(io, reader(), asio::detached);
  io.poll();
  // The first chunk, and what else fits in the room.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "a\xE2\x82\xAC");
  EXPECT_EQ(texts[1], "\x1b[38;5;1m b");
  EXPECT_EQ(taken, (std::vector<std::size_t>{3, 7, 5}));
  EXPECT_EQ(queue.size(), 0u);

  // It waits for more; an unfinished sequence waits in the filter.
  push("c\x1b");
  queue.close();
  io.run();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], "c");
  EXPECT_EQ(texts[3], std::nullopt);
  EXPECT_EQ(filter.finish(), "\x1b");
}

TEST(NextTerminalTextTest, TakingStopsAfterTheFirstMalformedInputSoItsReportFollowsIt) {
  asio::io_context io;
  trel::AsyncQueue<trel::Bytes> queue(io.get_executor());
  for (std::string_view text : {"ok\n",
                                "a\xFF"
                                "b\n",
                                "c\xFF"
                                "d\n",
                                "DONE\n"}) {
    const trel::ByteView bytes = trel::asBytes(text);
    queue.push(trel::Bytes(bytes.begin(), bytes.end()));
  }
  queue.close();
  TerminalTextFilter filter;
  std::vector<std::pair<std::string, std::optional<std::string>>> writes;  // text, then its report
  auto reader = [&]() -> asio::awaitable<void> {
    while (std::optional<std::string> text = co_await nextTerminalText(queue, filter)) {
      writes.emplace_back(*text, filter.takeFirstError());
    }
  };
  asio::co_spawn(io, reader(), asio::detached);
  io.run();
  // The report comes right after the text holding the first malformed byte; later
  // malformed bytes are only replaced.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].first, "ok\na\uFFFDb\n");
  EXPECT_TRUE(writes[0].second.has_value());
  EXPECT_EQ(writes[1].first, "c\uFFFDd\nDONE\n");
  EXPECT_FALSE(writes[1].second.has_value());
}

}  // namespace
}  // namespace ternova
