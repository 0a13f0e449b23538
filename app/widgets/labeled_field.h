// A text field whose label always floats above its outline, never inside it
// as a placeholder; the hint shows inside while the field is empty.
#pragma once

#include <QString>
#include <QWidget>

class QHBoxLayout;
class QLineEdit;

namespace ternova {

/// An outlined text field with an always-floating label (plain text).
class LabeledField : public QWidget {
  Q_OBJECT

 public:
  explicit LabeledField(const QString& label, QWidget* parent = nullptr);

  /// The editor inside the outline.
  QLineEdit* lineEdit() const noexcept { return edit_; }

  QString label() const { return label_; }
  void setLabel(const QString& label);
  /// Text shown inside the empty field.
  void setHint(const QString& hint);
  /// A widget at the right end inside the outline (a browse button, say); the
  /// field takes ownership.
  void setTrailingWidget(QWidget* widget);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QFont labelFont() const;
  int labelHeight() const;

  QString label_;
  QLineEdit* edit_;
  QHBoxLayout* row_;
  QWidget* trailing_ = nullptr;
};

}  // namespace ternova
