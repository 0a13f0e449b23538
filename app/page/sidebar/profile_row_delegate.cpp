/*
 * Draws a sidebar row by hand and handles its clicks and tooltips, with no child widgets. The
 * single source for the buttons is buttons(): painting, clicking and tooltips each call it with
 * the row's rectangle, so what is drawn and what reacts agree. Space is given out from the right:
 * buttons first, then badges on the title line, and the title gets what is left. Texts and states
 * come from the model's roles; the one state kept here between events is the hover point, which
 * the view sets. Clicks leave as the signals buttonClicked or tapped, and nothing is carried out
 * here.
 */
#include "page/sidebar/profile_row_delegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontDatabase>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <algorithm>
#include <map>
#include <tuple>

#include "core/profile_rows.h"
#include "page/profile_sidebar.h"
#include "page/sidebar/profile_list_model.h"
#include "widgets/glyphs.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

namespace row_colors {
const QColor& kGreen = theme::kConnected;
const QColor& kAmber = theme::kMarkAmber;
const QColor& kBlue = theme::kMarkBlue;
const QColor& kCyan = theme::kMarkCyan;
const QColor& kOrange = theme::kConnecting;
const QColor& kRed = theme::kMarkRed;
const QColor& kGrey = theme::kIdle;
}  // namespace row_colors

// The row's box: margins around its content and the gaps between its parts.
constexpr int kMarginLeft = 12;
constexpr int kMarginTop = 6;
constexpr int kMarginRight = 6;
constexpr int kMarginBottom = 7;
constexpr int kLeadingSize = 20;
constexpr int kLeadingIconSize = 18;
constexpr int kButtonIconSize = 16;
// Badge padding, border and corners.
constexpr int kBadgePadX = 6;
constexpr int kBadgePadY = 2;
constexpr qreal kBadgeBorder = 0.8;
constexpr qreal kBadgeRadius = 4.0;
// The live badge: margins around the dot and its text.
constexpr int kLiveLeft = 5;
constexpr int kLiveRight = 6;
constexpr int kLiveVertical = 1;

// "known" and "local" have no case of their own and take the green at the end, as would a new
// badge text.
QColor badgeColor(const QString& text) {
  if (text == QLatin1String("pwd")) return row_colors::kAmber;
  if (text == QLatin1String("key")) return row_colors::kBlue;
  if (text == QLatin1String("files")) return row_colors::kCyan;
  return row_colors::kGreen;
}

QFont badgeFont(const QFont& base) {
  QFont font = base;
  font.setPointSizeF(theme::kLabelPointSize);
  font.setWeight(QFont::DemiBold);
  return font;
}

QFont liveFont(const QFont& base) {
  QFont font = base;
  font.setPointSizeF(theme::kLabelPointSize);
  font.setBold(true);
  return font;
}

QFont titleFont(const QFont& base) {
  QFont font = base;
  font.setBold(true);
  return font;
}

QFont subtitleFont(const QFont& base) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Only the size follows the view's font, not the family: a 10-point base gives 8.5 points.
  font.setPointSizeF(base.pointSizeF() * 0.85);
  return font;
}

// Measured with the same font paintBadges draws with; a text 20 wide and 12 high gives a box of 32
// by 16.
QSize badgeSize(const QFont& base, const QString& text) {
  QFontMetrics metrics(badgeFont(base));
  return {metrics.horizontalAdvance(text) + 2 * kBadgePadX, metrics.height() + 2 * kBadgePadY};
}

// The width is the sum of what paintBadges lays out from left to right: margin, dot, gap, text,
// margin. Both must change together, or the text no longer fits its label.
QSize liveBadgeSize(const QFont& base, const QString& text) {
  QFontMetrics metrics(liveFont(base));
  const int height = std::max(PulsingDot::kSize, metrics.height());
  return {kLiveLeft + PulsingDot::kSize + theme::kSpacingS + metrics.horizontalAdvance(text) + kLiveRight,
          height + 2 * kLiveVertical};
}

