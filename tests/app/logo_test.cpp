#include "logo/logo_painter.h"

#include <gtest/gtest.h>

#include <QImage>

namespace ternova {
namespace {

QImage render(QSize size) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  SpeedPulsePainter().paint(painter, QSizeF(size));
  return image;
}

TEST(LogoTest, FitsAndCentresTheDesignBox) {
  // 38 x 38: the width limits the scale and the mark is centred vertically.
  EXPECT_DOUBLE_EQ(SpeedPulsePainter::scaleFor({38, 38}), 38 / 283.5);
  QTransform t = SpeedPulsePainter::transformFor({38, 38});
  QPointF centre = t.map(QPointF(260, 257.5));
  EXPECT_NEAR(centre.x(), 19, 1e-9);
  EXPECT_NEAR(centre.y(), 19, 1e-9);

  // A wide area: the height limits it, the mark is centred horizontally and stays inside.
  for (QSizeF size : {QSizeF(400, 60), QSizeF(60, 400), QSizeF(283.5, 246.75)}) {
    QTransform w = SpeedPulsePainter::transformFor(size);
    QRectF box = w.mapRect(QRectF(QPointF(125, 140), QPointF(395, 375)));
    EXPECT_NEAR(box.center().x(), size.width() / 2, 1e-9);
    EXPECT_NEAR(box.center().y(), size.height() / 2, 1e-9);
    EXPECT_TRUE(QRectF(QPointF(0, 0), size).contains(box)) << size.width() << "x" << size.height();
  }
  EXPECT_DOUBLE_EQ(SpeedPulsePainter::scaleFor({400, 60}), 60 / 246.75);
}

TEST(LogoTest, GlowLiesUnderTheBarsAndNotAroundTheCursorBlock) {
  QSize size(567, 493);  // scale 2
  QImage image = render(size);
  QTransform t = SpeedPulsePainter::transformFor(QSizeF(size));
  auto at = [&](qreal x, qreal y) {
    QPoint p = t.map(QPointF(x, y)).toPoint();
    return image.pixelColor(p);
  };
  // Inside the upper bar the bar is opaque, no cyan veil over it.
  QColor inside = at(330, 160);
  EXPECT_EQ(inside.alpha(), 255);
  EXPECT_NEAR(inside.red(), 136, 5);  // gradient B at 60 per cent of its width
  EXPECT_NEAR(inside.green(), 148, 5);
  // Left of the slanted bar: glow only (translucent cyan).
  QColor glow = at(158, 250);
  EXPECT_GT(glow.alpha(), 10);
  EXPECT_LT(glow.alpha(), 120);
  EXPECT_GT(glow.blue(), glow.red());
  // Right of the cursor block, far from every bar: nothing.
  EXPECT_EQ(at(378, 361).alpha(), 0);
  // The cursor block itself.
  QColor cursor = at(335, 361);
  EXPECT_EQ(cursor.rgb(), QColor(0x34, 0xD3, 0x99).rgb());
}

TEST(LogoTest, WidgetIsFixedAt38AndTheOptionHasItsTextForm) {
  TernovaLogoWidget logo;
  EXPECT_EQ(logo.size(), QSize(38, 38));
  EXPECT_EQ(logo.minimumSize(), QSize(38, 38));
  EXPECT_EQ(logo.maximumSize(), QSize(38, 38));
  EXPECT_EQ(toString(logo.option()), "TernovaLogoOption.standard");
}

}  // namespace
}  // namespace ternova
