// The sidebar's list: rows of one height drawn by ProfileRowDelegate, without
// selection or frame, a pointing hand over the rows. While it is shown it asks
// the shared pulse clock to repaint the live dots of its rows.
#pragma once

#include <QListView>

namespace ternova {

class ProfileRowDelegate;

class ProfileListView : public QListView {
  Q_OBJECT

 public:
  explicit ProfileListView(QWidget* parent = nullptr);
  ~ProfileListView() override;

  ProfileRowDelegate* rowDelegate() const { return delegate_; }
  void setModel(QAbstractItemModel* model) override;
  /// The rows that show a pulsing dot now.
  int liveRowCount() const;

 protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  /// Joins or leaves the pulse clock as rows with live sessions come and go.
  void followLiveRows();
  void repaintLiveRows();

  ProfileRowDelegate* delegate_;
};

}  // namespace ternova