/// The style's look of an auto-raised tool button with a 16-pixel icon.
QStyleOptionToolButton toolButtonOption(const QStyleOptionViewItem& option, const QIcon& icon) {
  QStyleOptionToolButton button;
  button.initFrom(option.widget);
  // Replaces the state that initFrom took from the view, so the view's own focus or hover does not
  // show on every button.
  button.state = QStyle::State_Enabled | QStyle::State_AutoRaise;
  button.subControls = QStyle::SC_ToolButton;
  button.activeSubControls = QStyle::SC_None;
  button.features = QStyleOptionToolButton::None;
  button.toolButtonStyle = Qt::ToolButtonIconOnly;
  button.iconSize = QSize(kButtonIconSize, kButtonIconSize);
  button.icon = icon;
  button.arrowType = Qt::NoArrow;
  return button;
}

// The style adds its own frame around the icon size, so the result follows the current style. No
// icon is needed, since only the icon size counts.
QSize toolButtonSize(const QStyleOptionViewItem& option) {
  QStyle* style = option.widget ? option.widget->style() : QApplication::style();
  QStyleOptionToolButton button = toolButtonOption(option, {});
  button.rect.setSize(button.iconSize);
  return style->sizeFromContents(QStyle::CT_ToolButton, &button, button.iconSize, option.widget);
}

/// The rectangle of `size` centred vertically in `line`, starting at `x`.
QRect centredIn(const QRect& line, int x, QSize size) {
  // For example a line with top 6 and height 30 places a box 16 high at 6 + 14 / 2 = 13.
  return {x, line.top() + (line.height() - size.height()) / 2, size.width(), size.height()};
}

// ---------------------------------------------------------------------------
// Icons, drawn (the machine has no icon theme).

enum class Icon { computer, play, trash, link, stop, edit };

void paintIcon(QPainter& p, const QRectF& box, Icon icon, const QColor& color) {
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = box.width();
  // Maps shares of the box to points, so one drawing serves all sizes: in a 16-pixel box at the
  // origin, (0.5, 0.75) is (8, 12). The width scales both axes, so the box must be square.
  auto at = [&](qreal x, qreal y) { return QPointF(box.left() + x * s, box.top() + y * s); };
  // The stroke grows with the icon, about 1.45 at 16 pixels and 1.64 at 18; below 13.2 pixels the
  // minimum of 1.2 applies.
  QPen pen(color, std::max<qreal>(1.2, s / 11));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case Icon::computer:
      p.drawRoundedRect(QRectF(at(0.12, 0.18), at(0.88, 0.68)), s * 0.06, s * 0.06);
      p.drawLine(at(0.5, 0.68), at(0.5, 0.82));
      p.drawLine(at(0.3, 0.84), at(0.7, 0.84));
      break;
    case Icon::play: {
      QPainterPath path;
      path.moveTo(at(0.3, 0.18));
      path.lineTo(at(0.82, 0.5));
      path.lineTo(at(0.3, 0.82));
      path.closeSubpath();
      // Play and stop are filled; the other icons keep the empty brush set above and are outlines.
      p.setBrush(color);
      p.drawPath(path);
      break;
    }
    case Icon::trash:
      p.drawLine(at(0.18, 0.26), at(0.82, 0.26));
      p.drawLine(at(0.4, 0.26), at(0.42, 0.14));
      p.drawLine(at(0.42, 0.14), at(0.58, 0.14));
      p.drawLine(at(0.58, 0.14), at(0.6, 0.26));
      p.drawLine(at(0.26, 0.26), at(0.32, 0.86));
      p.drawLine(at(0.32, 0.86), at(0.68, 0.86));
      p.drawLine(at(0.68, 0.86), at(0.74, 0.26));
      p.drawLine(at(0.44, 0.4), at(0.45, 0.74));
      p.drawLine(at(0.56, 0.4), at(0.55, 0.74));
      break;
    case Icon::link:
      p.drawRoundedRect(QRectF(at(0.1, 0.36), at(0.52, 0.64)), s * 0.14, s * 0.14);
      p.drawRoundedRect(QRectF(at(0.48, 0.36), at(0.9, 0.64)), s * 0.14, s * 0.14);
      break;
    case Icon::stop:
      p.setBrush(color);
      p.drawRoundedRect(QRectF(at(0.24, 0.24), at(0.76, 0.76)), s * 0.06, s * 0.06);
      break;
    case Icon::edit: {
      QPainterPath path;
      path.moveTo(at(0.2, 0.8));
      path.lineTo(at(0.24, 0.62));
      path.lineTo(at(0.66, 0.2));
      path.lineTo(at(0.8, 0.34));
      path.lineTo(at(0.38, 0.76));
      path.closeSubpath();
      p.drawPath(path);
      break;
    }
  }
}

