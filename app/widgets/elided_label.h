// A one-line label that shows its text literally and cuts it with an ellipsis
// when it is too narrow (paths, names and messages in bars and rows).
#pragma once

#include <QString>
#include <QWidget>

namespace ternova {

/// A one-line label that cuts its text with an ellipsis when it is too narrow.
class ElidedLabel : public QWidget {
  Q_OBJECT

 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  /// The whole text (what is drawn may be shorter).
  QString text() const { return text_; }
  void setText(const QString& text);
  /// The text as drawn at the current width.
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};

}  // namespace ternova
