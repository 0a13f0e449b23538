/*
 * Chooses a glyph and colour from a tab's type and state, and paints them in a widget.
 * tabIndicator only reads the tab, so after the tab changes its result has to be computed again
 * and passed to setIndicator. The widget owns an endless angle animation that should run only for
 * a visible spinner; setIndicator, showEvent and hideEvent all go through updateAnimation to keep
 * that so.
 */
#include "page/tab_indicator.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVariantAnimation>

#include "page/console_tab.h"

namespace ternova {
namespace {

/// The dot of the session row: green when connected, orange while the status
/// says it is connecting, else grey.
QColor sessionDotColor(const ConsoleTab& tab) {
  if (tab.isConnected()) return indicator_colors::kDotGreen;
  // The match is on the exact text, so rewording the status where it is set would turn the dot
  // grey.
  if (tab.status == QLatin1String("Connecting...")) return indicator_colors::kOrange;
  return indicator_colors::kGrey;
}

TabIndicatorSpec editorIndicator(const ConsoleTab& tab) {
  const EditorDocument* document = tab.fileEditorSession.get();
  const bool binary = document != nullptr && document->isBinary();
  const bool readOnly = document != nullptr && document->readOnly();
  // Binary wins over read-only, so a document that is both gets the purple chip. Without a
  // document both flags are false and the tab gets the green code glyph.
  Glyph glyph = binary ? Glyph::chip : readOnly ? Glyph::document : Glyph::code;
  QColor color = binary     ? indicator_colors::kPurple
                 : readOnly ? indicator_colors::kCyan
                            : indicator_colors::kGreen;
  // Replaces the colour but not the glyph: a dirty binary file is an amber chip.
  if (tab.isDirtyFile()) color = indicator_colors::kAmber;
  return {glyph, color};
}

}  // namespace

TabIndicatorSpec tabIndicator(const ConsoleTab& tab, IndicatorForm form) {
  switch (tab.type) {
    case ConsoleTabType::debug:
      return {Glyph::bug, indicator_colors::kGreen};
    case ConsoleTabType::fileEditor:
      if (form == IndicatorForm::menu) return {Glyph::dot, sessionDotColor(tab)};
      return editorIndicator(tab);
    case ConsoleTabType::fileManager:
      return {Glyph::folders, tab.isConnected() ? indicator_colors::kCyan : indicator_colors::kGrey};
    case ConsoleTabType::local:
      return {Glyph::terminal, tab.isConnected() ? indicator_colors::kGreen : indicator_colors::kGrey};
    case ConsoleTabType::session:
      if (form == IndicatorForm::header && tab.isConnecting)
        return {Glyph::spinner, indicator_colors::kOrange};
      return {Glyph::dot, sessionDotColor(tab)};
  }
  // A type that matches no case gets the default spec, a grey dot.
  return {};
}

TabIndicator::TabIndicator(QWidget* parent, int size)
    : QWidget(parent), size_(size), spin_(new QVariantAnimation(this)) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  spin_->setStartValue(0.0);
  spin_->setEndValue(360.0);
  spin_->setDuration(900);
  // Loops until stopped, one turn in 900 ms, so 225 ms after the start the angle is 90 degrees.
  spin_->setLoopCount(-1);
  connect(spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    angle_ = value.toReal();
    update();
  });
}

void TabIndicator::setIndicator(const TabIndicatorSpec& indicator) {
  // Setting an equal spec again neither repaints nor disturbs a running spin.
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
    // paintEvent passes the angle for every glyph, so it must not keep the spinner's last value.
    angle_ = 0;
  }
}

}  // namespace ternova
