#include "widgets/theme.h"

#include <QWidget>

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
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, QColor(255, 255, 255, 97));
  }
  return p;
}

void applyDialogTheme(QWidget& dialog) {
  QPalette p = palette();
  p.setColor(QPalette::Window, kSurface);
  dialog.setPalette(p);
  dialog.setAutoFillBackground(true);
}

void fillBackground(QWidget* widget, const QColor& color) {
  QPalette p = widget->palette();
  p.setColor(QPalette::Window, color);
  widget->setPalette(p);
  widget->setAutoFillBackground(true);
}

}  // namespace ternova::theme
