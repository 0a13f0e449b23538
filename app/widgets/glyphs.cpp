/*
 * Paints small line drawings chosen by a Glyph value and can bake one into a QIcon. glyphIcon
 * prepares a transparent pixmap per scale and calls paintGlyph, which maps the target box onto the
 * 16 by 16 grid and hands over to a draw function. Those functions change pen and brush on the
 * shared painter without putting them back; the save and restore in paintGlyph keep that, and the
 * transform, from reaching the caller. Nothing is remembered between calls, so a turning spinner
 * needs a new angle passed in for each repaint.
 */
#include "widgets/glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include "widgets/theme.h"

namespace ternova {
namespace {

// The width is in grid units and scales with the painter: 1.2 becomes 2.4 pixels when a glyph is
// painted 32 pixels wide. Round caps reach half the width past a line's end points, so strokes
// near 0 or 16 need that much room to stay inside the box.
QPen strokePen(const QColor& color, qreal width) {
  QPen pen(color, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// Each glyph is drawn on a 16 by 16 grid.
void drawBug(QPainter& p, const QColor& c) {
  // Order matters here: the head is painted over the inner ends of the antennae, and the seam has
  // to come last to show on top of the body.
  p.setPen(strokePen(c, 1.2));
  // Legs and antennae.
  for (qreal y : {7.5, 10.0, 12.5}) {
    // The two lines mirror each other about x = 8, and the tip ends 0.8 higher than the root. For
    // y = 7.5 the left leg runs from (4.2, 6.7) to (2, 5.9).
    p.drawLine(QPointF(4.2, y - 0.8), QPointF(2.0, y - 1.6));
    p.drawLine(QPointF(11.8, y - 0.8), QPointF(14.0, y - 1.6));
  }
  p.drawLine(QPointF(6.6, 3.6), QPointF(5.0, 1.6));
  p.drawLine(QPointF(9.4, 3.6), QPointF(11.0, 1.6));
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(8, 4.8), 2.4, 1.9);
  // Body and head overlap between y = 5.5 and 6.7, so they read as one shape. The seam takes the
  // page background's colour, which makes it look like a cut on a page of that colour.
  p.drawEllipse(QPointF(8, 10.2), 3.9, 4.7);
  // The seam between the wings.
  p.setPen(strokePen(theme::kPageBackground, 0.9));
  p.drawLine(QPointF(8, 6.6), QPointF(8, 14.4));
}

// The right bracket is the left one mirrored about x = 8 (5 becomes 11, 1.5 becomes 14.5), so a
// change to one needs the same change to the other.
void drawCode(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.6));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({QPointF(5, 4.5), QPointF(1.5, 8), QPointF(5, 11.5)}));
  p.drawPolyline(QPolygonF({QPointF(11, 4.5), QPointF(14.5, 8), QPointF(11, 11.5)}));
  p.drawLine(QPointF(9.2, 3), QPointF(6.8, 13));
}

void drawDocument(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  // The painter arrives with whatever brush the caller had, and drawPath fills with the current
  // brush. Clearing it keeps the page an outline; the other outlined glyphs clear it for the same
  // reason.
  p.setBrush(Qt::NoBrush);
  QPainterPath page;
  page.moveTo(3.5, 1.5);
  page.lineTo(9.5, 1.5);
  page.lineTo(12.5, 4.5);
  page.lineTo(12.5, 14.5);
  page.lineTo(3.5, 14.5);
  page.closeSubpath();
  p.drawPath(page);
  // The fold runs between the two ends of the cut corner and closes a small triangle with it, so
  // its end points must match the path's (9.5, 1.5) and (12.5, 4.5).
  p.drawPolyline(QPolygonF({QPointF(9.5, 1.5), QPointF(9.5, 4.5), QPointF(12.5, 4.5)}));
  p.setPen(strokePen(c, 1.1));
  p.drawLine(QPointF(5.5, 7.5), QPointF(10.5, 7.5));
  p.drawLine(QPointF(5.5, 9.8), QPointF(10.5, 9.8));
  p.drawLine(QPointF(5.5, 12.1), QPointF(8.8, 12.1));
}

