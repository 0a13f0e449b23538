// Draws one row of the profile sidebar and answers where its buttons are: the
// leading icon, the bold title with its badges (and the live badge with its
// pulsing dot for local profiles with background sessions), the grey
// monospaced subtitle, and the row's buttons at the right end. A press on a
// button reports the button; a press elsewhere on the row reports a tap.
#pragma once

#include <QIcon>
#include <QPoint>
#include <QRect>
#include <QStyledItemDelegate>
#include <vector>

namespace ternova {

class ProfileRowDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  /// One of a row's buttons.
  struct Button {
    /// "connectButton", "openLocalProfileButton", "stopLocalProfileButton",
    /// "openFileManagerButton", "editFileManagerButton" or "deleteButton".
    QString name;
    QString toolTip;
    QIcon icon;
    QRect rect;
  };

  explicit ProfileRowDelegate(QObject* parent = nullptr);

  /// The buttons of the row `index` drawn in `rowRect`, left to right.
  std::vector<Button> buttons(const QModelIndex& index, const QRect& rowRect) const;
  /// Where the pointer is, in the view's viewport, for the buttons' hover look.
  void setHoverPoint(QPoint point) { hover_ = point; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 signals:
  void tapped(const QModelIndex& index);
  void buttonClicked(const QModelIndex& index, const QString& button);

 private:
  void paintTexts(QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                  const QRect& area) const;
  int paintBadges(QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                  const QRect& titleLine) const;
  void paintButtons(QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;

  QPoint hover_{-1, -1};
};

}  // namespace ternova
