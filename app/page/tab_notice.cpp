/*
 * Shows a tab's notice as a tinted banner with an icon, selectable text, a restart button where it
 * applies and a dismiss button. showFor copies what it needs and keeps no reference to the tab, so
 * the banner changes only when it is called again. The error flag it stores picks the one colour
 * that icon, text, buttons and frame share. The buttons only emit signals; restarting the session
 * and dropping the notice are left to the receiver.
 */
#include "page/tab_notice.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>

#include "page/console_tab.h"
#include "page/tab_indicator.h"
#include "widgets/plain_text.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

/// Whether the session behind `tab` can be restarted from the banner. A remote
/// session needs the tab's SSH connection, which is gone once the session
/// exited or the connection was lost.
bool canRestart(const ConsoleTab& tab) {
  if (tab.type == ConsoleTabType::local) return tab.localSessionName.has_value();
  // Every type other than local ends here, so an editor tab, for one, gets the button only if it
  // has all three remote values.
  return tab.remoteSessionName.has_value() && tab.remoteMuxHost != nullptr && tab.sshClient != nullptr;
}

}  // namespace

TabNotice::TabNotice(QWidget* parent)
    : QWidget(parent),
      icon_(new TabIndicator(this, 18)),
      text_(makePlainLabel({}, this)),
      restart_(new QPushButton(QStringLiteral("Restart session"), this)),
      dismiss_(new QToolButton(this)) {
  setObjectName(QStringLiteral("tab-notice"));
  text_->setWordWrap(true);
  QFont textFont = text_->font();
  textFont.setPointSizeF(theme::kBodyPointSize);
  text_->setFont(textFont);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  QFont buttonFont = restart_->font();
  buttonFont.setPointSizeF(theme::kButtonPointSize);
  buttonFont.setWeight(QFont::DemiBold);
  restart_->setFont(buttonFont);
  restart_->setCursor(Qt::PointingHandCursor);
  // Reachable with the Tab key, but a click does not take the keyboard focus from where it was.
  restart_->setFocusPolicy(Qt::TabFocus);
  dismiss_->setToolTip(QStringLiteral("Dismiss"));
  dismiss_->setIconSize(QSize(14, 14));
  dismiss_->setFixedSize(24, 24);
  dismiss_->setCursor(Qt::PointingHandCursor);
  connect(restart_, &QPushButton::clicked, this, &TabNotice::restartRequested);
  connect(dismiss_, &QToolButton::clicked, this, &TabNotice::dismissRequested);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(theme::kSpacing2Xl, theme::kSpacing, theme::kSpacing, theme::kSpacing);
  row->setSpacing(theme::kSpacingL);
  row->addWidget(icon_, 0, Qt::AlignTop);
  row->addWidget(text_, 1);
  row->addWidget(restart_, 0, Qt::AlignVCenter);
  row->addWidget(dismiss_, 0, Qt::AlignTop);
  // Stays hidden until showFor is given a tab whose session can be restarted.
  restart_->hide();
}

void TabNotice::showFor(const ConsoleTab& tab) {
  // Must come first, as color() and glyph() read it.
  isError_ = tab.noticeIsError;
  const QColor colour = color();
  icon_->setIndicator({glyph(), colour});
  // A tab without a notice gives an empty text; the banner does not hide itself.
  text_->setText(tab.notice.value_or(QString()));
  QPalette textPalette = text_->palette();
  textPalette.setColor(QPalette::WindowText, colour);
  text_->setPalette(textPalette);
  // The colour is written into the sheet, so it is rebuilt on each call. Arguments fill the
  // placeholders by number, not by position: %1 to %5 are colours, %6 the radius and %7 the
  // padding. The background's opacity rises from 0.10 at rest to 0.20 on hover and 0.30 when
  // pressed.
  restart_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3;"
                                         " border-radius: %6; padding: %7; }"
                                         "QPushButton:hover { background: %4; }"
                                         "QPushButton:pressed { background: %5; }")
                              .arg(colour.name(), theme::css(colour, 0.10), theme::css(colour, 0.55),
                                   theme::css(colour, 0.20), theme::css(colour, 0.30),
                                   theme::px(theme::kRadius), theme::cssBox(theme::kNoticeButtonPadding)));
  restart_->setVisible(canRestart(tab));
  dismiss_->setIcon(glyphIcon(Glyph::close, colour, 14));
  dismiss_->setStyleSheet(
      QStringLiteral("QToolButton { background: transparent; border: none; border-radius: %2; }"
                     "QToolButton:hover { background: %1; }")
          .arg(theme::css(colour, 0.18), theme::px(theme::kRadiusBadge)));
  // The frame's colour comes from isError_ in paintEvent, so the banner itself has to repaint too.
  update();
}

QColor TabNotice::color() const {
  return isError_ ? notice_colors::kError : notice_colors::kWarning;
}

Glyph TabNotice::glyph() const {
  return isError_ ? Glyph::shieldCross : Glyph::warning;
}

QString TabNotice::text() const {
  return text_->text();
}

void TabNotice::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor colour = color();
  QColor fill = colour;
  // Only the fill is translucent; the border keeps the full colour.
  fill.setAlphaF(0.10);
  painter.setPen(QPen(colour, 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

}  // namespace ternova
