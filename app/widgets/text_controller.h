// The text of one form field, held apart from the widget that edits it: the
// page owns the connection form's values and listens to their changes; the
// form's line edits are bound to them.
#pragma once

#include <QLineEdit>
#include <QObject>
#include <QString>

namespace ternova {

/// An editable text with a change signal.
class TextController : public QObject {
  Q_OBJECT

 public:
  explicit TextController(QString text = {}, QObject* parent = nullptr)
      : QObject(parent), text_(std::move(text)) {}

  const QString& text() const { return text_; }
  /// Changes the text; announces it only when it differs.
  void setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    emit textChanged(text_);
  }

  /// Keeps `edit` and this controller showing the same text, both ways.
  void bind(QLineEdit* edit) {
    edit->setText(text_);
    connect(edit, &QLineEdit::textChanged, this, &TextController::setText);
    connect(this, &TextController::textChanged, edit, [edit](const QString& text) {
      if (edit->text() != text) edit->setText(text);
    });
  }

 signals:
  void textChanged(const QString& text);

 private:
  QString text_;
};

}  // namespace ternova
