// Draws the logo, the terminal view and the shared widgets, checks what the
// pictures show (text on the screen, colours of known pixels) and writes them
// into the build tree for people to look at (tests/app/screenshots/).
#include <gtest/gtest.h>

#include <QDir>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include "core/sgr_sanitizer.h"
#include "logo/logo_painter.h"
#include "page/profile_sidebar.h"
#include "qt_test_util.h"
#include "terminal/terminal_view.h"
#include "widgets/badge.h"
#include "widgets/floating_message.h"
#include "widgets/labeled_field.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

using testing_util::waitUntil;

// Renders widgets and the logo painter into images, asserts on single pixels, colour counts or
// screen text, and saves each picture as a PNG through this helper, which creates the directory on
// demand. Where drawing settles only after the event loop has run, a test polls with waitUntil and
// grabs again, so the picture that met the condition is also the one saved. Windows are exposed
// before their content is judged. The sidebar test also freezes the clock of PulsingDot, which is
// shared static state, and releases it after its first grab.
QString outputPath(const QString& name) {
  QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  return QStringLiteral(TERNOVA_SCREENSHOT_DIR "/") + name;
}

// The background the logo is painted on and the Window colour given to the shared widgets. Corner
// pixels are compared with it to show that nothing was drawn over them.
const QColor kDarkWindow(0x18, 0x18, 0x25);
/// The logo's cursor block, drawn in one solid colour.
const QColor kCursorBlock(0x34, 0xD3, 0x99);

/// "#rrggbb" of a pixel, for readable failures.
std::string colourAt(const QImage& picture, QPoint point) {
  // QColor::name() leaves out the alpha, so two pixels that differ only in opacity compare as
  // equal here.
  return picture.pixelColor(point).name().toStdString();
}

/// The centre of the logo's cursor block when the logo fills `size`.
QPoint cursorBlockCentre(QSizeF size) {
  // The point (335, 361) is in the painter's own drawing coordinates. Mapping it with the
  // painter's own transform lets one constant serve the 38 and 380 pixel pictures alike, and
  // toPoint() rounds to the nearest pixel.
  return SpeedPulsePainter::transformFor(size).map(QPointF(335, 361)).toPoint();
}

TEST(ScreenshotTest, Logo) {
  // The small size is the one the widget has below; the other is ten times larger, so scaling is
  // checked as well.
  for (int size : {38, 380}) {
    SCOPED_TRACE(size);
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory. Without this fill the corner checks would compare
    // against arbitrary pixels.
    image.fill(kDarkWindow);
    QPainter painter(&image);
    SpeedPulsePainter().paint(painter, QSizeF(size, size));
    // Ends painting explicitly, so that the image is complete before its pixels are read and it is
    // saved.
    painter.end();
    // The mark leaves the corners to the background and draws its cursor block.
    for (QPoint corner :
         {QPoint(0, 0), QPoint(size - 1, 0), QPoint(0, size - 1), QPoint(size - 1, size - 1)}) {
      EXPECT_EQ(colourAt(image, corner), kDarkWindow.name().toStdString());
    }
    EXPECT_EQ(colourAt(image, cursorBlockCentre(QSizeF(size, size))), kCursorBlock.name().toStdString());
    QString path = outputPath(QStringLiteral("logo_%1.png").arg(size));
    ASSERT_TRUE(image.save(path)) << path.toStdString();
  }
  // The widget itself, as placed in a page.
  TernovaLogoWidget logo;
  // grab() renders the widget without a visible window, so nothing has to be shown or waited for
  // here.
  const QImage picture = logo.grab().toImage();
  // The grabbed size is in device pixels, so this expects a device pixel ratio of 1 as well as a
  // 38 by 38 widget.
  EXPECT_EQ(picture.size(), QSize(38, 38));
  EXPECT_EQ(colourAt(picture, cursorBlockCentre(QSizeF(38, 38))), kCursorBlock.name().toStdString());
  ASSERT_TRUE(picture.save(outputPath("logo_widget.png")));
}

