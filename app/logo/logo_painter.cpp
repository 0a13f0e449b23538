/*
 * Draws four bars and a rounded block from fixed design coordinates, scaled and centred in the
 * requested area. paint first has prepareGlows render and blur one image per bar, which is reused
 * while size and pixel ratio stay the same. It then switches between two transforms: the caller's
 * for the glow images, whose targets are already scaled, and the design transform for the shapes.
 * The widget's paintEvent passes its own size to paint.
 */
#include "logo/logo_painter.h"

#include <QLinearGradient>
#include <QPainterPath>
#include <QPolygonF>
#include <cmath>

#include "logo/glow_blur.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

const QPolygonF kSlantedBar({{125, 140}, {190, 140}, {256, 375}, {210, 375}});
const QPolygonF kUpperBar({{276, 140}, {395, 140}, {375, 180}, {264, 180}});
const QPolygonF kMiddleBar({{260, 215}, {350, 215}, {332, 255}, {248, 255}});
const QPolygonF kLowerBar({{244, 290}, {305, 290}, {289, 330}, {232, 330}});
const QRectF kCursorBlock(QPointF(305, 352), QPointF(365, 370));
constexpr qreal kCursorRadius = 6;

const QPolygonF& glowShape(int index) {
  static const QPolygonF* shapes[] = {&kSlantedBar, &kUpperBar, &kMiddleBar, &kLowerBar};
  return *shapes[index];
}

QColor glowColor() {
  QColor c = QColor::fromRgba(0xFF00F2FE);
  c.setAlphaF(0.35);
  return c;
}

QBrush gradientA() {
  QLinearGradient g(QPointF(125, 140), QPointF(256, 375));
  g.setColorAt(0.0, QColor::fromRgba(0xFF22D3EE));
  g.setColorAt(0.5, QColor::fromRgba(0xFF38BDF8));
  g.setColorAt(1.0, QColor::fromRgba(0xFF2563EB));
  g.setSpread(QGradient::PadSpread);
  return g;
}

// One horizontal sweep spans x 232 to 395, the combined extent of the three shorter bars, so each
// bar shows its own section of it.
QBrush gradientB() {
  QLinearGradient g(QPointF(232, 235), QPointF(395, 235));
  g.setColorAt(0.0, QColor::fromRgba(0xFF38BDF8));
  g.setColorAt(0.5, QColor::fromRgba(0xFF818CF8));
  g.setColorAt(1.0, QColor::fromRgba(0xFFA5B4FC));
  g.setSpread(QGradient::PadSpread);
  return g;
}

}  // namespace

qreal SpeedPulsePainter::scaleFor(const QSizeF& size) {
  // The smaller ratio makes both axes fit: at 38 x 38 the width decides, 38 / 283.5, about 0.134.
  return std::min(size.width() / kBoxWidth, size.height() / kBoxHeight);
}

QTransform SpeedPulsePainter::transformFor(const QSizeF& size) {
  qreal s = scaleFor(size);
  QTransform t;
  // Centres the 270 x 235 shape area and cancels its origin (125, 140). QTransform applies the
  // later scale to points first, so these offsets are in target units.
  t.translate((size.width() - 270 * s) / 2 - 125 * s, (size.height() - 235 * s) / 2 - 140 * s);
  t.scale(s, s);
  return t;
}

void SpeedPulsePainter::prepareGlows(const QSizeF& size, qreal pixelRatio) {
  // The initial ratio of 0 matches no real device, so the first call renders.
  if (size == cachedSize_ && pixelRatio == cachedRatio_) return;
  cachedSize_ = size;
  cachedRatio_ = pixelRatio;
  QTransform design = transformFor(size);
  qreal sigma = kGlowSigma * scaleFor(size);  // in logical pixels
  // Three sigmas hold nearly all of the blur; at 38 x 38 sigma is about 1.6 and reach is 6.
  qreal reach = std::ceil(3 * sigma) + 1;
  for (int i = 0; i < 4; ++i) {
    QPolygonF shape = design.map(glowShape(i));
    QRectF target = shape.boundingRect().adjusted(-reach, -reach, reach, reach);
    QSize pixels(std::max(1, static_cast<int>(std::ceil(target.width() * pixelRatio))),
                 std::max(1, static_cast<int>(std::ceil(target.height() * pixelRatio))));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      // The inner block ends this painter before blurImage works on the pixels.
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      p.scale(pixelRatio, pixelRatio);
      p.translate(-target.topLeft());
      p.setPen(Qt::NoPen);
      p.setBrush(glowColor());
      p.drawPolygon(shape);
    }
    // The image is in device pixels, so the logical sigma is scaled by the ratio.
    blurImage(image, sigma * pixelRatio);
    glows_[i] = {std::move(image), target};
  }
}

void SpeedPulsePainter::paint(QPainter& painter, const QSizeF& size) {
  if (size.isEmpty()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  prepareGlows(size, ratio);
  QTransform outer = painter.transform();
  // The left factor applies first: design units to the area, then the caller's transform.
  QTransform design = transformFor(size) * outer;

  auto drawGlow = [&](int index) {
    painter.setTransform(outer);
    painter.drawImage(glows_[index].target, glows_[index].image);
    // Shapes drawn after a glow rely on the design transform being back in place.
    painter.setTransform(design);
  };

  painter.setPen(Qt::NoPen);
  drawGlow(0);
  painter.setBrush(gradientA());
  painter.drawPolygon(kSlantedBar);

  QColor highlight(theme::kWhite);
  highlight.setAlphaF(0.5);
  painter.setPen(QPen(highlight, 2.5, Qt::SolidLine, Qt::FlatCap));
  // Runs along the slanted bar's left edge, so half of the pen's width falls outside the bar.
  painter.drawLine(QPointF(125, 140), QPointF(210, 375));
  painter.setPen(Qt::NoPen);

  QBrush barBrush = gradientB();
  const QPolygonF* bars[] = {&kUpperBar, &kMiddleBar, &kLowerBar};
  for (int i = 0; i < 3; ++i) {
    // Glow 0 belongs to the slanted bar, hence i + 1; the order of bars must match glowShape.
    drawGlow(i + 1);
    painter.setBrush(barBrush);
    painter.drawPolygon(*bars[i]);
  }

  painter.setBrush(QColor::fromRgba(0xFF34D399));
  painter.drawRoundedRect(kCursorBlock, kCursorRadius, kCursorRadius);
  painter.restore();
}

QString toString(TernovaLogoOption option) {
  switch (option) {
    case TernovaLogoOption::kStandard:
      return QStringLiteral("TernovaLogoOption.standard");
  }
  return QStringLiteral("TernovaLogoOption.standard");
}

TernovaLogoWidget::TernovaLogoWidget(QWidget* parent, TernovaLogoOption option)
    : QWidget(parent), option_(option) {
  setFixedSize(kSize, kSize);
  setAttribute(Qt::WA_TranslucentBackground);
}

void TernovaLogoWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter_.paint(painter, QSizeF(width(), height()));
}

}  // namespace ternova
