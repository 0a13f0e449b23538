/*
 * Shows the workspace's tabs as a scrolling row of headers and as a popup menu. State comes in
 * through setTabs(), which stores the list, matches headers to tab ids and decides which buttons
 * show. User actions go out the other way: a header or menu entry signals a tab id, the strip
 * passes it on, and the active tab changes when the owner calls setTabs() again. Arrows, wheel and
 * scrollToTab() all end in setScrollOffset(), which clamps the position. A queued scrollToTab()
 * looks its index up in the list held when it runs.
 */
#include "page/tab_strip.h"

#include <QApplication>
#include <QCursor>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTextDocument>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidgetAction>
#include <algorithm>

#include "page/console_tab.h"
#include "page/tab_indicator.h"
#include "widgets/theme.h"

namespace ternova {

/// One line of plain text, cut with "…" when it does not fit.
class TabTitleLabel : public QWidget {
 public:
  explicit TabTitleLabel(QWidget* parent = nullptr) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Clicks pass through to the header or menu entry underneath, which does the selecting;
    // without this the label would be the widget under the cursor.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

  void setText(const QString& text) {
    // Setting the same text again costs no relayout or repaint, which matters because setTabs()
    // sets the title of each header on every call.
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    update();
  }
  QString text() const { return text_; }

  void setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
  }
  QColor color() const { return color_; }

  void setTextFont(const QFont& font) {
    // The width depends on the font, so the layout has to ask for the size hint again, as it does
    // after a new text.
    setFont(font);
    updateGeometry();
    update();
  }

  QSize sizeHint() const override {
    QFontMetrics metrics(font());
    // Two pixels wider than the text itself, so that a label given its full hint has room to spare
    // and paintEvent() need not cut it.
    return {metrics.horizontalAdvance(text_) + 2, metrics.height()};
  }
  // A small minimum lets the layout squeeze a long title far below its hint; paintEvent() then
  // shortens what is drawn.
  QSize minimumSizeHint() const override { return {24, QFontMetrics(font()).height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(color_);
    // The cut is made from the current width at each paint and is not stored, so text() still
    // returns the full title and a wider label shows more of it.
    const QString shown = fontMetrics().elidedText(text_, Qt::ElideRight, width());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  }

 private:
  QString text_;
  QColor color_ = strip_colors::kText;
};

namespace {

constexpr char kDebugToolTip[] = "Debug Console (System Diagnostics)";

// The markers are filled in order: %1 is the hover fill at 8% opacity, %2 the pressed fill at 16%,
// %3 the corner radius.
const QString kButtonStyle = QStringLiteral(
                                 "QToolButton { background: transparent; border: none; border-radius: %3; }"
                                 "QToolButton:hover { background: %1; }"
                                 "QToolButton:pressed { background: %2; }")
                                 .arg(theme::css(theme::kBrightText, 0.08),
                                      theme::css(theme::kBrightText, 0.16), theme::px(theme::kRadius));

QToolButton* makeIconButton(Glyph glyph, QSize size, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setIcon(glyphIcon(glyph, strip_colors::kText, 16));
  button->setIconSize(QSize(16, 16));
  button->setFixedSize(size);
  // A click leaves the keyboard focus where it was, for example in the terminal being typed into.
  button->setFocusPolicy(Qt::NoFocus);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(kButtonStyle);
  return button;
}

QFont pointFont(const QFont& base, qreal points, bool bold) {
  // Works on a copy, so the widget's own font, passed in as the base, keeps its size and weight.
  QFont font = base;
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
}

/// An entry of the all-tabs menu: indicator, title, host below it, check mark.
class MenuEntry : public QWidget {
 public:
  MenuEntry(QAction* action, const ConsoleTab& tab, bool active, QWidget* parent = nullptr)
      : QWidget(parent), action_(action) {
    setFixedHeight(TabStrip::kMenuEntryHeight);
    // Makes Qt repaint the entry when the pointer enters or leaves; paintEvent() reads
    // underMouse() and would otherwise show a stale highlight.
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(theme::kSpacingL, 0, theme::kSpacingL, 0);
    row->setSpacing(theme::kSpacingL);
    auto* indicator = new TabIndicator(this);
    indicator->setObjectName(QStringLiteral("indicator"));
    indicator->setIndicator(tabIndicator(tab, IndicatorForm::menu));
    row->addWidget(indicator);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(theme::kSpacingHairline);
    // Together with the stretch after the labels this centres the text vertically, whether the
    // entry has one line or two.
    texts->addStretch(1);
    auto* title = new TabTitleLabel(this);
    title->setObjectName(QStringLiteral("title"));
    title->setTextFont(pointFont(font(), theme::kLabelPointSize, active));
    title->setColor(active ? strip_colors::kAccent : strip_colors::kActiveText);
    title->setText(tab.title);
    texts->addWidget(title);
    // A tab without a host gets no second line at all, rather than an empty one that would push
    // the title off centre.
    if (tab.hostTarget) {
      auto* host = new TabTitleLabel(this);
      host->setObjectName(QStringLiteral("host"));
      QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
      mono.setPointSizeF(theme::kTinyPointSize);
      host->setTextFont(mono);
      host->setColor(strip_colors::kMuted);
      host->setText(*tab.hostTarget);
      texts->addWidget(host);
    }
    texts->addStretch(1);
    row->addLayout(texts, 1);
    auto* check = new TabIndicator(this);
    check->setObjectName(QStringLiteral("check"));
    check->setIndicator({Glyph::check, strip_colors::kAccent});
    // Keeps its place on the other entries so that the titles line up.
    QSizePolicy keepPlace = check->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    check->setSizePolicy(keepPlace);
    check->setVisible(active);
    row->addWidget(check);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Letting go outside the entry cancels the click: the menu stays open and nothing is
    // triggered.
    if (!rect().contains(event->pos())) return;
    // The entry sits inside the menu as an ordinary widget, so it has to close the menu itself. It
    // climbs its parents to the first QMenu. A menu set to delete itself on close is deleted later
    // from the event loop, so action_ can still be triggered afterwards.
    for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
      if (auto* menu = qobject_cast<QMenu*>(w)) {
        menu->close();
        break;
      }
    }
    action_->trigger();
  }

