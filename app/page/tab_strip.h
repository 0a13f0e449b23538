// The workspace's tab strip: arrows, a row of tab headers that scrolls by the
// arrows and the mouse wheel only, the all-tabs menu and, while the debug
// console is active, the button that clears its log. The strip shows the tabs
// it is given and reports what the user asks for; the page acts on it.
#pragma once

#include <QColor>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <vector>
#include "widgets/theme.h"

class QMenu;
class QScrollArea;
class QToolButton;

namespace ternova {

struct ConsoleTab;
class TabIndicator;
class TabTitleLabel;

/// Colours of the strip.
namespace strip_colors {
inline const QColor& kBackground = theme::kPageBackground;
inline const QColor& kSurface = theme::kSurface;
inline const QColor& kAccent = theme::kPrimary;
inline const QColor& kDirty = theme::kYellow;
inline const QColor& kActiveText = theme::kBrightText;
inline const QColor& kText = theme::kDimText;
inline const QColor& kMuted = theme::kMutedText;
}  // namespace strip_colors

/// The header of one tab: indicator, title and (but for the debug console) a close button.
class TabHeader : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMinWidth = 110;
  static constexpr int kMaxWidth = 210;
  static constexpr int kHeight = 40;
  /// Delay before the tooltip shows.
  static constexpr int kToolTipDelayMs = 500;

  explicit TabHeader(const QString& id, QWidget* parent = nullptr);

  /// Shows `tab` as the active tab or not.
  void setTab(const ConsoleTab& tab, bool active);

  QString id() const { return id_; }
  bool isActive() const { return active_; }
  /// The title as shown before eliding ("● " first for unsaved changes).
  QString titleText() const;
  QColor titleColor() const;
  QFont titleFont() const;
  /// The tooltip as plain text (the widget's tooltip is its escaped form).
  QString toolTipText() const { return toolTipText_; }
  TabIndicator* indicator() const { return indicator_; }
  /// Null for the debug console.
  QToolButton* closeButton() const;

 signals:
  void selected(const QString& id);
  void closeRequested(const QString& id);

 protected:
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QString id_;
  bool active_ = false;
  TabIndicator* indicator_;
  TabTitleLabel* title_;
  QToolButton* closeButton_;
  bool closable_ = true;
  QString toolTipText_;
  QTimer toolTipTimer_;
};

/// The tab strip.
class TabStrip : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kArrowWidth = 28;
  static constexpr int kArrowHeight = 40;
  static constexpr int kArrowStep = 160;
  /// Where a header is taken to start when it is not laid out: index times this.
  static constexpr int kEstimatedHeaderWidth = 110;
  static constexpr int kMenuMinWidth = 220;
  static constexpr int kMenuMaxWidth = 300;
  static constexpr int kMenuEntryHeight = 36;

  explicit TabStrip(QWidget* parent = nullptr);
  ~TabStrip() override;

  /// Shows `tabs` with the one at `activeIndex` active. Headers are kept per tab
  /// id and updated; those of ids no longer given are dropped.
  void setTabs(const std::vector<std::shared_ptr<ConsoleTab>>& tabs, int activeIndex);

  /// The header of the tab `id`, or null.
  QWidget* tabHeader(const QString& id) const;

  /// Scrolls the row by `delta` pixels, clamped to [0, maxScrollExtent()].
  void scrollTabs(int delta);
  int scrollOffset() const;
  int maxScrollExtent() const;
  /// Brings the header of the tab at `index` into view once the strip has been laid out.
  void scrollToTab(int index);

  QToolButton* leftArrow() const { return leftArrow_; }
  QToolButton* rightArrow() const { return rightArrow_; }
  QToolButton* menuButton() const { return menuButton_; }
  QToolButton* clearDebugButton() const { return clearButton_; }
  /// The all-tabs menu as it would be shown now (the caller owns it).
  std::unique_ptr<QMenu> buildAllTabsMenu();

 signals:
  void tabSelected(const QString& id);
  void tabCloseRequested(const QString& id);
  void clearDebugLogsRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void showAllTabsMenu();
  void scrollToTabNow(int index);
  void setScrollOffset(int offset);

  std::vector<std::shared_ptr<ConsoleTab>> tabs_;
  int activeIndex_ = 0;
  QHash<QString, TabHeader*> headers_;
  QToolButton* leftArrow_;
  QToolButton* rightArrow_;
  QToolButton* menuButton_;
  QToolButton* clearButton_;
  QScrollArea* scrollArea_;
  QWidget* row_;
};

}  // namespace ternova