void drawChip(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.1));
  // One value places a pin on each of the four sides: 5.5 is the x of a top and a bottom pin and
  // the y of a left and a right one. The inner ends stop at 3.5 and 12.5, exactly where the chip's
  // outline runs.
  for (qreal t : {5.5, 8.0, 10.5}) {
    p.drawLine(QPointF(t, 1.2), QPointF(t, 3.5));
    p.drawLine(QPointF(t, 12.5), QPointF(t, 14.8));
    p.drawLine(QPointF(1.2, t), QPointF(3.5, t));
    p.drawLine(QPointF(12.5, t), QPointF(14.8, t));
  }
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(3.5, 3.5, 9, 9), 1.5, 1.5);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRect(QRectF(6, 6, 4, 4));
}

// Height is measured from the origin, but the tab starts 1 below it. For origin (1, 1.5), w = 10
// and h = 8, the tab's top lies at y = 2.5 as far as x = 4.8, slopes to (6, 3.8), and the bottom
// edge is at y = 9.5.
QPainterPath folderPath(QPointF origin, qreal w, qreal h) {
  QPainterPath path;
  const qreal x = origin.x(), y = origin.y();
  path.moveTo(x, y + 1);
  path.lineTo(x + w * 0.38, y + 1);
  path.lineTo(x + w * 0.5, y + 2.3);
  path.lineTo(x + w, y + 2.3);
  path.lineTo(x + w, y + h);
  path.lineTo(x, y + h);
  path.closeSubpath();
  return path;
}

void drawFolders(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.2));
  p.setBrush(Qt::NoBrush);
  p.drawPath(folderPath(QPointF(1, 1.5), 10, 8));
  // The front folder overlaps the lower right of the back one. A fill of 35 percent tints it while
  // the back folder's outline still shows through; setAlphaF replaces any alpha the given colour
  // had.
  QColor fill = c;
  fill.setAlphaF(0.35);
  p.setBrush(fill);
  p.drawPath(folderPath(QPointF(5, 5.5), 10, 9));
}

void drawTerminal(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(1.2, 2.2, 13.6, 11.6), 2, 2);
  p.setPen(strokePen(c, 1.5));
  p.drawPolyline(QPolygonF({QPointF(4, 5.8), QPointF(6.6, 8), QPointF(4, 10.2)}));
  p.drawLine(QPointF(8, 10.6), QPointF(11.8, 10.6));
}

void drawDot(QPainter& p, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(8, 8), 4, 4);
}

// A faint full ring lies under a 100 degree arc in the full colour. The arc starts at twelve
// o'clock for angle 0, since Qt measures from three o'clock and 90 degrees are added. Angle 90
// gives -1440 + 1440 = 0, a start at three o'clock, and the negative span makes it run clockwise
// from there.
void drawSpinner(QPainter& p, const QColor& c, qreal angle) {
  QColor track = c;
  track.setAlphaF(0.22);
  p.setBrush(Qt::NoBrush);
  p.setPen(strokePen(track, 2));
  // Radius 5.5 around (8, 8) spans 2.5 to 13.5, the same square the arc below is given. Both must
  // change together or the arc leaves its track.
  p.drawEllipse(QPointF(8, 8), 5.5, 5.5);
  p.setPen(strokePen(c, 2));
  // Qt counts arcs in sixteenths of a degree, anticlockwise; turn clockwise.
  p.drawArc(QRectF(2.5, 2.5, 11, 11), int(-angle * 16) + 90 * 16, -100 * 16);
}

void drawWarning(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.4));
  p.setBrush(Qt::NoBrush);
  p.drawPolygon(QPolygonF({QPointF(8, 1.8), QPointF(14.8, 14), QPointF(1.2, 14)}));
  // The bar's round cap reaches y = 10.6 and the dot starts at 11.05, so a thicker pen or a larger
  // dot would soon make the two run together.
  p.setPen(strokePen(c, 1.6));
  p.drawLine(QPointF(8, 6.2), QPointF(8, 9.8));
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(8, 12), 0.95, 0.95);
}

void drawShieldCross(QPainter& p, const QColor& c) {
  QPainterPath shield;
  shield.moveTo(8, 1.2);
  shield.lineTo(14, 3.4);
  // The second curve is this one mirrored about x = 8 and travelled the other way, up to (2, 3.4).
  // closeSubpath then draws the remaining top left edge back to the start.
  shield.cubicTo(14, 9.5, 11.5, 12.8, 8, 14.8);
  shield.cubicTo(4.5, 12.8, 2, 9.5, 2, 3.4);
  shield.closeSubpath();
  p.setPen(strokePen(c, 1.4));
  p.setBrush(Qt::NoBrush);
  p.drawPath(shield);
  p.setPen(strokePen(c, 1.6));
  p.drawLine(QPointF(5.8, 5.6), QPointF(10.2, 10));
  p.drawLine(QPointF(10.2, 5.6), QPointF(5.8, 10));
}