/// The icon, drawn once per kind, colour and size.
QIcon icon(Icon kind, const QColor& color, int size = kButtonIconSize) {
  // Kept until the program ends, so repeated paints reuse the icon. A new entry arises only for a
  // new kind, colour (alpha included) or size.
  static std::map<std::tuple<int, QRgb, int>, QIcon> cache;
  auto key = std::make_tuple(static_cast<int>(kind), color.rgba(), size);
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  // Twice the pixels at a device pixel ratio of 2: a 16-pixel icon gets a 32 by 32 pixmap while
  // the painter still works in coordinates from 0 to 16, which keeps it sharp on dense screens.
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  {
    // The inner block ends the painter before the pixmap is made into an icon; a pixmap should not
    // be copied while it is being painted on.
    QPainter painter(&pixmap);
    paintIcon(painter, QRectF(0, 0, size, size), kind, color);
  }
  QIcon made(pixmap);
  cache.emplace(key, made);
  return made;
}

QIcon glyph(Glyph kind, const QColor& color) {
  static std::map<std::pair<int, QRgb>, QIcon> cache;
  // The size is not part of the key because each glyph here is made at kLeadingIconSize. Another
  // size would have to join the key.
  auto key = std::make_pair(static_cast<int>(kind), color.rgba());
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  QIcon made = glyphIcon(kind, color, kLeadingIconSize);
  cache.emplace(key, made);
  return made;
}

QIcon leadingIcon(const QModelIndex& index) {
  switch (static_cast<ProfileKind>(index.data(ProfileListModel::KindRole).toInt())) {
    case ProfileKind::ssh:
      // Selection swaps the icon of SSH rows only; local rows show their live sessions by colour
      // instead.
      return index.data(ProfileListModel::SelectedRole).toBool()
                 ? glyph(Glyph::check, row_colors::kGreen)
                 : icon(Icon::computer, row_colors::kBlue, kLeadingIconSize);
    case ProfileKind::local:
      return glyph(Glyph::terminal, index.data(ProfileListModel::LiveSessionsRole).toInt() > 0
                                        ? row_colors::kGreen
                                        : row_colors::kGrey);
    case ProfileKind::fileManager:
      return glyph(Glyph::folders, row_colors::kCyan);
  }
  return {};
}

// The buttons in order from left to right, their rectangles still empty;
// ProfileRowDelegate::buttons fills those in. The name is what buttonClicked hands on, so renaming
// one here also affects whoever listens to that signal.
std::vector<ProfileRowDelegate::Button> buttonsOf(const QModelIndex& index) {
  const QString name = index.data(Qt::DisplayRole).toString();
  const int live = index.data(ProfileListModel::LiveSessionsRole).toInt();
  std::vector<ProfileRowDelegate::Button> buttons;
  switch (static_cast<ProfileKind>(index.data(ProfileListModel::KindRole).toInt())) {
    case ProfileKind::ssh:
      buttons.push_back({QStringLiteral("connectButton"),
                         QStringLiteral("Connect to ") + name,
                         icon(Icon::play, row_colors::kGreen),
                         {}});
      buttons.push_back({QStringLiteral("deleteButton"),
                         QStringLiteral("Delete profile"),
                         icon(Icon::trash, row_colors::kRed),
                         {}});
      break;
    case ProfileKind::local:
      if (live > 0) {
        buttons.push_back({QStringLiteral("openLocalProfileButton"),
                           QStringLiteral("Choose or start session for \"%1\"").arg(name),
                           icon(Icon::link, row_colors::kGreen),
                           {}});
        buttons.push_back({QStringLiteral("stopLocalProfileButton"),
                           QString::fromStdString(stopSessionsTooltip(static_cast<std::size_t>(live))),
                           icon(Icon::stop, row_colors::kOrange),
                           {}});
      } else {
        // The same name as with live sessions, so a listener gets one action for both cases; only
        // the tooltip and icon tell them apart.
        buttons.push_back({QStringLiteral("openLocalProfileButton"),
                           QStringLiteral("Open local terminal \"%1\"").arg(name),
                           icon(Icon::play, row_colors::kGreen),
                           {}});
      }
      buttons.push_back({QStringLiteral("deleteButton"),
                         QStringLiteral("Delete local profile"),
                         icon(Icon::trash, row_colors::kRed),
                         {}});
      break;
    case ProfileKind::fileManager:
      buttons.push_back({QStringLiteral("openFileManagerButton"),
                         QStringLiteral("Open File Manager \"%1\"").arg(name),
                         icon(Icon::play, row_colors::kCyan),
                         {}});
      buttons.push_back({QStringLiteral("editFileManagerButton"),
                         QStringLiteral("Edit file manager profile"),
                         icon(Icon::edit, row_colors::kGrey),
                         {}});
      buttons.push_back({QStringLiteral("deleteButton"),
                         QStringLiteral("Delete file manager profile"),
                         icon(Icon::trash, row_colors::kRed),
                         {}});
      break;
  }
  return buttons;
}