TEST(ScreenshotTest, TerminalWithColouredText) {
  TerminalView view;
  view.resize(900, 420);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  SgrSanitizer sanitizer;
  std::string text = "\x1b[1;36mTernova SSH Client v0.1.0 (Powered by TREL)\x1b[0m\r\n";
  text += "\x1b[90mManaging ~/.trel directory ecosystem\x1b[0m\r\n";
  text +=
      "\x1b[1;31m[Error] bold red\x1b[0m  \x1b[1;34m[Info] bold blue\x1b[0m  \x1b[1;33m[Notice] bold "
      "yellow\x1b[0m\r\n";
  // Uses the colon forms of SGR: 4:3 for a curly underline and 38:2::255:128:0 for a direct colour
  // with an empty colour space. The sanitizer turns them into 4 and 38;2;255;128;0 before the view
  // sees them.
  text +=
      "\x1b[1;32m$ \x1b[0mls -la   \x1b[4:3mcurly underline (sanitized)\x1b[0m  "
      "\x1b[38:2::255:128:0morange\x1b[0m\r\n";
  // Codes 40 to 47 set the normal backgrounds and 100 to 107 the bright ones. The blanks around
  // each number leave cells filled with the plain background colour, which the pixel count below
  // relies on.
  for (int i = 0; i < 8; ++i) text += "\x1b[" + std::to_string(40 + i) + "m  " + std::to_string(i) + "  ";
  text += "\x1b[0m\r\n";
  for (int i = 0; i < 8; ++i) text += "\x1b[" + std::to_string(100 + i) + "m  " + std::to_string(i + 8) + " ";
  text += "\x1b[0m\r\n";
  for (int i = 0; i < 8; ++i) text += "\x1b[" + std::to_string(30 + i) + "mcolour" + std::to_string(i) + " ";
  text += "\x1b[0m\r\n";
  for (int i = 0; i < 8; ++i) text += "\x1b[" + std::to_string(90 + i) + "mbright" + std::to_string(i) + " ";
  text += "\x1b[0m\r\nUTF-8: caf\xC3\xA9 \xE2\x86\x94 \xE2\x94\x80\xE2\x94\x80 \xE2\x96\x88 done\r\n";
  view.write(sanitizer.process(text) + sanitizer.flush());
  // "done" is the last word written, so once it is on the screen all the lines before it have been
  // processed too.
  ASSERT_TRUE(waitUntil([&] { return view.screenText().contains("done"); }));
  const QStringList lines = view.screenText().split('\n');
  // Nine lines were written and index 8 is read below, so a shorter screen must stop the test
  // here.
  ASSERT_GE(lines.size(), 9);
  EXPECT_EQ(lines[0].toStdString(), "Ternova SSH Client v0.1.0 (Powered by TREL)");
  EXPECT_EQ(lines[3].toStdString(), "$ ls -la   curly underline (sanitized)  orange");
  // The text written ends in a blank after "colour7"; the expected line has none, so screenText()
  // is relied on to drop trailing blanks.
  EXPECT_EQ(lines[6].toStdString(), "colour0 colour1 colour2 colour3 colour4 colour5 colour6 colour7");
  EXPECT_EQ(lines[8].toStdString(),
            "UTF-8: caf\xC3\xA9 \xE2\x86\x94 \xE2\x94\x80\xE2\x94\x80 \xE2\x96\x88 done");

  // Each of the sixteen colours fills the cells written on it once the screen is
  // drawn; the screen's own background and the frame around it are the palette's.
  namespace palette = theme::terminal;
  std::vector<QColor> colours(palette::kNormal.begin(), palette::kNormal.end());
  colours.insert(colours.end(), palette::kBright.begin(), palette::kBright.end());
  QImage picture;
  // Captures the picture by reference and so judges the latest grab. It returns the names of
  // colours with fewer than 100 pixels, and "background" when that colour covers less than half of
  // the picture. An empty result means success.
  auto missingColours = [&] {
    QHash<QRgb, int> pixels;
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x) ++pixels[picture.pixel(x, y)];
    }
    std::string missing;
    for (const QColor& colour : colours) {
      if (pixels.value(colour.rgb()) < 100) missing += colour.name().toStdString() + " ";
    }
    if (pixels.value(palette::kBackground.rgb()) < picture.width() * picture.height() / 2)
      missing += "background";
    return missing;
  };
  // The text can be in the screen before it is painted, so each round takes a new grab. On failure
  // the message lists what the last grab still lacked.
  EXPECT_TRUE(waitUntil([&] {
    picture = view.grab().toImage();
    return missingColours().empty();
  })) << "too few pixels of "
      << missingColours();
  EXPECT_EQ(colourAt(picture, QPoint(0, 0)), palette::kFrame.name().toStdString());
  ASSERT_TRUE(picture.save(outputPath("terminal.png")));
}

