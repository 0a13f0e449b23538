// Text in the app's widgets is always plain: Qt renders text that looks like
// HTML as rich text, and names that come from remote hosts must never be
// interpreted.
#pragma once

#include <QLabel>
#include <QString>
#include <QTextDocument>

namespace ternova {

/// A label that shows `text` literally.
inline QLabel* makePlainLabel(const QString& text = {}, QWidget* parent = nullptr) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

/// A tool tip that shows `text` literally. Qt takes tool tips that look like
/// HTML for rich text: such a text goes escaped inside a paragraph that keeps
/// its spaces and never wraps; any other text stays as it is.
inline QString plainToolTip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

}  // namespace ternova