QRect contentRect(const QRect& row) {
  // A row of 300 by 50 at the origin leaves a content of 282 by 37, starting at (12, 6).
  return row.adjusted(kMarginLeft, kMarginTop, -kMarginRight, -kMarginBottom);
}

}  // namespace

ProfileRowDelegate::ProfileRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

// Places the buttons from the right edge inwards, walking the list backwards so that its last
// button is the outermost. In a row 300 wide with buttons 24 wide and a gap of 8, x starts at 294,
// the last button lands at 270 and the one before it at 238.
std::vector<ProfileRowDelegate::Button> ProfileRowDelegate::buttons(const QModelIndex& index,
                                                                    const QRect& rowRect) const {
  std::vector<Button> found = buttonsOf(index);
  QStyleOptionViewItem option;
  // The button size comes from the parent view and not from a caller's option, so painting, clicks
  // and tooltips all get the same rectangles.
  auto* view = qobject_cast<const QWidget*>(parent());
  option.widget = view;
  const QSize size = toolButtonSize(option);
  const QRect content = contentRect(rowRect);
  // QRect::right() is the last pixel inside, so the edge is one further.
  int x = content.right() + 1;
  for (auto button = found.rbegin(); button != found.rend(); ++button) {
    x -= size.width();
    button->rect = centredIn(content, x, size);
    x -= theme::kSpacing;
  }
  return found;
}

// Uses the same title, gap and subtitle heights as paintTexts; a change to one needs the other.
// The index is ignored, which the view's uniform item sizes depend on. The tallest of leading box,
// texts and buttons decides.
QSize ProfileRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const QFont& base = option.font;
  const int titleLine =
      std::max(QFontMetrics(titleFont(base)).height(), badgeSize(base, QStringLiteral("x")).height());
  const int text = titleLine + theme::kSpacing2Xs + QFontMetrics(subtitleFont(base)).height();
  const int height = std::max({kLeadingSize, text, toolButtonSize(option).height()});
  // The width hardly matters, since a vertical list stretches its rows to the viewport.
  return {1, kMarginTop + height + kMarginBottom};
}

void ProfileRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
  painter->save();
  const QRect row = option.rect;
  // The background goes first: the selection tint is translucent and is meant to blend with this
  // surface, not with what was painted before.
  painter->fillRect(row, theme::kSurface);
  if (index.data(ProfileListModel::SelectedRole).toBool())
    painter->fillRect(row, theme::withAlpha(theme::kPrimary, 40));
  // The row's lowest pixel line, which lies within the bottom margin and so never crosses the
  // content.
  painter->fillRect(QRect(row.left(), row.bottom(), row.width(), 1), theme::kDivider);

  const QRect content = contentRect(row);
  const QPixmap lead = leadingIcon(index).pixmap(kLeadingIconSize, kLeadingIconSize);
  const QRect leadBox = centredIn(content, content.left(), QSize(kLeadingSize, kLeadingSize));
  QStyle* style = option.widget ? option.widget->style() : QApplication::style();
  style->drawItemPixmap(painter, leadBox, Qt::AlignLeft | Qt::AlignVCenter, lead);

  // Needed before the texts, whose right end depends on where the first button starts.
  const std::vector<Button> shown = buttons(index, row);
  const int textLeft = leadBox.right() + 1 + theme::kSpacing;
  // The right end is an inclusive pixel: with a button at 238 and a spacing of 8 the text ends at
  // 229, leaving 230 to 237 free.
  const int textRight = shown.empty() ? content.right() : shown.front().rect.left() - theme::kSpacing - 1;
  paintTexts(*painter, option, index,
             QRect(QPoint(textLeft, content.top()), QPoint(textRight, content.bottom())));
  paintButtons(*painter, option, index);
  painter->restore();
}

