// The notice banner above the active tab's body: a warning (amber) or an error
// (red) about the tab's session, with a button to restart the session where
// there is one to restart, and a button that dismisses the notice.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include "widgets/theme.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace ternova {

struct ConsoleTab;
class TabIndicator;
enum class Glyph;

namespace notice_colors {
inline const QColor& kWarning = theme::kYellow;
inline const QColor& kError = theme::kPink;
}  // namespace notice_colors

/// The banner; object name "tab-notice".
class TabNotice : public QWidget {
  Q_OBJECT

 public:
  explicit TabNotice(QWidget* parent = nullptr);

  /// Shows the notice of `tab` (its text, style and whether it can be restarted).
  void showFor(const ConsoleTab& tab);

  bool isError() const { return isError_; }
  QColor color() const;
  Glyph glyph() const;
  QString text() const;
  QLabel* textLabel() const { return text_; }
  QPushButton* restartButton() const { return restart_; }
  QToolButton* dismissButton() const { return dismiss_; }

 signals:
  void restartRequested();
  void dismissRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool isError_ = false;
  TabIndicator* icon_;
  QLabel* text_;
  QPushButton* restart_;
  QToolButton* dismiss_;
};

}  // namespace ternova
