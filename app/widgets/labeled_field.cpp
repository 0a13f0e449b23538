/*
 * Draws an outlined text field whose label sits in a gap of the outline's top edge. The frameless
 * QLineEdit child does the editing, while the surrounding widget paints outline and label itself
 * in paintEvent. An event filter on the editor links the two: a focus change there triggers a
 * repaint here in the other colour and pen width. The label font's height sets both the layout's
 * top margin and the outline's top, which keeps the text inside the frame.
 */
#include "widgets/labeled_field.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include "widgets/theme.h"

namespace ternova {
namespace {
const QColor& kIdle = theme::kFieldBorder;
const QColor& kFocused = theme::kPrimary;
constexpr int kLabelInset = 10;
constexpr qreal kRadius = 6.0;
}  // namespace

LabeledField::LabeledField(const QString& label, QWidget* parent)
    : QWidget(parent), label_(label), edit_(new QLineEdit(this)), row_(new QHBoxLayout(this)) {
  edit_->setFrame(false);
  edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
  QPalette transparent = edit_->palette();  // only the fill changes; text colours follow the parent
  // With an opaque base the editor would paint a filled box inside the outline.
  transparent.setColor(QPalette::Base, Qt::transparent);
  edit_->setPalette(transparent);
  edit_->installEventFilter(this);
  edit_->setAccessibleName(label);
  // The outline starts at half the label's height, so the same half is added to the top margin.
  // With a label 14 high, the editor starts 7 plus the normal spacing below the widget's top.
  row_->setContentsMargins(theme::kSpacingXl, labelHeight() / 2 + theme::kSpacing, theme::kSpacing,
                           theme::kSpacing);
  row_->setSpacing(theme::kSpacingS);
  row_->addWidget(edit_, 1);
  // Focus given to the field goes on to the editor.
  setFocusProxy(edit_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LabeledField::setLabel(const QString& label) {
  label_ = label;
  edit_->setAccessibleName(label);
  update();
}

void LabeledField::setHint(const QString& hint) {
  edit_->setPlaceholderText(hint);
}

// Replaces the earlier widget, which is taken out of the row and deleted later by the event loop;
// null just clears the place.
void LabeledField::setTrailingWidget(QWidget* widget) {
  if (trailing_ != nullptr) {
    row_->removeWidget(trailing_);
    trailing_->deleteLater();
  }
  trailing_ = widget;
  if (widget != nullptr) {
    widget->setParent(this);
    row_->addWidget(widget, 0);
  }
}

QFont LabeledField::labelFont() const {
  QFont f = font();
  // A font sized in pixels reports a point size of -1, so the theme's small size is used then. A
  // 10 point font gives a label of 8.5.
  f.setPointSizeF(f.pointSizeF() > 0 ? f.pointSizeF() * 0.85 : theme::kSmallPointSize);
  return f;
}

int LabeledField::labelHeight() const {
  return QFontMetrics(labelFont()).height();
}

QSize LabeledField::sizeHint() const {
  QSize inner = row_->sizeHint();
  return {std::max(inner.width(), 160), inner.height()};
}

QSize LabeledField::minimumSizeHint() const {
  return {80, row_->minimumSize().height()};
}

void LabeledField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  bool focused = edit_->hasFocus();
  QColor color = focused ? kFocused : kIdle;
  QFontMetrics metrics(labelFont());
  int top = labelHeight() / 2;
  // The half pixel puts the one pixel line on whole pixels. At 200 by 48 with a label 14 high, the
  // outline runs from (0.5, 7.5) to (199.5, 47.5).
  QRectF outline = QRectF(rect()).adjusted(0.5, top + 0.5, -0.5, -0.5);

  // The outline with a gap where the label sits on it.
  QString text = metrics.elidedText(label_, Qt::ElideRight, width() - 2 * kLabelInset - 8);
  // The gap leaves 3 pixels on either side of the label: text 60 wide starting at 10 opens it from
  // 7 to 73.
  qreal gapStart = kLabelInset - 3;
  qreal gapEnd = kLabelInset + metrics.horizontalAdvance(text) + 3;
  QPainterPath path;
  path.addRoundedRect(outline, kRadius, kRadius);
  QPainterPath gap;
  gap.addRect(QRectF(gapStart, 0, gapEnd - gapStart, top + 2));
  // Clips to the whole widget minus the gap, so the outline can be drawn as one rounded rectangle
  // and still stay open behind the label.
  painter.setClipPath(QPainterPath().united([&] {
    QPainterPath all;
    all.addRect(rect());
    return all.subtracted(gap);
  }()));
  painter.setPen(QPen(color, focused ? 2.0 : 1.0));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(path);
  // The label lies within the gap, so the clip has to go before the text is drawn.
  painter.setClipping(false);

  painter.setFont(labelFont());
  painter.setPen(color);
  painter.drawText(QRect(kLabelInset, 0, width() - kLabelInset, metrics.height()),
                   Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

bool LabeledField::eventFilter(QObject* watched, QEvent* event) {
  // The editor holds the focus, so its change is what must cause the repaint. The event is passed
  // on and still reaches the editor.
  if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
  return QWidget::eventFilter(watched, event);
}

}  // namespace ternova
