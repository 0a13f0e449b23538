// Driving the profile sidebar's list as a user would: taps on rows and clicks
// on their buttons, at their places in the list.
#pragma once

#include <QTest>

#include "page/profile_sidebar.h"
#include "page/sidebar/profile_list_view.h"

namespace ternova::testing_util {

/// A tap on `row`, away from its buttons.
inline void tapRow(ProfileSidebar& sidebar, const QModelIndex& row) {
  const QRect box = sidebar.rowRect(row);
  QTest::mouseClick(sidebar.listView()->viewport(), Qt::LeftButton, {},
                    QPoint(box.left() + box.width() / 3, box.center().y()));
}

/// A click on the button `name` of `row`; false when the row has none.
inline bool clickRowButton(ProfileSidebar& sidebar, const QModelIndex& row, const QString& name) {
  std::optional<ProfileRowDelegate::Button> button = sidebar.rowButton(row, name);
  if (!button) return false;
  QTest::mouseClick(sidebar.listView()->viewport(), Qt::LeftButton, {}, button->rect.center());
  return true;
}

/// The tooltip of the button `name` of `row`; empty when the row has none.
inline QString rowButtonToolTip(const ProfileSidebar& sidebar, const QModelIndex& row, const QString& name) {
  std::optional<ProfileRowDelegate::Button> button = sidebar.rowButton(row, name);
  return button ? button->toolTip : QString();
}

/// The picture of `row` as the list draws it.
inline QImage rowPicture(ProfileSidebar& sidebar, const QModelIndex& row) {
  const QRect box = sidebar.rowRect(row);
  return sidebar.listView()->viewport()->grab(box).toImage();
}

}  // namespace ternova::testing_util
