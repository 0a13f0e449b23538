/*
 * Shows a message as a child widget laid over the bottom of a window, outside the window's layout.
 * show() dismisses the message it finds there, builds the new one, places it and, unless it is
 * sticky, starts the timer that ends it. The object name is the only record of which message is
 * current: the constructor sets it, current() searches for it and dismiss() clears it. An event
 * filter on the window places the message again after each resize.
 */
#include "widgets/floating_message.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "widgets/plain_text.h"
#include "widgets/theme.h"

namespace ternova {
namespace {
constexpr char kObjectName[] = "ternovaFloatingMessage";
constexpr int kMargin = 16;
}  // namespace

FloatingMessage::FloatingMessage(QWidget* window, const QString& text, const Options& options)
    : QFrame(window),
      label_(makePlainLabel(text, this)),
      kind_(options.kind),
      sticky_(options.sticky),
      fixedWidth_(options.width) {
  const Kind kind = kind_;
  setObjectName(kObjectName);
  setAttribute(Qt::WA_StyledBackground);
  label_->setWordWrap(true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(theme::kMessageMargins);
  layout->addWidget(label_, 1);
  if (!options.actionLabel.isEmpty()) {
    actionButton_ = new QPushButton(options.actionLabel, this);
    actionButton_->setObjectName(QStringLiteral("floatingMessageAction"));
    actionButton_->setCursor(Qt::PointingHandCursor);
    actionButton_->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; font-weight: 600; background: transparent;"
                       " border: 1px solid %2; border-radius: %4; padding: %5; }"
                       "QPushButton:hover { background: %3; }")
            .arg(theme::css(theme::kWhite), theme::css(theme::kWhite, 0.7), theme::css(theme::kWhite, 0.15),
                 theme::px(theme::kRadiusS), theme::cssBox(theme::kMessagePadding)));
    // Copied because the button may be clicked long after the caller's options are gone.
    std::function<void()> action = options.action;
    connect(actionButton_, &QPushButton::clicked, this, [this, action] {
      // The action runs first and may show another message on this window. The dismissal that
      // follows still applies to this message only, so the new one stays.
      if (action) action();
      dismiss();
    });
    layout->addWidget(actionButton_, 0, Qt::AlignVCenter);
  }
  if (sticky_) {
    closeButton_ = new QToolButton(this);
    closeButton_->setObjectName(QStringLiteral("floatingMessageClose"));
    closeButton_->setText(QStringLiteral("\u2715"));
    closeButton_->setToolTip(QStringLiteral("Dismiss"));
    closeButton_->setAutoRaise(true);
    closeButton_->setStyleSheet(
        QStringLiteral("QToolButton { color: %1; border: none; }").arg(theme::css(theme::kWhite)));
    connect(closeButton_, &QToolButton::clicked, this, &FloatingMessage::dismiss);
    layout->addWidget(closeButton_, 0, Qt::AlignVCenter);
  }
  const QColor& background = kind == Kind::kFailure   ? theme::kMessageFailure
                             : kind == Kind::kSuccess ? theme::kMessageSuccess
                                                      : theme::kMessagePlain;
  // The name selector keeps the background off the child widgets. It takes effect only while the
  // object name is set.
  setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: %4; } QLabel { color: %3; }")
                    .arg(QLatin1String(kObjectName), theme::css(background), theme::css(theme::kWhite),
                         theme::px(theme::kRadius)));
  window->installEventFilter(this);
}

FloatingMessage* FloatingMessage::show(QWidget* anchor, const QString& text, Kind kind,
                                       std::chrono::milliseconds duration) {
  Options options;
  options.kind = kind;
  options.duration = duration;
  return show(anchor, text, options);
}

FloatingMessage* FloatingMessage::show(QWidget* anchor, const QString& text, const Options& options) {
  QWidget* window = anchor->window();
  if (FloatingMessage* previous = current(window)) {
    previous->dismiss();
  }
  auto* message = new FloatingMessage(window, text, options);
  message->place();
  // Qualified because the static show() overloads hide QWidget's own.
  message->QWidget::show();
  message->raise();
  // With the message as the timer's context, a message deleted early is not called when the time
  // runs out.
  if (!options.sticky) QTimer::singleShot(options.duration, message, &FloatingMessage::dismiss);
  return message;
}

FloatingMessage* FloatingMessage::current(QWidget* anchor) {
  return anchor->window()->findChild<FloatingMessage*>(kObjectName, Qt::FindDirectChildrenOnly);
}

void FloatingMessage::dismiss() {
  // deleteLater() leaves the object a child of the window until the event loop runs. Without its
  // name, current() no longer finds it, so a replacement shown at once is the only match.
  setObjectName(QString());
  hide();
  deleteLater();
}

QString FloatingMessage::text() const {
  return label_->text();
}

void FloatingMessage::place() {
  QWidget* window = parentWidget();
  // Leaves a margin on both sides, within 120 to 560 pixels: a window 400 wide gives 368, one 1000
  // wide gives 560.
  int width = std::min(560, std::max(120, window->width() - 2 * kMargin));
  // A fixed width may exceed 560 but still yields to a narrow window: 700 stays 700 in a window of
  // 1000 and becomes 368 in one of 400.
  if (fixedWidth_ > 0) width = std::min(fixedWidth_, std::max(120, window->width() - 2 * kMargin));
  int besideLabel = 32;
  if (actionButton_ != nullptr) besideLabel += actionButton_->sizeHint().width() + layout()->spacing();
  if (closeButton_ != nullptr) besideLabel += closeButton_->sizeHint().width() + layout()->spacing();
  // Capping the label makes long text wrap instead of widening the message. At width 560 without
  // buttons the label gets at most 528.
  label_->setMaximumWidth(std::max(40, width - besideLabel));
  adjustSize();
  if (fixedWidth_ > 0) {
    // Wrapped text gets taller as it gets narrower, so the height is asked for this width. The
    // size hint serves when the layout gives no such height.
    resize(width, heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height());
  } else {
    resize(std::min(width, sizeHint().width()), sizeHint().height());
  }
  // Centred, one margin above the bottom edge. In a window too low for that, the top stays at 0 so
  // the start of the text remains visible.
  move((window->width() - this->width()) / 2, std::max(0, window->height() - height() - kMargin));
}

bool FloatingMessage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QFrame::eventFilter(watched, event);
}

}  // namespace ternova
