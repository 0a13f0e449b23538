#include "page/tab_indicator.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVariantAnimation>

#include "page/console_tab.h"

namespace ternova {
namespace {

namespace colors = indicator_colors;

/// The dot of the session row: green when connected, orange while the status
/// says it is connecting, else grey.
QColor sessionDotColor(const ConsoleTab& tab) {
  if (tab.isConnected()) return colors::kDotGreen;
  if (tab.status == QLatin1String("Connecting...")) return colors::kOrange;
  return colors::kGrey;
}

TabIndicatorSpec editorIndicator(const ConsoleTab& tab) {
  const EditorDocument* document = tab.fileEditorSession.get();
  const bool binary = document != nullptr && document->isBinary();
  const bool readOnly = document != nullptr && document->readOnly();
  Glyph glyph = binary ? Glyph::chip : readOnly ? Glyph::document : Glyph::code;
  QColor color = binary ? colors::kPurple : readOnly ? colors::kCyan : colors::kGreen;
  if (tab.isDirtyFile()) color = colors::kAmber;
  return {glyph, color};
}

QPen strokePen(const QColor& color, qreal width) {
  QPen pen(color, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// Each glyph is drawn on a 16 by 16 grid.
void drawBug(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.2));
  // Legs and antennae.
  for (qreal y : {7.5, 10.0, 12.5}) {
    p.drawLine(QPointF(4.2, y - 0.8), QPointF(2.0, y - 1.6));
    p.drawLine(QPointF(11.8, y - 0.8), QPointF(14.0, y - 1.6));
  }
  p.drawLine(QPointF(6.6, 3.6), QPointF(5.0, 1.6));
  p.drawLine(QPointF(9.4, 3.6), QPointF(11.0, 1.6));
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(8, 4.8), 2.4, 1.9);
  p.drawEllipse(QPointF(8, 10.2), 3.9, 4.7);
  // The seam between the wings.
  p.setPen(strokePen(QColor(0x18, 0x18, 0x25), 0.9));
  p.drawLine(QPointF(8, 6.6), QPointF(8, 14.4));
}

void drawCode(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.6));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({QPointF(5, 4.5), QPointF(1.5, 8), QPointF(5, 11.5)}));
  p.drawPolyline(QPolygonF({QPointF(11, 4.5), QPointF(14.5, 8), QPointF(11, 11.5)}));
  p.drawLine(QPointF(9.2, 3), QPointF(6.8, 13));
}

void drawDocument(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  QPainterPath page;
  page.moveTo(3.5, 1.5);
  page.lineTo(9.5, 1.5);
  page.lineTo(12.5, 4.5);
  page.lineTo(12.5, 14.5);
  page.lineTo(3.5, 14.5);
  page.closeSubpath();
  p.drawPath(page);
  p.drawPolyline(QPolygonF({QPointF(9.5, 1.5), QPointF(9.5, 4.5), QPointF(12.5, 4.5)}));
  p.setPen(strokePen(c, 1.1));
  p.drawLine(QPointF(5.5, 7.5), QPointF(10.5, 7.5));
  p.drawLine(QPointF(5.5, 9.8), QPointF(10.5, 9.8));
  p.drawLine(QPointF(5.5, 12.1), QPointF(8.8, 12.1));
}

void drawChip(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.1));
  for (qreal t : {5.5, 8.0, 10.5}) {
    p.drawLine(QPointF(t, 1.2), QPointF(t, 3.5));
    p.drawLine(QPointF(t, 12.5), QPointF(t, 14.8));
    p.drawLine(QPointF(1.2, t), QPointF(3.5, t));
    p.drawLine(QPointF(12.5, t), QPointF(14.8, t));
  }
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(3.5, 3.5, 9, 9), 1.5, 1.5);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRect(QRectF(6, 6, 4, 4));
}

QPainterPath folderPath(QPointF origin, qreal w, qreal h) {
  QPainterPath path;
  const qreal x = origin.x(), y = origin.y();
  path.moveTo(x, y + 1);
  path.lineTo(x + w * 0.38, y + 1);
  path.lineTo(x + w * 0.5, y + 2.3);
  path.lineTo(x + w, y + 2.3);
  path.lineTo(x + w, y + h);
  path.lineTo(x, y + h);
  path.closeSubpath();
  return path;
}

void drawFolders(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.2));
  p.setBrush(Qt::NoBrush);
  p.drawPath(folderPath(QPointF(1, 1.5), 10, 8));
  QColor fill = c;
  fill.setAlphaF(0.35);
  p.setBrush(fill);
  p.drawPath(folderPath(QPointF(5, 5.5), 10, 9));
}

