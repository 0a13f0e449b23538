#include "page/status_chip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "widgets/plain_text.h"

namespace ternova {

StatusChip::StatusChip(QWidget* parent) : QWidget(parent), label_(makePlainLabel({}, this)) {
  auto* row = new QHBoxLayout(this);
  // Room for the dot on the left.
  row->setContentsMargins(12 + 2 * kDotRadius + 8, 4, 12, 4);
  row->addWidget(label_);
  QFont font = label_->font();
  font.setPointSizeF(10.5);
  font.setWeight(QFont::Medium);
  label_->setFont(font);
  label_->setStyleSheet(QStringLiteral("color: #E0E0E0;"));
}

void StatusChip::setState(const QString& text, const QColor& dotColor) {
  label_->setText(text);
  dotColor_ = dotColor;
  update();
}

QString StatusChip::text() const {
  return label_->text();
}

void StatusChip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(QColor(255, 255, 255, 30), 1));
  painter.setBrush(QColor(0x1E, 0x1E, 0x2E));
  painter.drawRoundedRect(frame, frame.height() / 2, frame.height() / 2);
  painter.setPen(Qt::NoPen);
  painter.setBrush(dotColor_);
  painter.drawEllipse(QPointF(12 + kDotRadius, height() / 2.0), kDotRadius, kDotRadius);
}

}  // namespace ternova
