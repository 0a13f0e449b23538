/*
 * Draws the panes of the file manager from state it does not own: the table model and the row
 * delegate hold a reference to a pane and read its visible list when asked, so the pane must
 * outlive them. The owner changes the pane first and then calls sync(), which compares the row
 * count and generation with those last announced and signals the view. Measuring, cutting and
 * painting of rows share one set of fonts, so text is cut with the metrics of the font it is drawn
 * in. The label, the spinner and the key cell paint from their own members and know nothing of
 * panes.
 */
#include "file_manager/ofm_pane_widgets.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <map>
#include <utility>

#include "core/ofm_pane_texts.h"
#include "widgets/theme.h"

namespace ternova {

namespace {

// headerData() casts the section numbers 0 to 3 to OfmColumn, so the enum's order has to match the
// column cases in data().
constexpr int kColumns = 4;
// Both panes show their cursor; the two strengths tell the pane that takes the keys from the
// other.
const QColor kCursorActive = theme::withAlpha(theme::kPrimary, 0x66);
const QColor kCursorInactive = theme::withAlpha(theme::kPrimary, 0x26);
const QColor kTagged = theme::withAlpha(theme::kYellow, 0x2E);
const QColor& kDimText = theme::kDimText;

QStyle::StandardPixmap standardIcon(OfmEntryIcon icon) {
  switch (icon) {
    case OfmEntryIcon::parent:
      return QStyle::SP_FileDialogToParent;
    case OfmEntryIcon::directory:
      return QStyle::SP_DirIcon;
    case OfmEntryIcon::link:
      return QStyle::SP_FileLinkIcon;
    case OfmEntryIcon::executable:
      return QStyle::SP_CommandLink;
    case OfmEntryIcon::file:
      break;
  }
  return QStyle::SP_FileIcon;
}

// The kind icon drawn in the row's colour; made once per kind and colour.
QPixmap tintedIcon(OfmEntryIcon icon, std::uint32_t rgb, int size) {
  // The size is not part of the key, so the first size drawn for a kind and colour is the one
  // kept: all callers have to pass the same size, as paint() does with kOfmRowIconSize.
  static std::map<std::pair<int, std::uint32_t>, QPixmap> cache;
  const auto key = std::make_pair(static_cast<int>(icon), rgb);
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  QPixmap pixmap = QApplication::style()->standardIcon(standardIcon(icon)).pixmap(size, size);
  // A style may have no icon for a kind; a rounded square then stands in. White is only a
  // placeholder, as the tinting below keeps nothing but the shape. This painter ends with the
  // block, since a pixmap takes one active painter at a time.
  if (pixmap.isNull()) {
    pixmap = QPixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme::kWhite);
    painter.drawRoundedRect(QRectF(2, 2, size - 4, size - 4), 2, 2);
  }
  {
    // SourceIn lays the new colour only where the pixmap is already opaque, in proportion to its
    // alpha, so the icon keeps its outline and loses its own colours. The inner block ends the
    // painter before the pixmap is copied into the cache.
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), QColor::fromRgb(static_cast<QRgb>(rgb)));
  }
  cache.emplace(key, pixmap);
  return pixmap;
}

}  // namespace

// Returns a copy, so callers may make theirs bold without changing the shared font. The first call
// needs a running QApplication, because it asks the font database.
QFont ofmMonoFont() {
  // Asking the font database each time costs a fontconfig lookup: once per process.
  static const QFont font = [] {
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSizeF(theme::kSmallPointSize);
    return fixed;
  }();
  return font;
}

OfmPaneModel::OfmPaneModel(const OfmPaneState& pane, QObject* parent)
    : QAbstractTableModel(parent), pane_(pane) {
  // The starting snapshot: the first sync() announces only what has changed since construction.
  rows_ = static_cast<int>(pane_.visibleEntries().size());
  generation_ = pane_.visibleGeneration();
}

int OfmPaneModel::rowCount(const QModelIndex& parent) const {
  // Answers with the count last announced, not the pane's present one: a view must not see a new
  // count before the reset signals. Cells have no children, so a valid parent gives 0.
  return parent.isValid() ? 0 : rows_;
}

int OfmPaneModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QVariant OfmPaneModel::data(const QModelIndex& index, int role) const {
  const auto& visible = pane_.visibleEntries();
  // Between a change of the pane and the next sync() the list can be shorter than the announced
  // rows_, so the row is checked against the live list.
  if (!index.isValid() || index.row() >= static_cast<int>(visible.size())) return {};
  const trel::FsEntry& entry = visible[static_cast<std::size_t>(index.row())];
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
    switch (index.column()) {
      case 0:
        return QString::fromStdString(ofmEntryNameText(entry));
      case 1:
        return QString::fromStdString(ofmEntrySizeText(entry));
      case 2:
        return QString::fromStdString(ofmEntryDateText(entry));
      case 3:
        return QString::fromStdString(ofmEntryPermsText(entry));
      default:
        return {};
    }
  }
  // OfmRowDelegate::paint() does not read this role but repeats the rule, so a change of alignment
  // has to be made in both.
  if (role == Qt::TextAlignmentRole) {
    return index.column() == 1 ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                               : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
  }
  return {};
}

QVariant OfmPaneModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= kColumns) return {};
  const auto column = static_cast<OfmColumn>(section);
  const auto field = ofmColumnSortField(column);
  const bool sorted = field && *field == pane_.sortField;
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(ofmColumnTitle(pane_, column));
    case Qt::TextAlignmentRole:
      return section == 1 ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                          : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ForegroundRole:
      return sorted ? QVariant(theme::kPrimary) : QVariant(kDimText);
    case Qt::FontRole: {
      QFont font = QApplication::font();
      font.setBold(sorted);
      return font;
    }
    default:
      return {};
  }
}

void OfmPaneModel::sync() {
  const std::uint64_t generation = pane_.visibleGeneration();
  const int rows = static_cast<int>(pane_.visibleEntries().size());
  // rows_ changes only between the begin and end signals, so the view still gets the old count
  // when the reset begins. Going from 40 rows to 38 resets; sorting 40 rows keeps the count,
  // changes the generation and takes the layout branch. A different list of equal length takes
  // that branch too.
  if (rows != rows_) {
    beginResetModel();
    rows_ = rows;
    generation_ = generation;
    endResetModel();
  } else if (generation != generation_) {
    emit layoutAboutToBeChanged();
    generation_ = generation;
    emit layoutChanged();
  }
  // Sent without a check, because headerData() reads the sort field straight from the pane and no
  // earlier value is kept to compare with.
  emit headerDataChanged(Qt::Horizontal, 0, kColumns - 1);
}

// paneIsActive is asked whenever a cursor cell is painted, so a switch of panes needs only a
// repaint. It is called without a check and must not be empty.
OfmRowDelegate::OfmRowDelegate(const OfmPaneState& pane, std::function<bool()> paneIsActive, QObject* parent)
    : QStyledItemDelegate(parent), pane_(pane), paneIsActive_(std::move(paneIsActive)) {}

QSize OfmRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  return QSize(QStyledItemDelegate::sizeHint(option, index).width(), kOfmRowHeight);
}

namespace {

// The four name fonts (bold for directories and tags, italic for links) and
// the smaller one of the other columns, with their metrics, made once.
struct OfmRowFonts {
  // Indexed by ofmNameVariant(): 0 plain, 1 bold, 2 italic, 3 both.
  QFont name[4];
  QFontMetrics nameMetrics[4];
  QFont detail;
  QFontMetrics detailMetrics;
};

const OfmRowFonts& ofmRowFonts() {
  static const OfmRowFonts fonts = [] {
    QFont base = ofmMonoFont();
    QFont variants[4] = {base, base, base, base};
    variants[1].setBold(true);
    variants[2].setItalic(true);
    variants[3].setBold(true);
    variants[3].setItalic(true);
    QFont detail = base;
    detail.setPointSizeF(theme::kTinyPointSize);
    // QFontMetrics has no default constructor and measures the font as it is when constructed, so
    // the fonts are finished first and the struct is filled in one go.
    return OfmRowFonts{{variants[0], variants[1], variants[2], variants[3]},
                       {QFontMetrics(variants[0]), QFontMetrics(variants[1]), QFontMetrics(variants[2]),
                        QFontMetrics(variants[3])},
                       detail,
                       QFontMetrics(detail)};
  }();
  return fonts;
}

constexpr int kOfmCellPadding = 4;  // left and right of every cell's text
constexpr int kOfmRowIconSize = 16;
constexpr int kOfmRowIconGap = 8;

int ofmNameVariant(const trel::FsEntry& entry, bool tagged) {
  // Bold adds 1 and italic adds 2: a tagged link gives 1 + 2 = 3, while a tagged directory that is
  // no link stays at 1.
  return (entry.isDirectory || tagged ? 1 : 0) + (entry.isLink ? 2 : 0);
}

}  // namespace