void drawTerminal(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(1.2, 2.2, 13.6, 11.6), 2, 2);
  p.setPen(strokePen(c, 1.5));
  p.drawPolyline(QPolygonF({QPointF(4, 5.8), QPointF(6.6, 8), QPointF(4, 10.2)}));
  p.drawLine(QPointF(8, 10.6), QPointF(11.8, 10.6));
}

void drawDot(QPainter& p, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(8, 8), 4, 4);
}

void drawSpinner(QPainter& p, const QColor& c, qreal angle) {
  QColor track = c;
  track.setAlphaF(0.22);
  p.setBrush(Qt::NoBrush);
  p.setPen(strokePen(track, 2));
  p.drawEllipse(QPointF(8, 8), 5.5, 5.5);
  p.setPen(strokePen(c, 2));
  // Qt counts arcs in sixteenths of a degree, anticlockwise; turn clockwise.
  p.drawArc(QRectF(2.5, 2.5, 11, 11), int(-angle * 16) + 90 * 16, -100 * 16);
}

void drawWarning(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.4));
  p.setBrush(Qt::NoBrush);
  p.drawPolygon(QPolygonF({QPointF(8, 1.8), QPointF(14.8, 14), QPointF(1.2, 14)}));
  p.setPen(strokePen(c, 1.6));
  p.drawLine(QPointF(8, 6.2), QPointF(8, 9.8));
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(8, 12), 0.95, 0.95);
}

void drawShieldCross(QPainter& p, const QColor& c) {
  QPainterPath shield;
  shield.moveTo(8, 1.2);
  shield.lineTo(14, 3.4);
  shield.cubicTo(14, 9.5, 11.5, 12.8, 8, 14.8);
  shield.cubicTo(4.5, 12.8, 2, 9.5, 2, 3.4);
  shield.closeSubpath();
  p.setPen(strokePen(c, 1.4));
  p.setBrush(Qt::NoBrush);
  p.drawPath(shield);
  p.setPen(strokePen(c, 1.6));
  p.drawLine(QPointF(5.8, 5.6), QPointF(10.2, 10));
  p.drawLine(QPointF(10.2, 5.6), QPointF(5.8, 10));
}

void drawChevron(QPainter& p, const QColor& c, Glyph direction) {
  p.setPen(strokePen(c, 1.7));
  p.setBrush(Qt::NoBrush);
  switch (direction) {
    case Glyph::chevronLeft:
      p.drawPolyline(QPolygonF({QPointF(10, 3.5), QPointF(5.5, 8), QPointF(10, 12.5)}));
      break;
    case Glyph::chevronRight:
      p.drawPolyline(QPolygonF({QPointF(6, 3.5), QPointF(10.5, 8), QPointF(6, 12.5)}));
      break;
    default:
      p.drawPolyline(QPolygonF({QPointF(3.5, 6), QPointF(8, 10.5), QPointF(12.5, 6)}));
      break;
  }
}

void drawCheck(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.8));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({QPointF(2.8, 8.4), QPointF(6.4, 12), QPointF(13.2, 4.2)}));
}

/// Lines of text with a cross: clearing a log.
void drawClearLog(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.4));
  p.drawLine(QPointF(1.8, 3.5), QPointF(12, 3.5));
  p.drawLine(QPointF(1.8, 7), QPointF(12, 7));
  p.drawLine(QPointF(1.8, 10.5), QPointF(7, 10.5));
  p.setPen(strokePen(c, 1.5));
  p.drawLine(QPointF(9.6, 10), QPointF(14, 14.4));
  p.drawLine(QPointF(14, 10), QPointF(9.6, 14.4));
}

void drawClose(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.5));
  p.drawLine(QPointF(4.5, 4.5), QPointF(11.5, 11.5));
  p.drawLine(QPointF(11.5, 4.5), QPointF(4.5, 11.5));
}

void drawLayers(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawPolygon(QPolygonF({QPointF(8, 1.8), QPointF(14.5, 5.4), QPointF(8, 9), QPointF(1.5, 5.4)}));
  p.drawPolyline(QPolygonF({QPointF(1.5, 8.3), QPointF(8, 11.9), QPointF(14.5, 8.3)}));
  p.drawPolyline(QPolygonF({QPointF(1.5, 11.2), QPointF(8, 14.8), QPointF(14.5, 11.2)}));
}

void drawOpenInNew(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF(
      {QPointF(7, 2.5), QPointF(2.5, 2.5), QPointF(2.5, 13.5), QPointF(13.5, 13.5), QPointF(13.5, 9)}));
  p.drawLine(QPointF(7.5, 8.5), QPointF(13.5, 2.5));
  p.drawPolyline(QPolygonF({QPointF(9.5, 2.5), QPointF(13.5, 2.5), QPointF(13.5, 6.5)}));
}