  void paintEvent(QPaintEvent*) override {
    if (!underMouse()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme::withAlpha(theme::kBrightText, 0x16));
    painter.drawRoundedRect(QRectF(rect()).adjusted(2, 1, -2, -1), 6, 6);
  }

 private:
  QAction* action_;
};

}  // namespace

// -------------------------------------------------------------------------------------------------
// TabHeader

TabHeader::TabHeader(const QString& id, QWidget* parent)
    : QWidget(parent), id_(id), indicator_(new TabIndicator(this)), title_(new TabTitleLabel(this)) {
  setMinimumWidth(kMinWidth);
  setMaximumWidth(kMaxWidth);
  setFixedHeight(kHeight);
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(theme::kSpacingXl, 0, theme::kSpacingM, 0);
  row->setSpacing(theme::kSpacing);
  row->addWidget(indicator_);
  row->addWidget(title_, 1);
  // The button is created for the debug console too; setTab() hides it there, and closeButton()
  // then reports null.
  closeButton_ = new QToolButton(this);
  closeButton_->setText(QStringLiteral("×"));
  closeButton_->setFixedSize(18, 18);
  closeButton_->setFocusPolicy(Qt::NoFocus);
  closeButton_->setCursor(Qt::PointingHandCursor);
  closeButton_->setStyleSheet(
      QStringLiteral("QToolButton { color: %1; background: transparent; border: none; border-radius: %4;"
                     " font-size: %5; padding: %6; }"
                     "QToolButton:hover { color: %2; background: %3; }")
          .arg(theme::css(theme::kMutedText), theme::css(theme::kPink), theme::css(theme::kPink, 0.16),
               theme::px(theme::kRadiusS), theme::px(theme::kCloseMarkPixelSize),
               theme::cssBox(QMargins(0, 0, 0, theme::kSpacing2Xs))));
  row->addWidget(closeButton_);
  // The header does not remove itself. It reports its id, and it goes when a later setTabs() no
  // longer lists that id.
  connect(closeButton_, &QToolButton::clicked, this, [this] { emit closeRequested(id_); });
  toolTipTimer_.setSingleShot(true);
  toolTipTimer_.setInterval(kToolTipDelayMs);
  // The position is read when the timer fires, so the tip appears where the pointer rests by then.
  // A header that has not been through setTab() has no tooltip, and nothing is shown.
  connect(&toolTipTimer_, &QTimer::timeout, this, [this] {
    if (!toolTip().isEmpty()) QToolTip::showText(QCursor::pos(), toolTip(), this);
  });
}

