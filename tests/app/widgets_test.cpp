/*
 * Checks the widgets and the app's error path by building real Qt widgets, rendering some of them
 * to images and looking at pixels or properties. Messages disappear and actions run through the
 * event loop, so such results are awaited with waitUntil() and not tested right after the call.
 * The app test joins the parts: an exception in an action has to reach both the floating message
 * and the console.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "qt_test_util.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "widgets/badge.h"
#include "widgets/floating_message.h"
#include "widgets/labeled_field.h"

namespace ternova {
namespace {

using namespace std::chrono_literals;
using testing_util::waitUntil;

TEST(FloatingMessageTest, ShowsPlainTextReplacesThePreviousOneAndGoesAway) {
  QWidget window;
  window.resize(600, 400);
  window.show();
  auto* first = FloatingMessage::show(&window, "first");
  // A QPointer turns null when its widget is deleted, where the plain pointer would dangle. The
  // replacement is current at once, while the first message may still be awaiting its deletion.
  QPointer<FloatingMessage> firstGuard(first);
  auto* failure = FloatingMessage::showFailure(&window, "<b>host-from-remote</b>");
  EXPECT_EQ(FloatingMessage::current(&window), failure);
  EXPECT_TRUE(waitUntil([&] { return firstGuard.isNull(); }));
  EXPECT_EQ(failure->kind(), FloatingMessage::Kind::kFailure);
  EXPECT_EQ(failure->text(), "<b>host-from-remote</b>");
  auto* label = failure->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  // As plain text, tags in a string that came from elsewhere are displayed and not interpreted.
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_TRUE(window.rect().contains(failure->geometry()));
  EXPECT_EQ(FloatingMessage::kDefaultDuration, 4000ms);

  QPointer<FloatingMessage> shortLived(
      FloatingMessage::show(&window, "brief", FloatingMessage::Kind::kInfo, 50ms));
  EXPECT_TRUE(waitUntil([&] { return shortLived.isNull(); }, 5s));
}

TEST(BadgeTest, PaintsFaintFillThinBorderAndTheText) {
  QColor green(0x81, 0xC7, 0x84);
  Badge badge("Live", green);
  QSize size = badge.sizeHint();
  EXPECT_GT(size.width(), 20);
  EXPECT_GT(size.height(), 8);
  badge.resize(size);
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  // DrawChildren alone leaves out the window background, so the transparent image holds only what
  // the badge itself paints.
  badge.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  // Inside the border, away from the text: the colour at 18 per cent.
  QColor fill = image.pixelColor(3, size.height() / 2);
  EXPECT_NEAR(fill.alphaF(), 0.18, 0.03);
  EXPECT_NEAR(fill.red(), green.red(), 4);
  EXPECT_NEAR(fill.green(), green.green(), 4);
  // The text is drawn in the full colour somewhere.
  bool solid = false;
  // The fill has an alpha near 46 of 255 (0.18 * 255), so it cannot pass 200 by itself.
  for (int y = 0; y < size.height(); ++y)
    for (int x = 0; x < size.width(); ++x) solid |= image.pixelColor(x, y).alpha() > 200;
  EXPECT_TRUE(solid);
}

TEST(LabeledFieldTest, LabelFloatsAboveWhetherEmptyOrNot) {
  LabeledField field("Host");
  field.setHint("example.com");
  field.resize(240, field.sizeHint().height());
  EXPECT_EQ(field.label(), "Host");
  EXPECT_EQ(field.lineEdit()->placeholderText(), "example.com");
  // Renders the field and keeps only the strip above the line edit, where the label stands, so
  // typed text cannot affect the comparison.
  auto labelArea = [&] {
    QImage image(field.size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    field.render(&image);
    return image.copy(0, 0, 60, field.lineEdit()->geometry().top());
  };
  QImage empty = labelArea();
  field.lineEdit()->setText("server.local");
  EXPECT_EQ(labelArea(), empty);
  EXPECT_GT(field.lineEdit()->geometry().top(), 4);
}

TEST(TernovaAppTest, FailedActionWritesTheErrorLineAndShowsTheFloatingMessage) {
  TernovaApp app;
  std::unique_ptr<QWidget> root(app.createRootView());
  root->resize(800, 500);
  root->show();
  // co_return makes the lambda a coroutine. Without it the exception would leave the call itself
  // and not the awaited action.
  app.actions().run([]() -> asio::awaitable<void> {
    throw std::runtime_error("connection refused");
    co_return;
  });
  ASSERT_TRUE(waitUntil([&] { return FloatingMessage::current(root.get()) != nullptr; }));
  auto* message = FloatingMessage::current(root.get());
  EXPECT_EQ(message->text(), "connection refused");
  EXPECT_EQ(message->kind(), FloatingMessage::Kind::kFailure);
  auto* console = root->findChild<TerminalView*>();
  ASSERT_NE(console, nullptr);
  EXPECT_TRUE(waitUntil([&] { return console->screenText().contains("[Error] connection refused"); }));
}

}  // namespace
}  // namespace ternova