int ofmDetailColumnWidth(OfmColumn column) {
  // The widest text of each column, with the widest digits: the font is
  // monospaced, but a fallback font need not be.
  int laidOut = 0;
  QString widest;
  switch (column) {
    case OfmColumn::size:
      laidOut = kOfmSizeColumnWidth;
      widest = QStringLiteral("1023.8 K");
      break;
    case OfmColumn::modified:
      laidOut = kOfmModifiedColumnWidth;
      widest = QStringLiteral("8888-88-88 88:88");
      break;
    case OfmColumn::perms:
      laidOut = kOfmPermsColumnWidth;
      widest = QStringLiteral("rwxrwxrwx");
      break;
    case OfmColumn::name:
      return 0;
  }
  const int text = ofmRowFonts().detailMetrics.horizontalAdvance(widest);
  // For the 16 characters of a date at 7 pixels each, 112 + 8 + 1 = 121 stays under the laid-out
  // 122; at 8 pixels, 128 + 8 + 1 = 137 wins. The extra pixel leaves the text area wider than the
  // measured text, so the widest text is not cut.
  return std::max(laidOut, text + 2 * kOfmCellPadding + 1);
}

QString OfmRowDelegate::cellText(const QModelIndex& index, const QRect& cell) const {
  const auto& visible = pane_.visibleEntries();
  if (index.row() >= static_cast<int>(visible.size())) return {};
  const OfmRowFonts& fonts = ofmRowFonts();
  const QRect area = cell.adjusted(kOfmCellPadding, 0, -kOfmCellPadding, 0);
  if (index.column() == 0) {
    const trel::FsEntry& entry = visible[static_cast<std::size_t>(index.row())];
    // The ".." row is drawn untagged whatever the pane holds for its path; paint() applies the
    // same test, so both pick the same font.
    const bool tagged = entry.name != ".." && pane_.isTagged(entry.path);
    // The icon and its gap come off the name's room: a 200-pixel cell leaves 200 - 8 - 16 - 8 =
    // 168 pixels.
    return fonts.nameMetrics[ofmNameVariant(entry, tagged)].elidedText(
        QString::fromStdString(ofmEntryNameText(entry)), Qt::ElideRight,
        area.width() - kOfmRowIconSize - kOfmRowIconGap);
  }
  return fonts.detailMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, area.width());
}

void OfmRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const {
  const OfmRowFonts& fonts = ofmRowFonts();
  const auto& visible = pane_.visibleEntries();
  if (index.row() >= static_cast<int>(visible.size())) return;
  const trel::FsEntry& entry = visible[static_cast<std::size_t>(index.row())];
  const bool tagged = entry.name != ".." && pane_.isTagged(entry.path);
  const int count = static_cast<int>(visible.size());
  // The cursor may lie beyond a list that has shrunk and is then drawn on the last row: cursor 12
  // in 10 rows shows on row 9. The count test matters because clamp() needs its upper bound not
  // below the lower.
  const bool isCursor = count > 0 && index.row() == std::clamp(pane_.cursor, 0, count - 1);

  painter->save();
  // The cursor's background replaces the tag's; a tagged row under the cursor still shows its tag
  // by the bold name and yellow details.
  if (isCursor) {
    painter->fillRect(option.rect, paneIsActive_() ? kCursorActive : kCursorInactive);
  } else if (tagged) {
    painter->fillRect(option.rect, kTagged);
  }
  const QRect area = option.rect.adjusted(kOfmCellPadding, 0, -kOfmCellPadding, 0);
  if (index.column() == 0) {
    const std::uint32_t rgb = ofmEntryColour(entry, tagged);
    painter->drawPixmap(area.left(), area.top() + (area.height() - kOfmRowIconSize) / 2,
                        tintedIcon(ofmEntryIcon(entry), rgb, kOfmRowIconSize));
    painter->setFont(fonts.name[ofmNameVariant(entry, tagged)]);
    painter->setPen(QColor::fromRgb(static_cast<QRgb>(rgb)));
    const QRect textArea = area.adjusted(kOfmRowIconSize + kOfmRowIconGap, 0, 0, 0);
    painter->drawText(textArea, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      cellText(index, option.rect));
  } else {
    painter->setFont(fonts.detail);
    painter->setPen(tagged ? theme::kYellow : kDimText);
    const auto alignment = index.column() == 1 ? Qt::AlignRight : Qt::AlignLeft;
    painter->drawText(area, alignment | Qt::AlignVCenter | Qt::TextSingleLine, cellText(index, option.rect));
  }
  painter->restore();
}