// Left and right mirror each other about x = 8. The default branch draws the one pointing down,
// and paintGlyph passes just the three chevron values.
void drawChevron(QPainter& p, const QColor& c, Glyph direction) {
  p.setPen(strokePen(c, 1.7));
  p.setBrush(Qt::NoBrush);
  switch (direction) {
    case Glyph::chevronLeft:
      p.drawPolyline(QPolygonF({QPointF(10, 3.5), QPointF(5.5, 8), QPointF(10, 12.5)}));
      break;
    case Glyph::chevronRight:
      p.drawPolyline(QPolygonF({QPointF(6, 3.5), QPointF(10.5, 8), QPointF(6, 12.5)}));
      break;
    default:
      p.drawPolyline(QPolygonF({QPointF(3.5, 6), QPointF(8, 10.5), QPointF(12.5, 6)}));
      break;
  }
}

void drawCheck(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.8));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({QPointF(2.8, 8.4), QPointF(6.4, 12), QPointF(13.2, 4.2)}));
}

/// Lines of text with a cross: clearing a log.
void drawClearLog(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.4));
  p.drawLine(QPointF(1.8, 3.5), QPointF(12, 3.5));
  p.drawLine(QPointF(1.8, 7), QPointF(12, 7));
  // The third line stops at x = 7 to leave the lower right corner free for the cross, which starts
  // at 9.6. Lines are not filled, so no brush has to be cleared.
  p.drawLine(QPointF(1.8, 10.5), QPointF(7, 10.5));
  p.setPen(strokePen(c, 1.5));
  p.drawLine(QPointF(9.6, 10), QPointF(14, 14.4));
  p.drawLine(QPointF(14, 10), QPointF(9.6, 14.4));
}

void drawClose(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.5));
  p.drawLine(QPointF(4.5, 4.5), QPointF(11.5, 11.5));
  p.drawLine(QPointF(11.5, 4.5), QPointF(4.5, 11.5));
}

void drawLayers(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  // The top sheet is a closed diamond; the two below show just their front edges, as if covered by
  // it. Each sheet lies 2.9 lower than the one above: the front corner goes from 9 to 11.9 to
  // 14.8.
  p.drawPolygon(QPolygonF({QPointF(8, 1.8), QPointF(14.5, 5.4), QPointF(8, 9), QPointF(1.5, 5.4)}));
  p.drawPolyline(QPolygonF({QPointF(1.5, 8.3), QPointF(8, 11.9), QPointF(14.5, 8.3)}));
  p.drawPolyline(QPolygonF({QPointF(1.5, 11.2), QPointF(8, 14.8), QPointF(14.5, 11.2)}));
}

void drawOpenInNew(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  // A polyline is not closed, which leaves the frame open at the upper right, between (7, 2.5) and
  // (13.5, 9), where the arrow passes out.
  p.drawPolyline(QPolygonF(
      {QPointF(7, 2.5), QPointF(2.5, 2.5), QPointF(2.5, 13.5), QPointF(13.5, 13.5), QPointF(13.5, 9)}));
  p.drawLine(QPointF(7.5, 8.5), QPointF(13.5, 2.5));
  p.drawPolyline(QPolygonF({QPointF(9.5, 2.5), QPointF(13.5, 2.5), QPointF(13.5, 6.5)}));
}

void drawLogIn(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  // The frame is left open on its left side so that the arrow can enter it; shaft and head meet at
  // (10, 8).
  p.drawPolyline(QPolygonF({QPointF(9.5, 2.5), QPointF(13.5, 2.5), QPointF(13.5, 13.5), QPointF(9.5, 13.5)}));
  p.drawLine(QPointF(2, 8), QPointF(10, 8));
  p.drawPolyline(QPolygonF({QPointF(7, 5), QPointF(10, 8), QPointF(7, 11)}));
}

void drawPlus(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.8));
  p.drawLine(QPointF(8, 3), QPointF(8, 13));
  p.drawLine(QPointF(3, 8), QPointF(13, 8));
}