void ProfileRowDelegate::paintTexts(QPainter& painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index, const QRect& area) const {
  const QFont& base = option.font;
  const QFontMetrics titleMetrics(titleFont(base));
  const QFontMetrics subtitleMetrics(subtitleFont(base));
  // The badge height counts even in a row without badges, so titles sit at the same height in all
  // rows; the text "x" serves only to measure it.
  const int titleHeight = std::max(titleMetrics.height(), badgeSize(base, QStringLiteral("x")).height());
  const int textHeight = titleHeight + theme::kSpacing2Xs + subtitleMetrics.height();
  // When the texts are taller than the area they start at its top instead of above it.
  const int top = area.top() + std::max(0, (area.height() - textHeight) / 2);
  const QRect titleLine(area.left(), top, area.width(), titleHeight);

  // The badges are painted first because their left edge limits the title: a long title is
  // shortened, the badges are not.
  const int badgesLeft = paintBadges(painter, option, index, titleLine);
  // With the line starting at 44, badges from 180 and a gap of 6, the title gets 130. The lower
  // limit of 0 covers badges that fill the whole line.
  const int titleWidth = std::max(0, badgesLeft - theme::kSpacingM - titleLine.left());
  const QRect title = centredIn(titleLine, titleLine.left(), QSize(titleWidth, titleMetrics.height()));
  painter.setFont(titleFont(base));
  painter.setPen(theme::kText);
  painter.drawText(
      title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
      titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, title.width()));

  const QRect subtitle(area.left(), titleLine.bottom() + 1 + theme::kSpacing2Xs, area.width(),
                       subtitleMetrics.height());
  painter.setFont(subtitleFont(base));
  painter.setPen(row_colors::kGrey);
  painter.drawText(subtitle, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   subtitleMetrics.elidedText(index.data(ProfileListModel::SubtitleRole).toString(),
                                              Qt::ElideRight, subtitle.width()));
}

