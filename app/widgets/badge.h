// A badge: a small tag with a coloured text on a faint fill of the same colour
// inside a thin border, used for states such as "Live" or "Unverified".
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace ternova {

/// Text at 10 points, semi-bold, in `color`; fill `color` at 18 % opacity;
/// border 0.8 px of `color` at 40 % opacity; corner radius 4 px. Plain text.
class Badge : public QWidget {
  Q_OBJECT

 public:
  Badge(const QString& text, const QColor& color, QWidget* parent = nullptr);

  QString text() const { return text_; }
  QColor color() const { return color_; }
  void setText(const QString& text);
  void setColor(const QColor& color);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont badgeFont() const;

  QString text_;
  QColor color_;
};

}  // namespace ternova