void drawSave(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  QPainterPath disk;
  disk.moveTo(2.5, 2.5);
  disk.lineTo(11.5, 2.5);
  disk.lineTo(13.5, 4.5);
  disk.lineTo(13.5, 13.5);
  disk.lineTo(2.5, 13.5);
  disk.closeSubpath();
  p.drawPath(disk);
  // The upper rectangle hangs from the disk's top edge at y = 2.5, and the lower one ends on its
  // bottom edge, since 9 + 4.5 = 13.5.
  p.drawRect(QRectF(5, 2.5, 5, 3.5));
  p.drawRect(QRectF(4.5, 9, 7, 4.5));
}

void drawHourglass(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(3.5, 1.8), QPointF(12.5, 1.8));
  p.drawLine(QPointF(3.5, 14.2), QPointF(12.5, 14.2));
  // The outline passes through (8, 8) twice, so a single polygon forms two triangles that meet at
  // the neck. The filled triangle drawn afterwards is the sand in the lower one.
  p.drawPolygon(QPolygonF({QPointF(4.5, 1.8), QPointF(11.5, 1.8), QPointF(8, 8), QPointF(11.5, 14.2),
                           QPointF(4.5, 14.2), QPointF(8, 8)}));
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPolygon(QPolygonF({QPointF(5.6, 13.4), QPointF(10.4, 13.4), QPointF(8, 10.4)}));
}

void drawSearch(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.5));
  p.setBrush(Qt::NoBrush);
  // Along the diagonal the rim lies at 6.8 + 4.3 * 0.707, about 9.84, so a handle starting at (10,
  // 10) joins it without entering the lens.
  p.drawEllipse(QPointF(6.8, 6.8), 4.3, 4.3);
  p.setPen(strokePen(c, 1.9));
  p.drawLine(QPointF(10, 10), QPointF(14, 14));
}

void drawFindReplace(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(5.2, 5.2), 3.2, 3.2);
  p.drawLine(QPointF(7.6, 7.6), QPointF(9.6, 9.6));
  // A bent arrow: the replacement.
  p.drawPolyline(QPolygonF({QPointF(9.5, 3), QPointF(13.5, 3), QPointF(13.5, 13), QPointF(5, 13)}));
  p.drawPolyline(QPolygonF({QPointF(7, 11), QPointF(5, 13), QPointF(7, 15)}));
}

void drawGoToLine(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.drawLine(QPointF(8, 3.5), QPointF(14, 3.5));
  p.drawLine(QPointF(8, 12.5), QPointF(14, 12.5));
  p.setPen(strokePen(c, 1.6));
  p.drawLine(QPointF(2, 8), QPointF(14, 8));
  p.drawPolyline(QPolygonF({QPointF(10.5, 5), QPointF(14, 8), QPointF(10.5, 11)}));
}

void drawWrap(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(2, 3.5), QPointF(14, 3.5));
  p.drawLine(QPointF(2, 12.5), QPointF(6, 12.5));
  QPainterPath bend;
  bend.moveTo(2, 8);
  bend.lineTo(11.5, 8);
  // The control points at x = 15 pull the curve out to about 14.1 and no further, which keeps the
  // stroke inside the grid.
  bend.cubicTo(15, 8, 15, 12.5, 11.5, 12.5);
  bend.lineTo(8.5, 12.5);
  p.drawPath(bend);
  p.drawPolyline(QPolygonF({QPointF(10, 10.8), QPointF(8.3, 12.5), QPointF(10, 14.2)}));
}

void drawReload(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.5));
  p.setBrush(Qt::NoBrush);
  // The positive span runs anticlockwise, unlike the spinner's: from 60 degrees through 280 to
  // 340. The 80 degrees left open are on the right, and the arrow head sits near the arc's start.
  p.drawArc(QRectF(2.5, 2.5, 11, 11), 60 * 16, 280 * 16);
  p.drawPolyline(QPolygonF({QPointF(10.6, 1.6), QPointF(11.3, 4.0), QPointF(8.8, 4.8)}));
}

void drawCopy(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(5.5, 5.5, 8.5, 9), 1.2, 1.2);
  // Just the uncovered edges of the rear sheet are drawn. They stop at 3.5, two units before the
  // front sheet begins at 5.5, so no fill is needed to hide the rest.
  p.drawPolyline(
      QPolygonF({QPointF(3.5, 11), QPointF(2, 11), QPointF(2, 1.8), QPointF(10, 1.8), QPointF(10, 3.5)}));
}

