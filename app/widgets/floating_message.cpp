#include "widgets/floating_message.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

#include "widgets/plain_text.h"

namespace ternova {
namespace {
constexpr char kObjectName[] = "ternovaFloatingMessage";
constexpr int kMargin = 16;
}  // namespace

FloatingMessage::FloatingMessage(QWidget* window, const QString& text, Kind kind)
    : QFrame(window), label_(makePlainLabel(text, this)), kind_(kind) {
  setObjectName(kObjectName);
  setAttribute(Qt::WA_StyledBackground);
  label_->setWordWrap(true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 12, 16, 12);
  layout->addWidget(label_);
  const char* background = kind == Kind::kFailure ? "#E53935" : "#323244";
  const char* foreground = "#FFFFFF";
  setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 6px; } QLabel { color: %3; }")
                    .arg(kObjectName, background, foreground));
  window->installEventFilter(this);
}

FloatingMessage* FloatingMessage::show(QWidget* anchor, const QString& text, Kind kind,
                                       std::chrono::milliseconds duration) {
  QWidget* window = anchor->window();
  if (FloatingMessage* previous = current(window)) {
    previous->dismiss();
  }
  auto* message = new FloatingMessage(window, text, kind);
  message->place();
  message->QWidget::show();
  message->raise();
  QTimer::singleShot(duration, message, &FloatingMessage::dismiss);
  return message;
}

FloatingMessage* FloatingMessage::current(QWidget* anchor) {
  return anchor->window()->findChild<FloatingMessage*>(kObjectName, Qt::FindDirectChildrenOnly);
}

void FloatingMessage::dismiss() {
  setObjectName(QString());
  hide();
  deleteLater();
}

QString FloatingMessage::text() const {
  return label_->text();
}

void FloatingMessage::place() {
  QWidget* window = parentWidget();
  int width = std::min(560, std::max(120, window->width() - 2 * kMargin));
  label_->setMaximumWidth(width - 32);
  adjustSize();
  resize(std::min(width, sizeHint().width()), sizeHint().height());
  move((window->width() - this->width()) / 2, std::max(0, window->height() - height() - kMargin));
}

bool FloatingMessage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QFrame::eventFilter(watched, event);
}

}  // namespace ternova
