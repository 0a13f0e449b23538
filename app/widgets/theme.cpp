/*
 * Supplies the app's dark look as palettes, style sheet fragments and a few widget helpers.
 * palette gives the base colours, and applicationPalette adapts a copy of them for Fusion, which
 * installApplicationTheme then sets on the whole application. The string helpers build on one
 * another: filledButtonStyle joins the results of css, px and cssBox into one rule.
 */
#include "widgets/theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include "widgets/plain_text.h"

namespace ternova::theme {

QPalette palette() {
  QPalette p;
  p.setColor(QPalette::Window, kPageBackground);
  p.setColor(QPalette::WindowText, Qt::white);
  p.setColor(QPalette::Base, kSurface);
  p.setColor(QPalette::AlternateBase, kBackground);
  p.setColor(QPalette::Text, Qt::white);
  p.setColor(QPalette::Button, kSurface);
  p.setColor(QPalette::ButtonText, Qt::white);
  p.setColor(QPalette::Highlight, kPrimary);
  p.setColor(QPalette::HighlightedText, Qt::black);
  p.setColor(QPalette::ToolTipBase, kSurface);
  p.setColor(QPalette::ToolTipText, Qt::white);
  p.setColor(QPalette::PlaceholderText, kIdle);
  p.setColor(QPalette::Link, kPrimary);
  p.setColor(QPalette::BrightText, kError);
  // setColor without a group writes the active, inactive and disabled colours alike, so the
  // disabled text has to be set after the roles above or it would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, kDisabledText);
  }
  return p;
}

QColor withAlpha(QColor color, int alpha) {
  color.setAlpha(alpha);
  return color;
}

// An opaque colour becomes "#rrggbb"; otherwise alpha is written as a whole number from 0 to 255,
// so white at alpha 128 gives "rgba(255, 255, 255, 128)".
QString css(const QColor& color) {
  if (color.alpha() == 255) return color.name();
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alpha());
}

// Writes the opacity as given, 0.5 for half, and ignores the colour's own alpha.
QString css(const QColor& color, qreal opacity) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(opacity);
}

QString px(int pixels) {
  return QStringLiteral("%1px").arg(pixels);
}

// Style sheets want top, right, bottom, left, while QMargins is built from left, top, right,
// bottom. QMargins(1, 2, 3, 4) becomes "2px 3px 4px 1px".
QString cssBox(const QMargins& box) {
  return QStringLiteral("%1 %2 %3 %4").arg(px(box.top()), px(box.right()), px(box.bottom()), px(box.left()));
}

QString filledButtonStyle(const QColor& background, const QMargins& padding) {
  return QStringLiteral("QPushButton { background: %1; color: %2; border-radius: %3; padding: %4; }")
      .arg(css(background), css(kBlack), px(kRadiusS), cssBox(padding));
}

QPalette applicationPalette() {
  QPalette p = palette();
  p.setColor(QPalette::Window, kSurface);
  p.setColor(QPalette::Button, kPaneButton);
  // What Fusion draws frames, bevels and separators with.
  p.setColor(QPalette::Light, kPanelPressed);
  p.setColor(QPalette::Midlight, kPanelHover);
  p.setColor(QPalette::Mid, kOutline);
  p.setColor(QPalette::Dark, kDivider);
  p.setColor(QPalette::Shadow, kBlack);
  // Has to follow the Button line above, which sets the disabled group too.
  p.setColor(QPalette::Disabled, QPalette::Button, kSurface);
  return p;
}

void installApplicationTheme() {
  // Without a QApplication, for instance under a plain QCoreApplication, there is no style or
  // palette to set.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;
  if (QApplication::style()->objectName().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
    // The factory returns null when it lacks the style; the current one then stays and still gets
    // the palette. setStyle takes ownership of the new style.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
  }
  QApplication::setPalette(applicationPalette());
}

void fillBackground(QWidget* widget, const QColor& color) {
  QPalette p = widget->palette();
  p.setColor(QPalette::Window, color);
  widget->setPalette(p);
  // A child widget doesn't paint its Window colour by itself, so the palette change alone would
  // not show.
  widget->setAutoFillBackground(true);
}

// The labels belong to the dialog at once, but the returned row has no parent: the caller must add
// it to a layout, which then owns it.
QHBoxLayout* dialogHeading(QWidget* dialog, const QIcon& icon, const QString& title) {
  auto* iconLabel = new QLabel(dialog);
  iconLabel->setPixmap(icon.pixmap(20, 20));
  QLabel* heading = makePlainLabel(title, dialog);
  QFont headingFont = heading->font();
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.2);
  headingFont.setWeight(QFont::DemiBold);
  heading->setFont(headingFont);
  auto* row = new QHBoxLayout;
  row->setSpacing(theme::kSpacing);
  row->addWidget(iconLabel);
  row->addWidget(heading, 1);
  return row;
}

}  // namespace ternova::theme