void drawPalette(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  QPainterPath board;
  board.moveTo(8, 1.8);
  board.cubicTo(12, 1.8, 14.4, 4.6, 14.4, 7.6);
  board.cubicTo(14.4, 10.4, 12.2, 10.6, 10.6, 10.4);
  board.cubicTo(9.2, 10.2, 8.6, 11.6, 9.4, 12.6);
  board.cubicTo(10.2, 13.8, 9.4, 14.4, 8, 14.4);
  board.cubicTo(4.4, 14.4, 1.6, 11.4, 1.6, 8);
  // The last curve ends at the starting point (8, 1.8), which closes the outline without
  // closeSubpath. The notch at the lower right comes from the curves through (10.6, 10.4) and
  // (9.4, 12.6).
  board.cubicTo(1.6, 4.6, 4.4, 1.8, 8, 1.8);
  p.drawPath(board);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(5, 6.6), 1.1, 1.1);
  p.drawEllipse(QPointF(8, 4.6), 1.1, 1.1);
  p.drawEllipse(QPointF(11, 6.2), 1.1, 1.1);
  p.drawEllipse(QPointF(4.8, 10.2), 1.1, 1.1);
}

void drawArrow(QPainter& p, const QColor& c, bool up) {
  p.setPen(strokePen(c, 1.5));
  // The two directions mirror each other about y = 8: tip 3 and 13, tail 13.5 and 2.5, wing 7.5
  // and 8.5. The head is 4.5 long either way.
  const qreal tip = up ? 3 : 13;
  const qreal tail = up ? 13.5 : 2.5;
  const qreal wing = up ? 7.5 : 8.5;
  p.drawLine(QPointF(8, tip), QPointF(8, tail));
  p.drawPolyline(QPolygonF({QPointF(3.5, wing), QPointF(8, tip), QPointF(12.5, wing)}));
}

void drawComputer(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(1.8, 2.5, 12.4, 8.5), 1.2, 1.2);
  p.drawLine(QPointF(8, 11), QPointF(8, 13.5));
  p.drawLine(QPointF(4.8, 13.8), QPointF(11.2, 13.8));
}

void drawServer(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(2, 2, 12, 5), 1.2, 1.2);
  p.drawRoundedRect(QRectF(2, 9, 12, 5), 1.2, 1.2);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  // Each lamp is centred on its unit's height: 2 + 2.5 = 4.5 and 9 + 2.5 = 11.5.
  p.drawEllipse(QPointF(4.6, 4.5), 0.9, 0.9);
  p.drawEllipse(QPointF(4.6, 11.5), 0.9, 0.9);
}

void drawEye(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  QPainterPath lid;
  lid.moveTo(1.2, 8);
  // A quadratic curve gets halfway to its control point, so 0.6 puts the top of the lid at y = 4.3
  // and 15.4 puts the bottom at 11.7. The iris, from 5.6 to 10.4, fits between them.
  lid.quadTo(8, 0.6, 14.8, 8);
  lid.quadTo(8, 15.4, 1.2, 8);
  p.drawPath(lid);
  p.drawEllipse(QPointF(8, 8), 2.4, 2.4);
}

void drawPencil(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawPolygon(QPolygonF(
      {QPointF(2.2, 13.8), QPointF(2.8, 10.6), QPointF(11, 2.4), QPointF(13.6, 5), QPointF(5.4, 13.2)}));
  p.drawLine(QPointF(9.2, 4.2), QPointF(11.8, 6.8));
}

void drawBraces(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  QPainterPath left;
  left.moveTo(6, 2);
  left.cubicTo(3.6, 2, 4.6, 7, 2.4, 8);
  left.cubicTo(4.6, 9, 3.6, 14, 6, 14);
  p.drawPath(left);
  // The right brace is the left one mirrored about x = 8, control points included, so both need
  // the same edits.
  QPainterPath right;
  right.moveTo(10, 2);
  right.cubicTo(12.4, 2, 11.4, 7, 13.6, 8);
  right.cubicTo(11.4, 9, 12.4, 14, 10, 14);
  p.drawPath(right);
}