void TabHeader::setTab(const ConsoleTab& tab, bool active) {
  const bool dirty = tab.isDirtyFile();
  // The debug console cannot be closed.
  closable_ = tab.type != ConsoleTabType::debug;
  closeButton_->setVisible(closable_);
  // Without a close button the right margin grows to match the left one, so the title does not run
  // up against the edge.
  layout()->setContentsMargins(theme::kSpacingXl, 0, closable_ ? theme::kSpacingM : theme::kSpacingXl, 0);
  indicator_->setIndicator(tabIndicator(tab, IndicatorForm::header));
  title_->setText(dirty ? QStringLiteral("● ") + tab.title : tab.title);
  // Unsaved changes win over the active state: a dirty tab has the dirty colour whether or not it
  // is active, and its weight alone still tells which it is.
  title_->setColor(dirty ? strip_colors::kDirty : active ? strip_colors::kActiveText : strip_colors::kText);
  // The font is replaced when the active state flips. The size test covers the first call, where
  // an inactive tab matches the initial false of active_ and would otherwise keep the default font
  // size.
  if (active != active_ || title_->font().pointSizeF() != theme::kLargePointSize) {
    title_->setTextFont(pointFont(font(), theme::kLargePointSize, active));
  }
  active_ = active;
  toolTipText_ = tab.type == ConsoleTabType::debug
                     ? QString::fromLatin1(kDebugToolTip)
                     : QStringLiteral("%1\nHost: %2\nStatus: %3")
                           .arg(tab.title, tab.hostTarget.value_or(QStringLiteral("N/A")), tab.status);
  // Tooltips are rendered as rich text when they look like it: give them as
  // escaped text with the line breaks kept.
  setToolTip(Qt::convertFromPlainText(toolTipText_, Qt::WhiteSpaceNoWrap));
  update();
}

QToolButton* TabHeader::closeButton() const {
  // Goes by closable_ and not by visibility, so the answer is also right while the header itself
  // is hidden.
  return closable_ ? closeButton_ : nullptr;
}

QString TabHeader::titleText() const {
  return title_->text();
}
QColor TabHeader::titleColor() const {
  return title_->color();
}
QFont TabHeader::titleFont() const {
  return title_->font();
}

bool TabHeader::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::ToolTip:
      // Shown by our own timer, sooner than the style's default.
      return true;
    // Enter and Leave start and stop the delay, then go on to QWidget::event() so that its own
    // handling of them still takes place.
    case QEvent::Enter:
      toolTipTimer_.start();
      break;
    case QEvent::Leave:
      toolTipTimer_.stop();
      QToolTip::hideText();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void TabHeader::mousePressEvent(QMouseEvent* event) {
  // A click cancels a pending tip, which would otherwise pop up over the tab just chosen.
  toolTipTimer_.stop();
  // A press that names no button counts as a left press. Other buttons go to QWidget, which
  // ignores them, so they travel on to the parent.
  if (event->button() == Qt::LeftButton || event->button() == Qt::NoButton) {
    event->accept();
    emit selected(id_);
    return;
  }
  QWidget::mousePressEvent(event);
}

void TabHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(1, 4, -1, 0);
  if (active_) {
    QPainterPath path;
    // Only the top corners should look round. The shape reaches 8 pixels below the box and is
    // clipped to it, which cuts the lower corners off: in a 40 pixel header it spans 4 to 48 and
    // is cut at 40.
    path.addRoundedRect(box.adjusted(0, 0, 0, 8), 8, 8);
    painter.setClipRect(box);
    painter.fillPath(path, strip_colors::kSurface);
    painter.setClipping(false);
    // The accent line is inset by the corner radius on both sides. For a header 110 wide the box
    // is 108 wide from x = 1, so the line starts at 9 and is 92 long.
    painter.fillRect(QRectF(box.left() + 8, height() - 2, box.width() - 16, 2), strip_colors::kAccent);
  } else if (underMouse()) {
    QColor hover = strip_colors::kSurface;
    hover.setAlphaF(0.6);
    painter.setPen(Qt::NoPen);
    painter.setBrush(hover);
    // The hover shape ends 4 pixels above the bottom and keeps all four round corners, unlike the
    // active tab, which joins the body below.
    painter.drawRoundedRect(box.adjusted(0, 0, 0, -4), 8, 8);
  }
}

// -------------------------------------------------------------------------------------------------
// TabStrip

TabStrip::TabStrip(QWidget* parent) : QWidget(parent) {
  setFixedHeight(kArrowHeight);
  QPalette dark = palette();
  dark.setColor(QPalette::Window, strip_colors::kBackground);
  dark.setColor(QPalette::Base, strip_colors::kBackground);
  dark.setColor(QPalette::WindowText, strip_colors::kActiveText);
  dark.setColor(QPalette::ToolTipBase, strip_colors::kSurface);
  dark.setColor(QPalette::ToolTipText, strip_colors::kActiveText);
  setPalette(dark);
  setAutoFillBackground(true);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, theme::kSpacingS, 0);
  layout->setSpacing(0);

  leftArrow_ = makeIconButton(Glyph::chevronLeft, QSize(kArrowWidth, kArrowHeight), this);
  rightArrow_ = makeIconButton(Glyph::chevronRight, QSize(kArrowWidth, kArrowHeight), this);
  connect(leftArrow_, &QToolButton::clicked, this, [this] { scrollTabs(-kArrowStep); });
  connect(rightArrow_, &QToolButton::clicked, this, [this] { scrollTabs(kArrowStep); });

  scrollArea_ = new QScrollArea(this);
  scrollArea_->setFrameShape(QFrame::NoFrame);
  scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The row keeps the size its own layout gives it. Were it fitted to the viewport, there would be
  // nothing to scroll.
  scrollArea_->setWidgetResizable(false);
  scrollArea_->setFocusPolicy(Qt::NoFocus);
  scrollArea_->viewport()->setAutoFillBackground(false);
  scrollArea_->setAutoFillBackground(false);
  row_ = new QWidget;
  row_->setAutoFillBackground(false);
  auto* rowLayout = new QHBoxLayout(row_);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(theme::kSpacing2Xs);
  // The row is as wide as its headers: the scroll area scrolls over it.
  rowLayout->setSizeConstraint(QLayout::SetFixedSize);
  scrollArea_->setWidget(row_);
  // QScrollArea::setWidget() switches this on for the widget it takes over, so it is switched off
  // again here to let the strip's background show.
  row_->setAutoFillBackground(false);
  // Wheel events arrive at the viewport, not at the strip; eventFilter() takes them there.
  scrollArea_->viewport()->installEventFilter(this);

  menuButton_ = makeIconButton(Glyph::chevronDown, QSize(32, kArrowHeight), this);
  connect(menuButton_, &QToolButton::clicked, this, &TabStrip::showAllTabsMenu);
  clearButton_ = makeIconButton(Glyph::clearLog, QSize(32, kArrowHeight), this);
  clearButton_->setToolTip(QStringLiteral("Clear Debug Logs"));
  connect(clearButton_, &QToolButton::clicked, this, &TabStrip::clearDebugLogsRequested);

  layout->addWidget(leftArrow_);
  layout->addWidget(scrollArea_, 1);
  layout->addWidget(rightArrow_);
  layout->addWidget(menuButton_);
  layout->addWidget(clearButton_);
  // Brings the buttons into their state for no tabs: arrows and clear button hidden, a count of 0
  // in the menu's tooltip.
  setTabs({}, 0);
}

