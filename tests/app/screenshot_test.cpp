// Writes pictures of the logo, the terminal view and the shared widgets into
// the build tree for people to look at (tests/app/screenshots/).
#include <gtest/gtest.h>

#include <QDir>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include "core/sgr_sanitizer.h"
#include "logo/logo_painter.h"
#include "qt_test_util.h"
#include "terminal/terminal_view.h"
#include "widgets/badge.h"
#include "widgets/floating_message.h"
#include "widgets/labeled_field.h"

namespace ternova {
namespace {

using testing_util::waitUntil;

QString outputPath(const QString& name) {
  QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  return QStringLiteral(TERNOVA_SCREENSHOT_DIR "/") + name;
}

TEST(ScreenshotTest, Logo) {
  for (int size : {38, 380}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(0x18, 0x18, 0x25));
    QPainter painter(&image);
    SpeedPulsePainter().paint(painter, QSizeF(size, size));
    painter.end();
    QString path = outputPath(QStringLiteral("logo_%1.png").arg(size));
    ASSERT_TRUE(image.save(path)) << path.toStdString();
  }
  // The widget itself, as placed in a page.
  TernovaLogoWidget logo;
  ASSERT_TRUE(logo.grab().save(outputPath("logo_widget.png")));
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
  text +=
      "\x1b[1;32m$ \x1b[0mls -la   \x1b[4:3mcurly underline (sanitized)\x1b[0m  "
      "\x1b[38:2::255:128:0morange\x1b[0m\r\n";
  for (int i = 0; i < 8; ++i) text += "\x1b[" + std::to_string(40 + i) + "m  " + std::to_string(i) + "  ";
  text += "\x1b[0m\r\n";
  for (int i = 0; i < 8; ++i) text += "\x1b[" + std::to_string(100 + i) + "m  " + std::to_string(i + 8) + " ";
  text += "\x1b[0m\r\n";
  for (int i = 0; i < 8; ++i) text += "\x1b[" + std::to_string(30 + i) + "mcolour" + std::to_string(i) + " ";
  text += "\x1b[0m\r\n";
  for (int i = 0; i < 8; ++i) text += "\x1b[" + std::to_string(90 + i) + "mbright" + std::to_string(i) + " ";
  text += "\x1b[0m\r\nUTF-8: caf\xC3\xA9 \xE2\x86\x94 \xE2\x94\x80\xE2\x94\x80 \xE2\x96\x88 done\r\n";
  view.write(sanitizer.process(text) + sanitizer.flush());
  ASSERT_TRUE(waitUntil([&] { return view.screenText().contains("done"); }));
  testing_util::pump(std::chrono::milliseconds(100));
  ASSERT_TRUE(view.grab().save(outputPath("terminal.png")));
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
  auto* column = new QVBoxLayout(&window);
  auto* row = new QHBoxLayout;
  row->addWidget(new TernovaLogoWidget);
  row->addWidget(new Badge("Live", QColor(0x81, 0xC7, 0x84)));
  row->addWidget(new Badge("Unverified", QColor(0xF9, 0xE2, 0xAF)));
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
  FloatingMessage::showFailure(&window, "SSHAuthException: Authentication failed");
  testing_util::pump(std::chrono::milliseconds(100));
  ASSERT_TRUE(window.grab().save(outputPath("widgets.png")));
}

}  // namespace
}  // namespace ternova
