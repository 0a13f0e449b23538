// The small vector glyphs of the app's buttons, tabs and banners, drawn with
// QPainter (the machine has no icon theme).
#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace ternova {

/// Glyphs drawn with QPainter (the machine has no icon theme).
enum class Glyph {
  bug,
  code,
  document,
  chip,
  folders,
  terminal,
  dot,
  spinner,
  warning,
  shieldCross,
  chevronLeft,
  chevronRight,
  chevronDown,
  check,
  clearLog,
  close,
  layers,
  openInNew,
  logIn,
  plus,
  // The editor's toolbar and status bar.
  save,
  hourglass,
  search,
  findReplace,
  goToLine,
  wrap,
  reload,
  copy,
  palette,
  arrowUp,
  arrowDown,
  computer,
  server,
  eye,
  pencil,
  braces,
  compress,
};

/// Paints `glyph` in `color` centred in `box`; `angle` (degrees) turns the spinner's arc.
void paintGlyph(QPainter& painter, const QRectF& box, Glyph glyph, const QColor& color, qreal angle = 0);

/// `glyph` as an icon of `size` pixels (for buttons).
QIcon glyphIcon(Glyph glyph, const QColor& color, int size = 16);

}  // namespace ternova
