#include "terminal/terminal_view.h"

#include <termios.h>

#include <qtermwidget5/qtermwidget.h>
#include <QAction>
#include <QBuffer>
#include <QEvent>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "terminal/pty_writer.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

QString rgb(const QColor& c) {
  return QStringLiteral("%1,%2,%3").arg(c.red()).arg(c.green()).arg(c.blue());
}

QString section(const QString& name, const QColor& color) {
  return QStringLiteral("[%1]\nColor=%2\n\n").arg(name, rgb(color));
}

// The emulator reads colour schemes from files; ours is written once per process.
QString colorSchemePath() {
  static QTemporaryDir dir;
  static const QString path = [] {
    namespace p = theme::terminal;
    QString text = QStringLiteral("[General]\nDescription=Ternova\nOpacity=1\n\n");
    text += section("Background", p::kBackground) + section("BackgroundIntense", p::kBackground) +
            section("BackgroundFaint", p::kBackground);
    text += section("Foreground", p::kForeground) + section("ForegroundIntense", p::kForeground) +
            section("ForegroundFaint", p::kForeground.darker(150));
    for (int i = 0; i < 8; ++i) {
      text += section(QStringLiteral("Color%1").arg(i), p::kNormal[i]);
      text += section(QStringLiteral("Color%1Intense").arg(i), p::kBright[i]);
      text += section(QStringLiteral("Color%1Faint").arg(i), p::kNormal[i].darker(150));
    }
    QString file = dir.filePath(QStringLiteral("Ternova.colorscheme"));
    QFile out(file);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) out.write(text.toUtf8());
    return file;
  }();
  return path;
}

// The font as the terminal wants it: a monospace hint and its point size.
QFont styled(QFont font, qreal pointSize) {
  font.setStyleHint(QFont::Monospace);
  font.setPointSizeF(pointSize);
  return font;
}

}  // namespace

QStringList terminalFontFamilies() {
  return {QStringLiteral("SF Mono"),  QStringLiteral("Menlo"),           QStringLiteral("Monaco"),
          QStringLiteral("Consolas"), QStringLiteral("Liberation Mono"), QStringLiteral("Courier New"),
          QStringLiteral("monospace")};
}

QFont chooseFixedPitchFont(const QStringList& families, qreal pointSize) {
  // fontconfig answers every name with some font, often a proportional one: judge the font
  // actually matched, not the name asked for.
  const QFontDatabase database;
  for (const QString& family : families) {
    if (!database.hasFamily(family) || !database.isFixedPitch(family)) continue;
    QFont font = styled(QFont(family), pointSize);
    const QFontInfo matched(font);
    if (matched.fixedPitch() && matched.family().compare(family, Qt::CaseInsensitive) == 0) return font;
  }
  QFont system = styled(QFontDatabase::systemFont(QFontDatabase::FixedFont), pointSize);
  if (QFontInfo(system).fixedPitch()) return system;
  // Platforms without a theme (offscreen) may name a proportional font there.
  for (const QString& family : database.families()) {
    if (!database.isFixedPitch(family)) continue;
    QFont font = styled(QFont(family), pointSize);
    if (QFontInfo(font).fixedPitch()) return font;
  }
  return system;  // no fixed-pitch font is installed at all
}

// The emulator is made without a parent and only then put into the layout:
// made as this widget's child, it took about 15% longer over a flood of output
// than one made on its own and fed the same way, all of it in the emulator's
// own handling of the text (its memory allocations), not in painting.
TerminalView::TerminalView(QWidget* parent) : QWidget(parent), term_(new QTermWidget(0)) {
  setAutoFillBackground(true);
  QPalette frame = palette();
  frame.setColor(QPalette::Window, theme::terminal::kFrame);
  setPalette(frame);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(theme::kTerminalMargins);
  layout->addWidget(term_);
  setFocusProxy(term_);

  term_->setTerminalFont(chooseFixedPitchFont(terminalFontFamilies(), kFontPointSize));
  term_->setColorScheme(colorSchemePath());
  term_->setHistorySize(kDefaultScrollback);
  term_->setKeyboardCursorShape(QTermWidget::KeyboardCursorShape::BlockCursor);
  term_->setBlinkingCursor(false);
  term_->setScrollBarPosition(QTermWidget::ScrollBarRight);
  term_->setTerminalSizeHint(false);
  term_->setFlowControlEnabled(false);
  term_->setFlowControlWarningEnabled(false);
  term_->setMargin(0);
  term_->setContextMenuPolicy(Qt::NoContextMenu);
  startEmulator();

  connect(term_, &QTermWidget::sendData, this,
          [this](const char* data, int size) { emit keyboardOutput(QByteArray(data, size)); });

  // Ctrl+C and Ctrl+V belong to the remote program; copy and paste take Shift too.
  auto* copy = new QAction(tr("Copy"), this);
  copy->setShortcuts({QKeySequence(QStringLiteral("Ctrl+Shift+C"), QKeySequence::PortableText)});
  copy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  connect(copy, &QAction::triggered, this, &TerminalView::copySelection);
  addAction(copy);
  auto* pasteAction = new QAction(tr("Paste"), this);
  pasteAction->setShortcuts({QKeySequence(QStringLiteral("Ctrl+Shift+V"), QKeySequence::PortableText),
                             QKeySequence(QStringLiteral("Shift+Ins"), QKeySequence::PortableText)});
  pasteAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  connect(pasteAction, &QAction::triggered, this, &TerminalView::paste);
  addAction(pasteAction);

  term_->installEventFilter(this);
  for (QWidget* child : term_->findChildren<QWidget*>()) child->installEventFilter(this);
}

