#include "ternova_app.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

#include "bridge/qt_executor.h"
#include "logo/logo_painter.h"
#include "terminal/terminal_view.h"
#include "widgets/floating_message.h"
#include "widgets/plain_text.h"

namespace ternova {
namespace {

// The app's one dark theme.
QPalette darkPalette() {
  QPalette p;
  const QColor page(0x18, 0x18, 0x25);
  const QColor surface(0x1E, 0x1E, 0x2E);
  const QColor primary(0x64, 0xB5, 0xF6);
  p.setColor(QPalette::Window, page);
  p.setColor(QPalette::WindowText, Qt::white);
  p.setColor(QPalette::Base, surface);
  p.setColor(QPalette::AlternateBase, QColor(0x12, 0x12, 0x12));
  p.setColor(QPalette::Text, Qt::white);
  p.setColor(QPalette::Button, surface);
  p.setColor(QPalette::ButtonText, Qt::white);
  p.setColor(QPalette::Highlight, primary);
  p.setColor(QPalette::HighlightedText, Qt::black);
  p.setColor(QPalette::ToolTipBase, surface);
  p.setColor(QPalette::ToolTipText, Qt::white);
  p.setColor(QPalette::PlaceholderText, QColor(0x9E, 0x9E, 0x9E));
  p.setColor(QPalette::Link, primary);
  return p;
}

}  // namespace

TernovaApp::TernovaApp(QObject* parent)
    : QObject(parent),
      dialogs_(std::make_unique<QtDialogService>()),
      actions_(
          QtExecutor(this, network_.context()), [this](const QString& line) { log(line); },
          [this](const QString& text) {
            if (rootView_) FloatingMessage::showFailure(rootView_, text);
          }) {}

TernovaApp::~TernovaApp() {
  // Completions the network thread posted last still run, on a live app.
  network_.shutdown();
}

asio::any_io_executor TernovaApp::uiExecutor() const {
  auto* self = const_cast<TernovaApp*>(this);
  return QtExecutor(self, self->network_.context());
}

QWidget* TernovaApp::createRootView(QWidget* parent) {
  auto* root = new QWidget(parent);
  root->setObjectName(QStringLiteral("ternovaRootView"));
  root->setPalette(darkPalette());
  root->setAutoFillBackground(true);
  // Small enough never to force the host's window to grow.
  root->setMinimumSize(320, 240);

  auto* header = new QWidget(root);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(16, 10, 16, 10);
  headerRow->setSpacing(10);
  headerRow->addWidget(new TernovaLogoWidget(header));
  QLabel* title = makePlainLabel(QString::fromUtf8(kTitle), header);
  QFont titleFont = title->font();
  titleFont.setPointSizeF(15);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  headerRow->addWidget(title);
  headerRow->addStretch(1);

  auto* console = new TerminalView(root);
  console->setScrollbackLimit(10000);
  console->write(
      "\x1b[1;36mTernova SSH Client v0.1.0 (Powered by TREL)\x1b[0m\r\n"
      "\x1b[90mManaging ~/.trel directory ecosystem\x1b[0m\r\n");

  auto* column = new QVBoxLayout(root);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(header);
  column->addWidget(console, 1);

  rootView_ = root;
  console_ = console;
  return root;
}

void TernovaApp::log(const QString& line) {
  if (!console_) return;
  QString coloured = line;
  if (line.startsWith(QLatin1String("[Error]")) || line.startsWith(QLatin1String("[Security Warning]"))) {
    coloured = QStringLiteral("\x1b[1;31m") + line + QStringLiteral("\x1b[0m");
  } else if (line.startsWith(QLatin1String("[Info]"))) {
    coloured = QStringLiteral("\x1b[1;34m") + line + QStringLiteral("\x1b[0m");
  } else if (line.startsWith(QLatin1String("[Notice]"))) {
    coloured = QStringLiteral("\x1b[1;33m") + line + QStringLiteral("\x1b[0m");
  } else if (line.startsWith(QLatin1String("$ "))) {
    coloured = QStringLiteral("\x1b[1;32m$ \x1b[0m") + line.mid(2);
  }
  console_->write((coloured + QStringLiteral("\r\n")).toUtf8());
}

}  // namespace ternova