// Returns the left edge of the leftmost badge, from which paintTexts works out the title's width.
int ProfileRowDelegate::paintBadges(QPainter& painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index, const QRect& titleLine) const {
  const QFont& base = option.font;
  const QStringList badges = index.data(ProfileListModel::BadgesRole).toStringList();
  const int live = index.data(ProfileListModel::LiveSessionsRole).toInt();
  // Laid out from the right end of the title line: the badges, the live badge before them.
  int x = titleLine.right() + 1;
  painter.setRenderHint(QPainter::Antialiasing);
  // Backwards, because x moves left: "known", "pwd", "key" are drawn from "key" on and still read
  // in list order.
  for (auto text = badges.crbegin(); text != badges.crend(); ++text) {
    const QSize size = badgeSize(base, *text);
    x -= size.width();
    const QRect box = centredIn(titleLine, x, size);
    const QColor color = badgeColor(*text);
    QColor fill = color;
    fill.setAlphaF(0.18);
    QColor edge = color;
    edge.setAlphaF(0.40);
    // Each badge is drawn inside its own box, as a widget of that size would be.
    painter.save();
    painter.setClipRect(box);
    painter.setPen(QPen(edge, kBadgeBorder));
    painter.setBrush(fill);
    // A stroke is centred on its outline, so half its width would fall outside the box and be cut
    // by the clip; the inset of 0.4 keeps it inside.
    const qreal inset = kBadgeBorder / 2;
    painter.drawRoundedRect(QRectF(box).adjusted(inset, inset, -inset, -inset), kBadgeRadius, kBadgeRadius);
    painter.setFont(badgeFont(base));
    painter.setPen(color);
    painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, *text);
    painter.restore();
    x -= theme::kSpacingM;
  }
  // Comes after the loop and so lands to the left of the other badges. Without live sessions it
  // takes no space.
  if (live > 0) {
    const QString text = QString::fromStdString(liveBadgeText(static_cast<std::size_t>(live)));
    const QSize size = liveBadgeSize(base, text);
    x -= size.width();
    const QRect box = centredIn(titleLine, x, size);
    QColor fill = row_colors::kGreen;
    fill.setAlphaF(0.18);
    QColor border = row_colors::kGreen;
    border.setAlphaF(0.5);
    painter.save();
    painter.setClipRect(box);
    painter.setPen(QPen(border, 0.8));
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    // Takes off the margins liveBadgeSize added, which leaves exactly the dot, the gap and the
    // text.
    const QRect inner = box.adjusted(kLiveLeft, kLiveVertical, -kLiveRight, -kLiveVertical);
    PulsingDot::paint(painter,
                      centredIn(inner, inner.left(), QSize(PulsingDot::kSize, PulsingDot::kSize)).topLeft(),
                      row_colors::kGreen);
    painter.setFont(liveFont(base));
    painter.setPen(row_colors::kGreen);
    const QRect label(inner.left() + PulsingDot::kSize + theme::kSpacingS, inner.top(),
                      inner.width() - PulsingDot::kSize - theme::kSpacingS, inner.height());
    painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    painter.restore();
    x -= theme::kSpacingM;
  }
  // Switched off by hand because it was switched on outside the save and restore pairs above; the
  // texts and buttons that follow use the same painter.
  painter.setRenderHint(QPainter::Antialiasing, false);
  // Each badge has also taken a gap to its left, and the last one is given back here. Without
  // badges x is still one past the line's end, so the result lies a gap beyond it and the title
  // gets the full width once paintTexts subtracts that gap.
  return x + theme::kSpacingM;
}

void ProfileRowDelegate::paintButtons(QPainter& painter, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const {
  QStyle* style = option.widget ? option.widget->style() : QApplication::style();
  const bool rowHovered = option.state.testFlag(QStyle::State_MouseOver);
  for (const Button& button : buttons(index, option.rect)) {
    QStyleOptionToolButton look = toolButtonOption(option, button.icon);
    look.rect = button.rect;
    // Both conditions are needed: the hover point is shared by all rows, and the row's own state
    // says whether the pointer is over it. The point uses viewport coordinates, as the rectangles
    // do.
    if (rowHovered && button.rect.contains(hover_))
      look.state |= QStyle::State_MouseOver | QStyle::State_Raised;
    style->drawComplexControl(QStyle::CC_ToolButton, &look, &painter, option.widget);
  }
}

bool ProfileRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
  // Presses are consumed without effect; the action happens on release. A release after a double
  // click is treated like any other.
  if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) return true;
  if (event->type() != QEvent::MouseButtonRelease) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  // Releases of other mouse buttons, or outside the row, are consumed too but emit nothing.
  if (mouse->button() != Qt::LeftButton || !option.rect.contains(mouse->pos())) return true;
  // The buttons are tested before the row, and a hit returns at once, so a click emits either
  // buttonClicked or tapped and not both. The gaps between buttons count as the row.
  for (const Button& button : buttons(index, option.rect)) {
    if (button.rect.contains(mouse->pos())) {
      emit buttonClicked(index, button.name);
      return true;
    }
  }
  emit tapped(index);
  return true;
}

bool ProfileRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                   const QStyleOptionViewItem& option, const QModelIndex& index) {
  if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
  for (const Button& button : buttons(index, option.rect)) {
    if (button.rect.contains(event->pos())) {
      // Given the button's rectangle, Qt takes the tooltip down once the pointer leaves it.
      QToolTip::showText(event->globalPos(), button.toolTip, view, button.rect);
      return true;
    }
  }
  // Beside the buttons a row has no tooltip, so one still showing from a button is removed;
  // returning true marks the event as handled.
  QToolTip::hideText();
  return true;
}

}  // namespace ternova