TerminalView::~TerminalView() = default;

void TerminalView::startEmulator() {
  term_->startTerminalTeletype();
  const int slaveFd = term_->getPtySlaveFd();
  if (slaveFd < 0) return;
  // Raw mode: no "\n" to "\r\n" translation, no echo, no flow control.
  termios mode{};
  if (tcgetattr(slaveFd, &mode) == 0) {
    cfmakeraw(&mode);
    tcsetattr(slaveFd, TCSANOW, &mode);
  }
  // The emulator reads the master on this thread; the writes go on in a thread of their own.
  writer_ = std::make_unique<PtyWriter>(slaveFd, static_cast<std::size_t>(kDrainedBytes));
  connect(writer_.get(), &PtyWriter::drained, this, &TerminalView::drained);
  // The emulator gives each block it reads as Latin-1 text: one character per byte.
  connect(term_, &QTermWidget::receivedData, this,
          [this](const QString& block) { bytesRead_ += static_cast<std::uint64_t>(block.size()); });
}

void TerminalView::write(std::string&& bytes) {
  if (!writer_ || writer_->failed()) return;
  bytesWritten_ += bytes.size();
  writer_->write(std::move(bytes));
}

std::string TerminalView::outputBuffer() {
  return writer_ ? writer_->buffer() : std::string();
}

qsizetype TerminalView::pendingOutputBytes() const noexcept {
  return writer_ ? static_cast<qsizetype>(writer_->pendingBytes()) : 0;
}

bool TerminalView::outputShown() const noexcept {
  // After a failed write nothing more arrives.
  return !writer_ || writer_->failed() || bytesRead_ >= bytesWritten_;
}

void TerminalView::setScrollbackLimit(int lines) {
  term_->setHistorySize(lines);
}

int TerminalView::scrollbackLimit() const {
  return term_->historySize();
}

int TerminalView::columns() const {
  return term_->screenColumnsCount();
}

int TerminalView::rows() const {
  return term_->screenLinesCount();
}

int TerminalView::pixelWidth() const {
  return std::max(0, columns()) * QFontMetrics(term_->getTerminalFont()).horizontalAdvance(QLatin1Char('M'));
}

int TerminalView::pixelHeight() const {
  return std::max(0, rows()) * QFontMetrics(term_->getTerminalFont()).height();
}

QString TerminalView::screenText() const {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  term_->saveHistory(&buffer);
  // The dump holds the scroll-back first, then the screen (and may end with an extra blank
  // line). A line that wrapped comes as one text line over several rows: count its rows to
  // find where the screen starts, and give the screen's part of it as one line.
  const int width = columns();
  const int first = term_->historyLinesCount();
  const int last = first + rows();
  QStringList lines;
  int row = 0;
  for (const QString& line : QString::fromUtf8(buffer.data()).split(QLatin1Char('\n'))) {
    const int count = width > 0 ? std::max<int>(1, (line.size() + width - 1) / width) : 1;
    if (row + count > first && row < last) {
      const int from = std::max(row, first) - row;
      const int to = std::min(row + count, last) - row;
      lines.append(width > 0 ? line.mid(from * width, (to - from) * width) : line);
    }
    row += count;
  }
  for (QString& line : lines) {
    int end = line.size();
    while (end > 0 && line.at(end - 1).isSpace()) --end;
    line.truncate(end);
  }
  while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines.join(QLatin1Char('\n'));
}

QString TerminalView::selectedText() const {
  return term_->selectedText(true);
}

void TerminalView::selectAll() {
  term_->setSelectionStart(0, 0);
  term_->setSelectionEnd(term_->historyLinesCount() + rows(), columns());
}

void TerminalView::clear() {
  term_->clear();
}

void TerminalView::copySelection() {
  term_->copyClipboard();
}

void TerminalView::paste() {
  term_->pasteClipboard();
}

QFont TerminalView::terminalFont() const {
  return term_->getTerminalFont();
}

QWidget* TerminalView::inputWidget() const {
  QWidget* proxy = term_->focusProxy();
  return proxy != nullptr ? proxy : term_;
}

bool TerminalView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize || event->type() == QEvent::Show) scheduleSizeCheck();
  return QWidget::eventFilter(watched, event);
}

void TerminalView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  term_->setFocus();
  scheduleSizeCheck();
}

void TerminalView::scheduleSizeCheck() {
  if (sizeCheckQueued_) return;
  sizeCheckQueued_ = true;
  QTimer::singleShot(0, this, &TerminalView::checkSize);
}

void TerminalView::checkSize() {
  sizeCheckQueued_ = false;
  int c = columns();
  int r = rows();
  if (c <= 0 || r <= 0 || (c == lastColumns_ && r == lastRows_)) return;
  lastColumns_ = c;
  lastRows_ = r;
  emit sizeChanged(c, r, pixelWidth(), pixelHeight());
}

}  // namespace ternova
