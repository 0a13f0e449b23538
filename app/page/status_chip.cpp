/*
 * Draws a pill with a coloured dot ahead of a text: a child label holds the text, while the dot's
 * colour is kept in the widget and painted by paintEvent.
 */
#include "page/status_chip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "widgets/plain_text.h"
#include "widgets/theme.h"

namespace ternova {

StatusChip::StatusChip(QWidget* parent) : QWidget(parent), label_(makePlainLabel({}, this)) {
  auto* row = new QHBoxLayout(this);
  // Room for the dot on the left.
  row->setContentsMargins(theme::kSpacingXl + 2 * kDotRadius + theme::kSpacing, theme::kSpacingS,
                          theme::kSpacingXl, theme::kSpacingS);
  row->addWidget(label_);
  QFont font = label_->font();
  font.setPointSizeF(theme::kBodyPointSize);
  font.setWeight(QFont::Medium);
  label_->setFont(font);
  label_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::css(theme::kChipText)));
}

void StatusChip::setState(const QString& text, const QColor& dotColor) {
  label_->setText(text);
  dotColor_ = dotColor;
  // The dot is not part of the label, so a new colour alone needs this repaint.
  update();
}

QString StatusChip::text() const {
  return label_->text();
}

void StatusChip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Half a pixel of inset keeps the 1 px border inside the widget and on whole pixels. At a height
  // of 30 the radius is 14.5, which rounds the ends fully.
  QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(theme::withAlpha(theme::kWhite, 30), 1));
  painter.setBrush(theme::kSurface);
  painter.drawRoundedRect(frame, frame.height() / 2, frame.height() / 2);
  painter.setPen(Qt::NoPen);
  painter.setBrush(dotColor_);
  painter.drawEllipse(QPointF(12 + kDotRadius, height() / 2.0), kDotRadius, kDotRadius);
}

}  // namespace ternova
