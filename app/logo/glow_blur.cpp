/*
 * Blurs by repeated averaging. blurImage takes three odd box widths from boxSizes; for each,
 * boxLine averages the rows into a scratch buffer, then the columns back into the image, so the
 * result ends up in place. Running channel sums keep the cost per pixel independent of the radius.
 */
#include "logo/glow_blur.h"

#include <cmath>
#include <vector>

namespace ternova {
namespace {

// Box widths for n passes approximating a Gaussian (W. Jarosz's method).
std::vector<int> boxSizes(qreal sigma, int n) {
  qreal ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int lower = static_cast<int>(std::floor(ideal));
  // An odd width has a centre pixel. For sigma 12 and n 3, ideal is about 24.02, lower becomes 23,
  // m is 1.5, and the widths are 23, 23, 25.
  if (lower % 2 == 0) --lower;
  int upper = lower + 2;
  qreal m = (12 * sigma * sigma - n * lower * lower - 4 * n * lower - 3 * n) / (-4.0 * lower - 4);
  int count = static_cast<int>(std::round(m));
  std::vector<int> sizes;
  for (int i = 0; i < n; ++i) sizes.push_back(i < count ? lower : upper);
  return sizes;
}

// One box pass of radius r over `count` pixels, per channel; strides in pixels.
void boxLine(const quint32* in, int inStride, quint32* out, int outStride, int count, int r) {
  if (r <= 0) {
    for (int i = 0; i < count; ++i) out[i * outStride] = in[i * inStride];
    return;
  }
  int window = 2 * r + 1;
  long sum[4] = {0, 0, 0, 0};
  auto add = [&](int index, int sign) {
    if (index < 0 || index >= count) return;  // outside is transparent
    quint32 p = in[index * inStride];
    sum[0] += sign * static_cast<long>(p & 0xFF);
    sum[1] += sign * static_cast<long>((p >> 8) & 0xFF);
    sum[2] += sign * static_cast<long>((p >> 16) & 0xFF);
    sum[3] += sign * static_cast<long>(p >> 24);
  };
  for (int i = -r; i <= r; ++i) add(i, 1);
  for (int i = 0; i < count; ++i) {
    quint32 value = 0;
    // The divisor stays the full window at the borders too, so edges fade out.
    for (int c = 0; c < 4; ++c) value |= static_cast<quint32>((sum[c] + window / 2) / window) << (8 * c);
    out[i * outStride] = value;
    // Rereads a pixel behind the current one, so in and out must not overlap.
    add(i - r, -1);
    add(i + r + 1, 1);
  }
}

}  // namespace

void blurImage(QImage& image, qreal sigma) {
  if (sigma <= 0 || image.isNull()) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  int w = image.width();
  int h = image.height();
  std::vector<quint32> scratch(static_cast<std::size_t>(w) * h);
  auto* pixels = reinterpret_cast<quint32*>(image.bits());
  // Scan lines may be padded, so the stride can exceed w.
  int stride = static_cast<int>(image.bytesPerLine() / 4);
  for (int box : boxSizes(sigma, 3)) {
    int r = (box - 1) / 2;
    for (int y = 0; y < h; ++y) boxLine(pixels + y * stride, 1, scratch.data() + y * w, 1, w, r);
    for (int x = 0; x < w; ++x) boxLine(scratch.data() + x, w, pixels + x, stride, h, r);
  }
}

}  // namespace ternova
