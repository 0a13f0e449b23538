// The app bar's status chip: a coloured dot and a short text about the active tab.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

namespace ternova {

class StatusChip : public QWidget {
  Q_OBJECT

 public:
  /// The dot's radius.
  static constexpr int kDotRadius = 5;

  explicit StatusChip(QWidget* parent = nullptr);

  void setState(const QString& text, const QColor& dotColor);
  QString text() const;
  QColor dotColor() const { return dotColor_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* label_;
  QColor dotColor_;
};

}  // namespace ternova
