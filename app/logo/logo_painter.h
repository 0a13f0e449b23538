// The product mark, drawn by code: a slanted bar with three shorter bars beside
// it and a small cursor block below them, in cyan-to-indigo gradients over a
// soft cyan glow.
#pragma once

#include <QImage>
#include <QPainter>
#include <QSizeF>
#include <QString>
#include <QWidget>
#include <array>

namespace ternova {

/// Paints the mark centred in a given size. The glow under each bar is blurred
/// into images that are kept until the size or the pixel ratio changes.
class SpeedPulsePainter {
 public:
  /// The design box (x 125..395, y 140..375) enlarged by 5 per cent.
  static constexpr qreal kBoxWidth = 283.5;
  static constexpr qreal kBoxHeight = 246.75;
  /// Blur of the glow, in design units.
  static constexpr qreal kGlowSigma = 12.0;

  /// The scale from design units for an area of `size`.
  static qreal scaleFor(const QSizeF& size);
  /// The map from design units into an area of `size` (origin at its top left).
  static QTransform transformFor(const QSizeF& size);

  /// Draws the mark into the area (0, 0, size) of `painter`'s current coordinates.
  void paint(QPainter& painter, const QSizeF& size);

  /// The painter draws the same picture whatever happens, so it never asks for a repaint.
  bool shouldRepaint(const SpeedPulsePainter&) const { return false; }

 private:
  struct Glow {
    QImage image;
    QRectF target;
  };
  void prepareGlows(const QSizeF& size, qreal pixelRatio);

  QSizeF cachedSize_;
  qreal cachedRatio_ = 0;
  std::array<Glow, 4> glows_;
};

/// The options of the logo; every value draws the same picture.
enum class TernovaLogoOption { kStandard };

/// "TernovaLogoOption.<value>".
QString toString(TernovaLogoOption option);

/// The logo as a fixed 38 x 38 element.
class TernovaLogoWidget : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSize = 38;

  explicit TernovaLogoWidget(QWidget* parent = nullptr,
                             TernovaLogoOption option = TernovaLogoOption::kStandard);

  TernovaLogoOption option() const noexcept { return option_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TernovaLogoOption option_;
  SpeedPulsePainter painter_;
};

}  // namespace ternova