TEST(ScreenshotTest, SharedWidgets) {
  QWidget window;
  window.resize(520, 260);
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x18, 0x18, 0x25));
  dark.setColor(QPalette::WindowText, Qt::white);
  dark.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x2E));
  dark.setColor(QPalette::Text, Qt::white);
  window.setPalette(dark);
  window.setAutoFillBackground(true);
  // The layout belongs to the window, and what is added to it becomes a child of the window. The
  // window's destructor therefore frees these widgets, and none may be deleted by hand.
  auto* column = new QVBoxLayout(&window);
  auto* row = new QHBoxLayout;
  auto* logo = new TernovaLogoWidget;
  row->addWidget(logo);
  row->addWidget(new Badge("Live", QColor(0x81, 0xC7, 0x84)));
  row->addWidget(new Badge("Unverified", QColor(0xF9, 0xE2, 0xAF)));
  // Text that looks like markup, so the saved picture shows whether the badge draws the tags
  // literally. No assertion covers it.
  row->addWidget(new Badge("<b>not bold</b>", QColor(0xF3, 0x8B, 0xA8)));
  row->addStretch(1);
  column->addLayout(row);
  auto* host = new LabeledField("Host");
  host->setHint("e.g. 192.168.1.10");
  column->addWidget(host);
  auto* alias = new LabeledField("Alias");
  alias->lineEdit()->setText("web-prod");
  column->addWidget(alias);
  column->addStretch(1);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Shown after the window is exposed. The sample point below is taken once from the message's
  // geometry and used directly as a position in the window's picture.
  FloatingMessage* message = FloatingMessage::showFailure(&window, "SSHAuthException: Authentication failed");
  // Inside the message's padding, clear of its rounded corner and its text.
  const QPoint inMessage = message->geometry().topLeft() + QPoint(8, 8);
  const QColor failureRed(0xE5, 0x39, 0x35);
  QImage picture;
  // Ends only when the pixel equals the red exactly, so a blend with the background does not count
  // as shown.
  EXPECT_TRUE(waitUntil([&] {
    picture = window.grab().toImage();
    return picture.pixelColor(inMessage) == failureRed;
  })) << colourAt(picture, inMessage);
  EXPECT_EQ(message->text().toStdString(), "SSHAuthException: Authentication failed");
  EXPECT_EQ(colourAt(picture, QPoint(1, 1)), kDarkWindow.name().toStdString());
  // The block's position is relative to the logo, so mapTo() moves it to where the layout put the
  // logo in the window.
  EXPECT_EQ(colourAt(picture, logo->mapTo(&window, cursorBlockCentre(QSizeF(logo->size())))),
            kCursorBlock.name().toStdString());
  ASSERT_TRUE(picture.save(outputPath("widgets.png")));
}

TEST(ScreenshotTest, ProfileSidebar) {
  ProfileSidebarContent content;
  ConfigHostItem web;
  web.alias = "web-prod";
  web.hostName = "10.0.0.5";
  web.port = 2222;
  web.user = "deploy";
  web.isKnown = true;
  web.hasSavedPassword = true;
  web.identityFiles = {"/home/u/.trel/id_ed25519"};
  // Copies the first host and then changes the fields that should differ; user, port type and
  // identity files carry over, so new fields set on web above reach db too.
  ConfigHostItem db = web;
  db.alias = "db";
  db.hostName = "db.internal";
  db.port = 22;
  db.isKnown = false;
  db.hasSavedPassword = false;
  content.hosts = {web, db};
  content.selectedAlias = "db";
  content.localProfiles = {{"dev", "/bin/zsh", "~/src"}, {"scratch", "/bin/bash", ""}};
  trel::MuxSessionInfo live;
  live.name = "dev-1";
  live.group = "dev";
  // Both sessions share the group "dev", which is also the name of the first local profile;
  // "scratch" has no live session.
  trel::MuxSessionInfo second = live;
  second.name = "dev-2";
  content.liveSessions = {live, second};
  FileManagerProfile files;
  files.name = "sync";
  files.left.type = FileManagerPaneType::kSsh;
  files.left.sshProfileAlias = "web-prod";
  files.right.type = FileManagerPaneType::kLocal;
  content.fileManagers = {files};

  // Fixes the clock before the sidebar exists, so that pulsing dots are drawn in the same phase on
  // every run.
  PulsingDot::setClockForTesting(550);
  ProfileSidebar sidebar({});
  sidebar.resize(370, 400);
  sidebar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sidebar));
  sidebar.setContent(content);
  // Grabbing before the sidebar has settled could catch it halfway through applying the content.
  ASSERT_TRUE(waitUntil([&] { return sidebar.isSettled(); }));
  const QImage picture = sidebar.grab().toImage();
  PulsingDot::setClockForTesting(std::nullopt);
  ASSERT_TRUE(picture.save(outputPath("profile_sidebar.png")));

  // Replaces the filled content on the same widget, so this also exercises the removal of existing
  // entries.
  sidebar.setContent({});
  ASSERT_TRUE(waitUntil([&] { return sidebar.isSettled(); }));
  ASSERT_TRUE(sidebar.grab().save(outputPath("profile_sidebar_empty.png")));
}

}  // namespace
}  // namespace ternova
