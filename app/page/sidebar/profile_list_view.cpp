/*
 * Sets up the list's look and keeps two things going that a plain list view would not: the pulsing
 * of live dots and the highlight of buttons under the pointer. Model changes, showing and hiding
 * lead to followLiveRows or straight to leaving the clock, so the view takes part in it only while
 * visible with at least one live row. Mouse events hand the pointer's position to the delegate,
 * which uses it when it next paints.
 */
#include "page/sidebar/profile_list_view.h"

#include <QMouseEvent>

#include "page/profile_sidebar.h"
#include "page/sidebar/profile_list_model.h"
#include "page/sidebar/profile_row_delegate.h"
#include "widgets/theme.h"

namespace ternova {

ProfileListView::ProfileListView(QWidget* parent)
    : QListView(parent), delegate_(new ProfileRowDelegate(this)) {
  setObjectName(QStringLiteral("profileList"));
  setItemDelegate(delegate_);
  // Lets the view measure one row and use its height for all; the delegate's size hint does not
  // depend on the index.
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setFocusPolicy(Qt::NoFocus);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Without tracking, move events would arrive only while a button is held and hovering would
  // light nothing.
  setMouseTracking(true);
  viewport()->setCursor(Qt::PointingHandCursor);
  viewport()->setAutoFillBackground(false);
  viewport()->setAttribute(Qt::WA_Hover);
  theme::fillBackground(this, theme::kSurface);
}

ProfileListView::~ProfileListView() {
  // The repaint callback captures this view, so it must not stay with the clock after the view is
  // gone.
  PulsingDot::stopRepainting(this);
}

void ProfileListView::setModel(QAbstractItemModel* model) {
  // The base goes first so that model() already returns the new model when the live rows are
  // counted below.
  QListView::setModel(model);
  if (model == nullptr) return;
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
    connect(model, signal, this, &ProfileListView::followLiveRows);
  }
  connect(model, &QAbstractItemModel::dataChanged, this, &ProfileListView::followLiveRows);
  connect(model, &QAbstractItemModel::modelReset, this, &ProfileListView::followLiveRows);
  followLiveRows();
}

int ProfileListView::liveRowCount() const {
  if (model() == nullptr) return 0;
  int count = 0;
  for (int row = 0; row < model()->rowCount(); ++row) {
    if (model()->index(row, 0).data(ProfileListModel::LiveSessionsRole).toInt() > 0) ++count;
  }
  return count;
}

void ProfileListView::followLiveRows() {
  // A hidden view counts as having no live rows, so model changes cannot bring it back to the
  // clock.
  const int live = isVisible() ? liveRowCount() : 0;
  if (live > 0) {
    PulsingDot::repaint(this, live, [this] { repaintLiveRows(); });
  } else {
    PulsingDot::stopRepainting(this);
  }
}

void ProfileListView::repaintLiveRows() {
  const QRect shown = viewport()->rect();
  for (int row = 0; row < model()->rowCount(); ++row) {
    const QModelIndex index = model()->index(row, 0);
    if (index.data(ProfileListModel::LiveSessionsRole).toInt() == 0) continue;
    const QRect box = visualRect(index);
    // Rows scrolled out of sight have a box outside the viewport and are skipped.
    if (box.intersects(shown)) viewport()->update(box);
  }
}

void ProfileListView::mouseMoveEvent(QMouseEvent* event) {
  // Set before the update, so the repaint sees the new position.
  delegate_->setHoverPoint(event->pos());
  const QModelIndex under = indexAt(event->pos());
  if (under.isValid()) viewport()->update(visualRect(under));
  QListView::mouseMoveEvent(event);
}

void ProfileListView::leaveEvent(QEvent* event) {
  // A point outside the viewport, so no button stays lit after the pointer has left.
  delegate_->setHoverPoint({-1, -1});
  viewport()->update();
  QListView::leaveEvent(event);
}

void ProfileListView::showEvent(QShowEvent* event) {
  QListView::showEvent(event);
  followLiveRows();
}

void ProfileListView::hideEvent(QHideEvent* event) {
  QListView::hideEvent(event);
  PulsingDot::stopRepainting(this);
}

}  // namespace ternova