TabStrip::~TabStrip() = default;

void TabStrip::setTabs(const std::vector<std::shared_ptr<ConsoleTab>>& tabs, int activeIndex) {
  tabs_ = tabs;
  activeIndex_ = activeIndex;
  auto* rowLayout = static_cast<QHBoxLayout*>(row_->layout());

  QSet<QString> ids;
  for (const auto& tab : tabs_) ids.insert(tab->id);
  for (auto it = headers_.begin(); it != headers_.end();) {
    if (ids.contains(it.key())) {
      ++it;
      continue;
    }
    // Deleted later: this may run from a signal of the header itself.
    rowLayout->removeWidget(it.value());
    it.value()->hide();
    it.value()->deleteLater();
    it = headers_.erase(it);
  }

  int position = 0;
  // Ids are expected to be unique, but a repeated one gets a single header, that of its first tab.
  // For ids a, a, b the header of b goes to position 1 although its index is 2, hence the separate
  // counter.
  QSet<QString> placed;
  for (int i = 0; i < int(tabs_.size()); ++i) {
    const ConsoleTab& tab = *tabs_[i];
    if (placed.contains(tab.id)) continue;
    placed.insert(tab.id);
    TabHeader* header = headers_.value(tab.id);
    if (header == nullptr) {
      header = new TabHeader(tab.id, row_);
      connect(header, &TabHeader::selected, this, &TabStrip::tabSelected);
      connect(header, &TabHeader::closeRequested, this, &TabStrip::tabCloseRequested);
      headers_.insert(tab.id, header);
    }
    header->setTab(tab, i == activeIndex);
    // A header already in place is left alone, which avoids needless relayouts. A new one has
    // index -1 and so always gets inserted.
    if (rowLayout->indexOf(header) != position) {
      rowLayout->removeWidget(header);
      rowLayout->insertWidget(position, header);
    }
    // A child added to a parent that is already visible starts hidden, so it has to be shown
    // explicitly.
    header->show();
    ++position;
  }

  // The arrows depend on the number of tabs, not on whether the row overflows: they appear with
  // the third tab.
  const bool arrows = tabs_.size() > 2;
  leftArrow_->setVisible(arrows);
  rightArrow_->setVisible(arrows);
  menuButton_->setToolTip(QStringLiteral("All Open Tabs (%1)").arg(tabs_.size()));
  // The index is used as given and may lie outside the list, as it does with no tabs at all, so it
  // is tested before the lookup.
  const bool debugActive = activeIndex >= 0 && activeIndex < int(tabs_.size()) &&
                           tabs_[activeIndex]->type == ConsoleTabType::debug;
  clearButton_->setVisible(debugActive);
}

QWidget* TabStrip::tabHeader(const QString& id) const {
  return headers_.value(id);
}

void TabStrip::scrollTabs(int delta) {
  setScrollOffset(scrollOffset() + delta);
}

int TabStrip::scrollOffset() const {
  return scrollArea_->horizontalScrollBar()->value();
}

int TabStrip::maxScrollExtent() const {
  return scrollArea_->horizontalScrollBar()->maximum();
}

void TabStrip::setScrollOffset(int offset) {
  // With a maximum of 300, an arrow click at 280 asks for 440 and gets 300. The inner max keeps
  // the upper bound from falling below 0, which std::clamp() does not allow.
  scrollArea_->horizontalScrollBar()->setValue(std::clamp(offset, 0, std::max(0, maxScrollExtent())));
}

void TabStrip::scrollToTab(int index) {
  // After the pending layout: the posted layout requests come first.
  QMetaObject::invokeMethod(
      this, [this, index] { scrollToTabNow(index); }, Qt::QueuedConnection);
}

