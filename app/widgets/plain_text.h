// Text in the app's widgets is always plain: Qt renders text that looks like
// HTML as rich text, and names that come from remote hosts must never be
// interpreted.
#pragma once

#include <QLabel>
#include <QString>

namespace ternova {

/// A label that shows `text` literally.
inline QLabel* makePlainLabel(const QString& text = {}, QWidget* parent = nullptr) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

}  // namespace ternova