/// Arrows pointing at a line from both sides: squeezing text together.
void drawCompress(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.4));
  p.drawLine(QPointF(2, 8), QPointF(14, 8));
  p.drawLine(QPointF(8, 1.5), QPointF(8, 5.5));
  p.drawPolyline(QPolygonF({QPointF(5.8, 3.6), QPointF(8, 5.8), QPointF(10.2, 3.6)}));
  p.drawLine(QPointF(8, 14.5), QPointF(8, 10.5));
  p.drawPolyline(QPolygonF({QPointF(5.8, 12.4), QPointF(8, 10.2), QPointF(10.2, 12.4)}));
}

}  // namespace

// Fits the grid into the largest centred square of the box. A box of 40 by 24 at the origin gives
// side 24, an offset of (8, 0) and a scale of 1.5, so the grid's centre (8, 8) lands on (20, 12),
// the centre of the box.
void paintGlyph(QPainter& painter, const QRectF& box, Glyph glyph, const QColor& color, qreal angle) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal side = std::min(box.width(), box.height());
  // The move has to come before the scaling, as it is in the caller's units; after it, the offset
  // itself would be multiplied by side / 16.
  painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  painter.scale(side / 16, side / 16);
  // There is no default branch: a new Glyph value needs its own case here, or nothing is drawn for
  // it.
  switch (glyph) {
    case Glyph::bug:
      drawBug(painter, color);
      break;
    case Glyph::code:
      drawCode(painter, color);
      break;
    case Glyph::document:
      drawDocument(painter, color);
      break;
    case Glyph::chip:
      drawChip(painter, color);
      break;
    case Glyph::folders:
      drawFolders(painter, color);
      break;
    case Glyph::terminal:
      drawTerminal(painter, color);
      break;
    case Glyph::dot:
      drawDot(painter, color);
      break;
    case Glyph::spinner:
      drawSpinner(painter, color, angle);
      break;
    case Glyph::warning:
      drawWarning(painter, color);
      break;
    case Glyph::shieldCross:
      drawShieldCross(painter, color);
      break;
    case Glyph::chevronLeft:
    case Glyph::chevronRight:
    case Glyph::chevronDown:
      drawChevron(painter, color, glyph);
      break;
    case Glyph::check:
      drawCheck(painter, color);
      break;
    case Glyph::clearLog:
      drawClearLog(painter, color);
      break;
    case Glyph::close:
      drawClose(painter, color);
      break;
    case Glyph::layers:
      drawLayers(painter, color);
      break;
    case Glyph::openInNew:
      drawOpenInNew(painter, color);
      break;
    case Glyph::logIn:
      drawLogIn(painter, color);
      break;
    case Glyph::plus:
      drawPlus(painter, color);
      break;
    case Glyph::save:
      drawSave(painter, color);
      break;
    case Glyph::hourglass:
      drawHourglass(painter, color);
      break;
    case Glyph::search:
      drawSearch(painter, color);
      break;
    case Glyph::findReplace:
      drawFindReplace(painter, color);
      break;
    case Glyph::goToLine:
      drawGoToLine(painter, color);
      break;
    case Glyph::wrap:
      drawWrap(painter, color);
      break;
    case Glyph::reload:
      drawReload(painter, color);
      break;
    case Glyph::copy:
      drawCopy(painter, color);
      break;
    case Glyph::palette:
      drawPalette(painter, color);
      break;
    case Glyph::arrowUp:
      drawArrow(painter, color, true);
      break;
    case Glyph::arrowDown:
      drawArrow(painter, color, false);
      break;
    case Glyph::computer:
      drawComputer(painter, color);
      break;
    case Glyph::server:
      drawServer(painter, color);
      break;
    case Glyph::eye:
      drawEye(painter, color);
      break;
    case Glyph::pencil:
      drawPencil(painter, color);
      break;
    case Glyph::braces:
      drawBraces(painter, color);
      break;
    case Glyph::compress:
      drawCompress(painter, color);
      break;
  }
  painter.restore();
}

QIcon glyphIcon(Glyph glyph, const QColor& color, int size) {
  QIcon icon;
  // Drawn at twice the size too, for high-density screens.
  for (int scale : {1, 2}) {
    QPixmap pixmap(size * scale, size * scale);
    // A new pixmap's contents are undefined, so it is cleared before the glyph goes on top.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    // No angle is passed, so a spinner icon stands still with its arc starting at twelve o'clock.
    paintGlyph(painter, QRectF(0, 0, size * scale, size * scale), glyph, color);
    // Painting must have ended before the pixmap is handed to the icon, since a pixmap should not
    // be copied while a painter is still active on it.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace ternova