void TabStrip::scrollToTabNow(int index) {
  // Checked here and not in scrollToTab(), because tabs may have gone between the request and this
  // queued call.
  if (!scrollArea_->isVisible() || index < 0 || index >= int(tabs_.size())) return;
  // Applies layout changes still pending, the strip's first and then the row's, so that the
  // viewport width and header positions read below are current.
  layout()->activate();
  row_->layout()->activate();
  const int current = scrollOffset();
  int target = current;
  TabHeader* header = headers_.value(tabs_[index]->id);
  if (header != nullptr && !header->isHidden() && header->width() > 0) {
    const int lead = header->x();
    // The offset that puts the header's right edge at the viewport's right edge. For a header at
    // 400, 150 wide, in a viewport of 300 this is 250: from offset 100 the row moves to 250, from
    // 500 back to 400, and at 300 the header is in view and nothing moves.
    const int trail = header->x() + header->width() - scrollArea_->viewport()->width();
    if (lead < current) {
      target = lead;
    } else if (trail > current) {
      target = trail;
    } else {
      return;
    }
  } else {
    // With no usable geometry the last tab goes to the very end and others to an estimate: index 3
    // gives 330, clamped like any other offset.
    target = index == int(tabs_.size()) - 1 ? maxScrollExtent() : index * kEstimatedHeaderWidth;
  }
  setScrollOffset(target);
}

bool TabStrip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scrollArea_->viewport() && event->type() == QEvent::Wheel) {
    auto* wheel = static_cast<QWheelEvent*>(event);
    // Touchpads may report exact pixels, which are preferred; an ordinary wheel reports angle
    // units, used here as pixels, so a usual notch of 120 moves the row by 120.
    const QPoint delta = wheel->pixelDelta().isNull() ? wheel->angleDelta() : wheel->pixelDelta();
    // Qt counts turning the wheel away from the user (up, or left) as positive;
    // down and right move towards the later tabs.
    const int amount = delta.y() != 0 ? delta.y() : delta.x();
    scrollTabs(-amount);
    wheel->accept();
    // The event ends here; passed on, it could make the scroll area scroll by itself as well.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TabStrip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), strip_colors::kBackground);
  painter.fillRect(QRect(0, height() - 1, width(), 1), theme::kStripLine);
}

// The entries are a snapshot of tabs_ and do not follow later setTabs() calls. Each action belongs
// to the menu and each entry widget to its action, so deleting the menu frees them all.
std::unique_ptr<QMenu> TabStrip::buildAllTabsMenu() {
  auto menu = std::make_unique<QMenu>();
  menu->setMinimumWidth(kMenuMinWidth);
  menu->setMaximumWidth(kMenuMaxWidth);
  menu->setStyleSheet(QStringLiteral("QMenu { background: %1; border: 1px solid %2; padding: %3; }")
                          .arg(theme::css(theme::kSurface), theme::css(theme::kStripLine),
                               theme::cssBox(theme::kMenuPadding)));
  for (int i = 0; i < int(tabs_.size()); ++i) {
    const ConsoleTab& tab = *tabs_[i];
    const bool active = i == activeIndex_;
    auto* action = new QWidgetAction(menu.get());
    action->setText(tab.title);
    action->setData(tab.id);
    action->setCheckable(true);
    action->setChecked(active);
    action->setDefaultWidget(new MenuEntry(action, tab, active));
    // The id is captured by value because the tab may be closed and freed while the menu is open.
    connect(action, &QAction::triggered, this, [this, id = tab.id] { emit tabSelected(id); });
    menu->addAction(action);
  }
  return menu;
}

void TabStrip::showAllTabsMenu() {
  QMenu* menu = buildAllTabsMenu().release();
  // The flags are passed along because setParent() without them would drop the popup window type
  // and embed the menu in the strip.
  menu->setParent(this, menu->windowFlags());
  // popup() returns while the menu is still open, so no local owner can hold it: it deletes itself
  // on closing, or goes with the strip if that is destroyed first.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const QSize size = menu->sizeHint();
  // Aligns the menu's right edge with the button's, just below it: a menu 250 wide under a 32 wide
  // button starts 218 pixels left of the button.
  menu->popup(menuButton_->mapToGlobal(QPoint(menuButton_->width() - size.width(), menuButton_->height())));
}

}  // namespace ternova
