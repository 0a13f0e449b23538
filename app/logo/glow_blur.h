// A fast approximation of a Gaussian blur for glow images.
#pragma once

#include <QImage>

namespace ternova {

/// Blurs a premultiplied ARGB image in place with three box passes per axis,
/// which together approximate a Gaussian of standard deviation `sigma` pixels.
void blurImage(QImage& image, qreal sigma);

}  // namespace ternova