void drawLogIn(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({QPointF(9.5, 2.5), QPointF(13.5, 2.5), QPointF(13.5, 13.5), QPointF(9.5, 13.5)}));
  p.drawLine(QPointF(2, 8), QPointF(10, 8));
  p.drawPolyline(QPolygonF({QPointF(7, 5), QPointF(10, 8), QPointF(7, 11)}));
}

void drawPlus(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.8));
  p.drawLine(QPointF(8, 3), QPointF(8, 13));
  p.drawLine(QPointF(3, 8), QPointF(13, 8));
}

}  // namespace

TabIndicatorSpec tabIndicator(const ConsoleTab& tab, IndicatorForm form) {
  switch (tab.type) {
    case ConsoleTabType::debug:
      return {Glyph::bug, colors::kGreen};
    case ConsoleTabType::fileEditor:
      if (form == IndicatorForm::menu) return {Glyph::dot, sessionDotColor(tab)};
      return editorIndicator(tab);
    case ConsoleTabType::fileManager:
      return {Glyph::folders, tab.isConnected() ? colors::kCyan : colors::kGrey};
    case ConsoleTabType::local:
      return {Glyph::terminal, tab.isConnected() ? colors::kGreen : colors::kGrey};
    case ConsoleTabType::session:
      if (form == IndicatorForm::header && tab.isConnecting) return {Glyph::spinner, colors::kOrange};
      return {Glyph::dot, sessionDotColor(tab)};
  }
  return {};
}

void paintGlyph(QPainter& painter, const QRectF& box, Glyph glyph, const QColor& color, qreal angle) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal side = std::min(box.width(), box.height());
  painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  painter.scale(side / 16, side / 16);
  switch (glyph) {
    case Glyph::bug:
      drawBug(painter, color);
      break;
    case Glyph::code:
      drawCode(painter, color);
      break;
    case Glyph::document:
      drawDocument(painter, color);
      break;
    case Glyph::chip:
      drawChip(painter, color);
      break;
    case Glyph::folders:
      drawFolders(painter, color);
      break;
    case Glyph::terminal:
      drawTerminal(painter, color);
      break;
    case Glyph::dot:
      drawDot(painter, color);
      break;
    case Glyph::spinner:
      drawSpinner(painter, color, angle);
      break;
    case Glyph::warning:
      drawWarning(painter, color);
      break;
    case Glyph::shieldCross:
      drawShieldCross(painter, color);
      break;
    case Glyph::chevronLeft:
    case Glyph::chevronRight:
    case Glyph::chevronDown:
      drawChevron(painter, color, glyph);
      break;
    case Glyph::check:
      drawCheck(painter, color);
      break;
    case Glyph::clearLog:
      drawClearLog(painter, color);
      break;
    case Glyph::close:
      drawClose(painter, color);
      break;
    case Glyph::layers:
      drawLayers(painter, color);
      break;
    case Glyph::openInNew:
      drawOpenInNew(painter, color);
      break;
    case Glyph::logIn:
      drawLogIn(painter, color);
      break;
    case Glyph::plus:
      drawPlus(painter, color);
      break;
  }
  painter.restore();
}

QIcon glyphIcon(Glyph glyph, const QColor& color, int size) {
  QIcon icon;
  // Drawn at twice the size too, for high-density screens.
  for (int scale : {1, 2}) {
    QPixmap pixmap(size * scale, size * scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintGlyph(painter, QRectF(0, 0, size * scale, size * scale), glyph, color);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

TabIndicator::TabIndicator(QWidget* parent, int size)
    : QWidget(parent), size_(size), spin_(new QVariantAnimation(this)) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  spin_->setStartValue(0.0);
  spin_->setEndValue(360.0);
  spin_->setDuration(900);
  spin_->setLoopCount(-1);
  connect(spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    angle_ = value.toReal();
    update();
  });
}

void TabIndicator::setIndicator(const TabIndicatorSpec& indicator) {
  if (indicator == indicator_) return;
  indicator_ = indicator;
  updateAnimation();
  update();
}

bool TabIndicator::isAnimating() const {
  return spin_->state() == QAbstractAnimation::Running;
}

void TabIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintGlyph(painter, rect(), indicator_.glyph, indicator_.color, angle_);
}

void TabIndicator::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateAnimation();
}

void TabIndicator::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  updateAnimation();
}

void TabIndicator::updateAnimation() {
  const bool wanted = indicator_.glyph == Glyph::spinner && isVisible();
  if (wanted && spin_->state() != QAbstractAnimation::Running) {
    spin_->start();
  } else if (!wanted && spin_->state() != QAbstractAnimation::Stopped) {
    spin_->stop();
    angle_ = 0;
  }
}

}  // namespace ternova
