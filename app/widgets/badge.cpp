/*
 * Paints a text tag whose fill and border both derive from one colour. The setters store the value
 * and schedule a repaint. A new text also makes the layout ask for the size again, which
 * sizeHint() measures in the same font that paintEvent() draws with.
 */
#include "widgets/badge.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include "widgets/theme.h"

namespace ternova {
namespace {
constexpr int kPadX = 6;
constexpr int kPadY = 2;
constexpr qreal kBorder = 0.8;
constexpr qreal kRadius = 4.0;
}  // namespace

Badge::Badge(const QString& text, const QColor& color, QWidget* parent)
    : QWidget(parent), text_(text), color_(color) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(text);
}

void Badge::setText(const QString& text) {
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void Badge::setColor(const QColor& color) {
  color_ = color;
  update();
}

QFont Badge::badgeFont() const {
  QFont f = font();
  f.setPointSizeF(theme::kLabelPointSize);
  f.setWeight(QFont::DemiBold);
  return f;
}

QSize Badge::sizeHint() const {
  QFontMetrics metrics(badgeFont());
  return {metrics.horizontalAdvance(text_) + 2 * kPadX, metrics.height() + 2 * kPadY};
}

void Badge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The pen is centred on the outline, so the box shrinks by half the border width (0.4) on each
  // side to keep the outer half from being clipped.
  QRectF box = QRectF(rect()).adjusted(kBorder / 2, kBorder / 2, -kBorder / 2, -kBorder / 2);
  QColor fill = color_;
  // Scales the colour's own alpha: a colour at 0.5 gives a fill at 0.09.
  fill.setAlphaF(color_.alphaF() * 0.18);
  QColor edge = color_;
  edge.setAlphaF(color_.alphaF() * 0.40);
  painter.setPen(QPen(edge, kBorder));
  painter.setBrush(fill);
  painter.drawRoundedRect(box, kRadius, kRadius);
  painter.setFont(badgeFont());
  painter.setPen(color_);
  // drawText with a plain string never interprets markup.
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text_);
}

}  // namespace ternova