OfmElidedLabel::OfmElidedLabel(QWidget* parent) : QWidget(parent), color_(theme::kBrightText) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void OfmElidedLabel::setText(const QString& text) {
  // Owners may set the text on every refresh; an equal text costs no new layout or repaint. The
  // accessible name gets the whole text, not the cut one.
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void OfmElidedLabel::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

QSize OfmElidedLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  // Capped at 400 pixels so that a long path does not ask for a wide window; the small minimum
  // below lets a layout squeeze the label and leave the rest to the ellipsis.
  return QSize(std::min(metrics.horizontalAdvance(text_), 400), metrics.height());
}

QSize OfmElidedLabel::minimumSizeHint() const {
  return QSize(10, QFontMetrics(font()).height());
}

void OfmElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(color_);
  painter.setFont(font());
  const QString text = fontMetrics().elidedText(text_, Qt::ElideRight, width());
  painter.drawText(rect(), static_cast<int>(alignment_ | Qt::TextSingleLine), text);
}

OfmSpinner::OfmSpinner(int size, QWidget* parent) : QWidget(parent) {
  setFixedSize(size, size);
  timer_.setInterval(80);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    // Twelve steps of 30 degrees at 80 ms each make one turn in 960 ms.
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

void OfmSpinner::showEvent(QShowEvent*) {
  // The timer runs only while the spinner is shown, so one on a hidden page causes no wakeups.
  timer_.start();
}

void OfmSpinner::hideEvent(QHideEvent*) {
  timer_.stop();
}

void OfmSpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(theme::kPrimary, std::max(2, width() / 8));
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  const int margin = pen.width();
  // drawArc() counts in sixteenths of a degree, anticlockwise; the negated angle turns the arc
  // clockwise, and 270 * 16 spans three quarters of the circle. The inset of one pen width keeps
  // the round stroke inside the widget.
  painter.drawArc(rect().adjusted(margin, margin, -margin, -margin), -angle_ * 16, 270 * 16);
}

OfmKeyCell::OfmKeyCell(const QString& number, const QString& label, QWidget* parent)
    : QAbstractButton(parent), number_(number) {
  setText(label);
  // A click must not take the focus from the widget that handles the keys.
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAccessibleName(number + QStringLiteral(" ") + label);
}

QSize OfmKeyCell::sizeHint() const {
  return QSize(80, 32);
}

void OfmKeyCell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRect area = rect().adjusted(2, 3, -2, -3);
  painter.fillRect(area, isDown() ? theme::kStripLine : theme::kPaneButton);
  QFont numberFont = ofmMonoFont();
  numberFont.setBold(true);
  const QFontMetrics metrics(numberFont);
  const QRect box(area.left() + 4, area.top() + 3, metrics.horizontalAdvance(number_) + 8, area.height() - 6);
  painter.setPen(Qt::NoPen);
  painter.setBrush(theme::kPrimary);
  painter.drawRoundedRect(box, 3, 3);
  painter.setFont(numberFont);
  painter.setPen(theme::kBlack);
  painter.drawText(box, Qt::AlignCenter, number_);
  painter.setFont(font());
  painter.setPen(theme::kBrightText);
  // The label starts 6 pixels after the number box and takes what is left, so a wider number such
  // as "10" leaves less room before the ellipsis.
  const QRect labelArea(box.right() + 6, area.top(), area.right() - box.right() - 6, area.height());
  painter.drawText(labelArea, Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(text(), Qt::ElideRight, labelArea.width()));
}

}  // namespace ternova
