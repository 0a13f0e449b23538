// The pieces the two-pane file manager is drawn with: the table model over a
// pane's visible list, the delegate that paints its rows from the pane state,
// an eliding label, a small busy spinner and a function-key cell.
#pragma once

#include <QAbstractButton>
#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "core/ofm_pane.h"
#include "core/ofm_pane_texts.h"

namespace ternova {

/// Row height of every entry row, in logical pixels.
inline constexpr int kOfmRowHeight = 28;

/// Widths of the fixed columns as laid out; none gets narrower than this.
inline constexpr int kOfmSizeColumnWidth = 72;
inline constexpr int kOfmModifiedColumnWidth = 122;
inline constexpr int kOfmPermsColumnWidth = 76;

/// The width a fixed column ("Size", "Modified", "Perms") takes: its laid-out
/// width, or more when the row font needs it to show its longest text whole
/// (a date and time, say, in a large font). 0 for "Name", which stretches.
int ofmDetailColumnWidth(OfmColumn column);

/// The monospaced font of the file manager.
QFont ofmMonoFont();

/// The rows of one pane as a table: "Name", "Size", "Modified", "Perms". It
/// does not sort or filter: the pane does, and sync() tells the view.
class OfmPaneModel : public QAbstractTableModel {
 public:
  OfmPaneModel(const OfmPaneState& pane, QObject* parent);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  /// Announces a changed visible list: a reset when the row count changed,
  /// a layout change when only the order did; the header titles always.
  void sync();

 private:
  const OfmPaneState& pane_;
  int rows_ = 0;
  std::uint64_t generation_ = 0;
};

/// Paints entry rows from the pane state: cursor and tag backgrounds, the kind
/// icon, the coloured name and the other columns.
class OfmRowDelegate : public QStyledItemDelegate {
 public:
  OfmRowDelegate(const OfmPaneState& pane, std::function<bool()> paneIsActive, QObject* parent);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  /// The text drawn in the cell of `index` laid out in `cell`: the column's
  /// text, cut with an ellipsis where it does not fit.
  QString cellText(const QModelIndex& index, const QRect& cell) const;

 private:
  const OfmPaneState& pane_;
  std::function<bool()> paneIsActive_;
};

/// One line of plain text, cut with an ellipsis to fit.
class OfmElidedLabel : public QWidget {
 public:
  explicit OfmElidedLabel(QWidget* parent = nullptr);

  void setText(const QString& text);
  QString text() const { return text_; }
  void setColor(const QColor& color);
  void setAlignment(Qt::Alignment alignment) { alignment_ = alignment; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QColor color_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};

/// A turning arc while shown.
class OfmSpinner : public QWidget {
 public:
  explicit OfmSpinner(int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer timer_;
  int angle_ = 0;
};

/// A function-key bar cell: the key number in a small box and the label.
class OfmKeyCell : public QAbstractButton {
 public:
  OfmKeyCell(const QString& number, const QString& label, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString number_;
};

}  // namespace ternova
