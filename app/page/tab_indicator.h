// The indicator a tab shows before its title: which glyph, in which colour,
// as a widget that paints it (and spins the progress arc while it is visible).
#pragma once

#include <QColor>
#include <QIcon>
#include <QWidget>

#include "widgets/glyphs.h"
#include "widgets/theme.h"

class QPainter;
class QVariantAnimation;

namespace ternova {

struct ConsoleTab;

/// Colours of the indicators.
namespace indicator_colors {
inline const QColor& kGreen = theme::kSecondary;
inline const QColor& kAmber = theme::kYellow;
inline const QColor& kPurple = theme::kPurple;
inline const QColor& kCyan = theme::kBrightCyan;
inline const QColor& kGrey = theme::kIdle;
/// The status dot of a live session.
inline const QColor& kDotGreen = theme::kConnected;
/// The status dot and the spinner of a session being connected.
inline const QColor& kOrange = theme::kConnecting;
}  // namespace indicator_colors

/// What a tab shows before its title.
struct TabIndicatorSpec {
  Glyph glyph = Glyph::dot;
  QColor color = indicator_colors::kGrey;
  bool operator==(const TabIndicatorSpec& other) const = default;
};

/// Where the indicator is shown: the tab's header, or its entry in the all-tabs menu.
enum class IndicatorForm { header, menu };

/// The indicator of `tab`. In the menu, editor tabs show the session dot and a
/// session being connected shows its dot instead of the spinner.
TabIndicatorSpec tabIndicator(const ConsoleTab& tab, IndicatorForm form);

/// A glyph as a widget of fixed size; the spinner turns while the widget is visible.
class TabIndicator : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kDefaultSize = 14;

  explicit TabIndicator(QWidget* parent = nullptr, int size = kDefaultSize);

  void setIndicator(const TabIndicatorSpec& indicator);
  TabIndicatorSpec indicator() const { return indicator_; }
  /// Whether the spinner is turning (only while it is shown).
  bool isAnimating() const;

  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void updateAnimation();

  int size_;
  TabIndicatorSpec indicator_;
  QVariantAnimation* spin_;
  qreal angle_ = 0;
};

}  // namespace ternova
