#include "page/profile_sidebar.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/exception.h"
#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "bridge/dialog_service.h"
#include "bridge/platform_channels.h"
#include "core/profile_rows.h"
#include "page/terminal_page.h"
#include "widgets/badge.h"
#include "widgets/elided_label.h"
#include "widgets/glyphs.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

namespace sidebar_colors {
const QColor& kGreen = theme::kConnected;
const QColor& kAmber = theme::kMarkAmber;
const QColor& kBlue = theme::kMarkBlue;
const QColor& kCyan = theme::kMarkCyan;
const QColor& kOrange = theme::kConnecting;
const QColor& kRed = theme::kMarkRed;
const QColor& kGrey = theme::kIdle;
const QColor& kDivider = theme::kDivider;
}  // namespace sidebar_colors

const char kRowKind[] = "profileKind";
const char kRowName[] = "profileName";

// ---------------------------------------------------------------------------
// Icons of the rows' buttons, drawn (the machine has no icon theme).

enum class Icon { computer, play, trash, link, stop, edit, refresh };

void paintIcon(QPainter& p, const QRectF& box, Icon icon, const QColor& color) {
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = box.width();
  auto at = [&](qreal x, qreal y) { return QPointF(box.left() + x * s, box.top() + y * s); };
  QPen pen(color, std::max<qreal>(1.2, s / 11));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case Icon::computer:
      p.drawRoundedRect(QRectF(at(0.12, 0.18), at(0.88, 0.68)), s * 0.06, s * 0.06);
      p.drawLine(at(0.5, 0.68), at(0.5, 0.82));
      p.drawLine(at(0.3, 0.84), at(0.7, 0.84));
      break;
    case Icon::play: {
      QPainterPath path;
      path.moveTo(at(0.3, 0.18));
      path.lineTo(at(0.82, 0.5));
      path.lineTo(at(0.3, 0.82));
      path.closeSubpath();
      p.setBrush(color);
      p.drawPath(path);
      break;
    }
    case Icon::trash:
      p.drawLine(at(0.18, 0.26), at(0.82, 0.26));
      p.drawLine(at(0.4, 0.26), at(0.42, 0.14));
      p.drawLine(at(0.42, 0.14), at(0.58, 0.14));
      p.drawLine(at(0.58, 0.14), at(0.6, 0.26));
      p.drawLine(at(0.26, 0.26), at(0.32, 0.86));
      p.drawLine(at(0.32, 0.86), at(0.68, 0.86));
      p.drawLine(at(0.68, 0.86), at(0.74, 0.26));
      p.drawLine(at(0.44, 0.4), at(0.45, 0.74));
      p.drawLine(at(0.56, 0.4), at(0.55, 0.74));
      break;
    case Icon::link:
      p.drawRoundedRect(QRectF(at(0.1, 0.36), at(0.52, 0.64)), s * 0.14, s * 0.14);
      p.drawRoundedRect(QRectF(at(0.48, 0.36), at(0.9, 0.64)), s * 0.14, s * 0.14);
      break;
    case Icon::stop:
      p.setBrush(color);
      p.drawRoundedRect(QRectF(at(0.24, 0.24), at(0.76, 0.76)), s * 0.06, s * 0.06);
      break;
    case Icon::edit: {
      QPainterPath path;
      path.moveTo(at(0.2, 0.8));
      path.lineTo(at(0.24, 0.62));
      path.lineTo(at(0.66, 0.2));
      path.lineTo(at(0.8, 0.34));
      path.lineTo(at(0.38, 0.76));
      path.closeSubpath();
      p.drawPath(path);
      break;
    }
    case Icon::refresh: {
      QRectF arc(at(0.2, 0.2), at(0.8, 0.8));
      p.drawArc(arc, 60 * 16, 280 * 16);
      QPainterPath head;
      head.moveTo(at(0.66, 0.08));
      head.lineTo(at(0.8, 0.26));
      head.lineTo(at(0.58, 0.3));
      head.closeSubpath();
      p.setBrush(color);
      p.drawPath(head);
      break;
    }
  }
}

/// The icon, drawn once per kind and colour.
QIcon icon(Icon kind, const QColor& color, int size = 16) {
  static std::map<std::tuple<int, QRgb, int>, QIcon> cache;
  auto key = std::make_tuple(static_cast<int>(kind), color.rgba(), size);
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    paintIcon(painter, QRectF(0, 0, size, size), kind, color);
  }
  QIcon made(pixmap);
  cache.emplace(key, made);
  return made;
}

QIcon cachedGlyph(Glyph glyph, const QColor& color, int size = 18) {
  static std::map<std::tuple<int, QRgb, int>, QIcon> cache;
  auto key = std::make_tuple(static_cast<int>(glyph), color.rgba(), size);
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  QIcon made = glyphIcon(glyph, color, size);
  cache.emplace(key, made);
  return made;
}

void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  widget->setPalette(palette);
}

QFont monospace(const QFont& base) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(base.pointSizeF() * 0.85);
  return font;
}

/// One row: a highlighted background when selected, a thin divider below.
class RowFrame : public QWidget {
 public:
  explicit RowFrame(QWidget* parent) : QWidget(parent) {}
  bool selected = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), theme::kSurface);
    if (selected) painter.fillRect(rect(), theme::withAlpha(theme::kPrimary, 40));
    painter.fillRect(QRect(0, height() - 1, width(), 1), sidebar_colors::kDivider);
  }
};

/// The live badge: the pulsing dot, then "live" or "<n> live", bold green on
/// green at 18 % with a border at 50 %.
class LiveBadge : public QWidget {
 public:
  LiveBadge(std::size_t count, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("liveBadge"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(5, 1, 6, 1);
    row->setSpacing(theme::kSpacingS);
    auto* dot = new PulsingDot(sidebar_colors::kGreen, this);
    row->addWidget(dot, 0, Qt::AlignVCenter);
    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("liveBadgeText"));
    label_->setTextFormat(Qt::PlainText);
    label_->setText(QString::fromStdString(liveBadgeText(count)));
    QFont font = label_->font();
    font.setPointSizeF(theme::kLabelPointSize);
    font.setBold(true);
    label_->setFont(font);
    setTextColor(label_, sidebar_colors::kGreen);
    row->addWidget(label_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QString text() const { return label_->text(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = sidebar_colors::kGreen;
    fill.setAlphaF(0.18);
    QColor border = sidebar_colors::kGreen;
    border.setAlphaF(0.5);
    painter.setPen(QPen(border, 0.8));
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  }

 private:
  QLabel* label_;
};

QToolButton* rowButton(QWidget* parent, const char* name, const QIcon& icon, const QString& tooltip) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setAutoRaise(true);
  button->setIcon(icon);
  button->setIconSize(QSize(16, 16));
  button->setToolTip(tooltip);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// ---------------------------------------------------------------------------
// The shared clock of the pulsing dots.

struct PulseClock {
  QTimer* timer = nullptr;
  QElapsedTimer started;
  std::set<PulsingDot*> dots;
  std::optional<qint64> fixed;

  static PulseClock& instance() {
    static PulseClock clock;
    return clock;
  }

  QTimer* ensureTimer() {
    if (timer == nullptr) {
      // Lives as long as the application; deleted with it.
      timer = new QTimer(QCoreApplication::instance());
      timer->setInterval(33);
      QObject::connect(timer, &QTimer::timeout, [] {
        for (PulsingDot* dot : PulseClock::instance().dots) dot->update();
      });
      QObject::connect(QCoreApplication::instance(), &QObject::destroyed,
                       [] { PulseClock::instance().timer = nullptr; });
      started.start();
    }
    return timer;
  }

  qint64 now() const { return fixed ? *fixed : (started.isValid() ? started.elapsed() : 0); }

  void add(PulsingDot* dot) {
    dots.insert(dot);
    QTimer* t = ensureTimer();
    if (!t->isActive()) t->start();
  }

  void remove(PulsingDot* dot) {
    dots.erase(dot);
    if (dots.empty() && timer != nullptr) timer->stop();
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// PulsingDot

PulsingDot::PulsingDot(const QColor& color, QWidget* parent) : QWidget(parent), color_(color) {
  setObjectName(QStringLiteral("pulsingDot"));
  setFixedSize(kSize, kSize);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

PulsingDot::~PulsingDot() {
  PulseClock::instance().remove(this);
}

double PulsingDot::opacity() const {
  return pulsingDotOpacity(PulseClock::instance().now());
}

QTimer* PulsingDot::sharedTimer() {
  return PulseClock::instance().ensureTimer();
}

int PulsingDot::animatedDotCount() {
  return static_cast<int>(PulseClock::instance().dots.size());
}

void PulsingDot::setClockForTesting(std::optional<qint64> elapsedMs) {
  PulseClock::instance().fixed = elapsedMs;
}

void PulsingDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor fill = color_;
  fill.setAlphaF(opacity());
  painter.setBrush(fill);
  painter.drawEllipse(QRectF(0, 0, kSize, kSize));
}

void PulsingDot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  PulseClock::instance().add(this);
}

void PulsingDot::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  PulseClock::instance().remove(this);
}

// ---------------------------------------------------------------------------
// ProfileSidebar

ProfileSidebar::ProfileSidebar(ProfileSidebarActions actions, QWidget* parent)
    : QWidget(parent),
      actions_(std::move(actions)),
      newProfile_(new QToolButton(this)),
      newProfileMenu_(new QMenu(this)),
      refresh_(new QToolButton(this)),
      count_(new QLabel(this)),
      empty_(new QLabel(this)),
      scroll_(new QScrollArea(this)),
      list_(new QWidget) {
  setObjectName(QStringLiteral("profileSidebar"));
  theme::fillBackground(this, theme::kSurface);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header: "Profiles", "+" with its menu, reload.
  auto* header = new QWidget(this);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(16, 10, 10, 6);
  headerRow->setSpacing(theme::kSpacingS);
  QLabel* title = new QLabel(header);
  title->setTextFormat(Qt::PlainText);
  title->setText(QStringLiteral("Profiles"));
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
  titleFont.setBold(true);
  title->setFont(titleFont);
  setTextColor(title, Qt::white);
  headerRow->addWidget(title, 1);
  newProfile_->setObjectName(QStringLiteral("newProfileButton"));
  newProfile_->setToolTip(QStringLiteral("New Profile"));
  newProfile_->setAutoRaise(true);
  newProfile_->setIcon(cachedGlyph(Glyph::plus, theme::kPrimary, 18));
  newProfile_->setIconSize(QSize(18, 18));
  newProfile_->setPopupMode(QToolButton::InstantPopup);
  newProfile_->setMenu(newProfileMenu_);
  newProfileMenu_->setObjectName(QStringLiteral("newProfileMenu"));
  newProfileMenu_->addAction(cachedGlyph(Glyph::terminal, sidebar_colors::kBlue),
                             QStringLiteral("New SSH Profile"), this, [this] {
                               if (actions_.newSshProfile) actions_.newSshProfile();
                             });
  newProfileMenu_->addAction(cachedGlyph(Glyph::terminal, sidebar_colors::kGreen),
                             QStringLiteral("New Local Terminal"), this, [this] {
                               if (actions_.newLocalTerminal) actions_.newLocalTerminal();
                             });
  newProfileMenu_->addAction(cachedGlyph(Glyph::folders, sidebar_colors::kCyan),
                             QStringLiteral("New File Manager"), this, [this] {
                               if (actions_.newFileManager) actions_.newFileManager();
                             });
  headerRow->addWidget(newProfile_);
  refresh_->setObjectName(QStringLiteral("reloadProfilesButton"));
  refresh_->setToolTip(QStringLiteral("Reload profiles (~/.trel + ~/.ternova)"));
  refresh_->setAutoRaise(true);
  refresh_->setIcon(icon(Icon::refresh, sidebar_colors::kGrey, 18));
  refresh_->setIconSize(QSize(18, 18));
  connect(refresh_, &QToolButton::clicked, this, [this] {
    if (actions_.reload) actions_.reload();
  });
  headerRow->addWidget(refresh_);
  column->addWidget(header);

  // The count bar.
  auto* countBar = new QWidget(this);
  countBar->setObjectName(QStringLiteral("profileCountBar"));
  theme::fillBackground(countBar, theme::kPageBackground);
  auto* countRow = new QHBoxLayout(countBar);
  countRow->setContentsMargins(16, 4, 16, 4);
  count_->setObjectName(QStringLiteral("profileCount"));
  count_->setTextFormat(Qt::PlainText);
  setTextColor(count_, sidebar_colors::kGrey);
  countRow->addWidget(count_);
  column->addWidget(countBar);

  // The list, or the empty text.
  // Rows of one height, placed by hand: a box layout would lay out every row
  // again for each one added.
  list_->setObjectName(QStringLiteral("profileList"));
  list_->installEventFilter(this);
  scroll_->setObjectName(QStringLiteral("profileScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidget(list_);
  scroll_->viewport()->setAutoFillBackground(false);
  list_->setAutoFillBackground(false);
  column->addWidget(scroll_, 1);
  empty_->setObjectName(QStringLiteral("noProfilesText"));
  empty_->setTextFormat(Qt::PlainText);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setWordWrap(false);
  empty_->setText(QString::fromUtf8(kNoProfilesText.data(), static_cast<int>(kNoProfilesText.size())));
  setTextColor(empty_, sidebar_colors::kGrey);
  column->addWidget(empty_, 1);

  setContent({});
}

void ProfileSidebar::setContent(ProfileSidebarContent content) {
  content_ = std::move(content);
  const std::size_t total =
      content_.hosts.size() + content_.localProfiles.size() + content_.fileManagers.size();
  count_->setText(QString::fromStdString(profileCountText(total)));
  scroll_->setVisible(total > 0);
  empty_->setVisible(total == 0);

  // What each row shows, as its key; rows with an unchanged key are kept.
  std::vector<RowPlan> plans;
  plans.reserve(total);
  std::unordered_map<QString, int> seen;
  auto add = [&](RowKind kind, std::size_t index, QString key) {
    int n = seen[key]++;
    if (n > 0) key += QStringLiteral("\x1d%1").arg(n);
    plans.push_back({kind, index, std::move(key)});
  };
  const QChar sep(0x1f);
  for (std::size_t i = 0; i < content_.hosts.size(); ++i) {
    const ConfigHostItem& host = content_.hosts[i];
    bool selected = content_.selectedAlias && *content_.selectedAlias == host.alias;
    add(RowKind::ssh, i,
        QStringLiteral("s") + sep + QString::fromStdString(host.alias) + sep +
            QString::fromStdString(host.user) + sep + QString::fromStdString(host.hostName) + sep +
            QString::number(host.port) + sep + QString::number(host.isKnown) +
            QString::number(host.hasSavedPassword) + QString::number(!host.identityFiles.empty()) +
            QString::number(selected));
  }
  for (std::size_t i = 0; i < content_.localProfiles.size(); ++i) {
    const LocalTerminalProfile& profile = content_.localProfiles[i];
    add(RowKind::local, i,
        QStringLiteral("l") + sep + QString::fromStdString(profile.name) + sep +
            QString::fromStdString(profile.shell) + sep + QString::fromStdString(profile.workingDirectory) +
            sep + QString::number(liveSessionsForProfile(content_.liveSessions, profile.name).size()));
  }
  for (std::size_t i = 0; i < content_.fileManagers.size(); ++i) {
    const FileManagerProfile& profile = content_.fileManagers[i];
    add(RowKind::fileManager, i,
        QStringLiteral("f") + sep + QString::fromStdString(profile.name) + sep +
            QString::fromStdString(profile.summaryLabel()));
  }

  std::unordered_map<QString, QPointer<QWidget>> kept;
  for (auto& [key, row] : order_) {
    if (row) kept.emplace(key, row);
  }
  std::vector<std::pair<QString, QPointer<QWidget>>> order;
  order.reserve(plans.size());
  pending_.clear();
  for (const RowPlan& plan : plans) {
    auto found = kept.find(plan.key);
    if (found != kept.end()) {
      order.emplace_back(plan.key, found->second);
      kept.erase(found);
    } else {
      order.emplace_back(plan.key, nullptr);
      pending_.push_back(plan);
    }
  }
  for (auto& [key, row] : kept) {
    if (!row) continue;
    row->hide();
    row->deleteLater();
  }
  order_ = std::move(order);
  placeRows();
  if (pending_.empty()) {
    emit settled();
  } else if (!sliceQueued_) {
    // Built once the event loop turns: the window shows first.
    sliceQueued_ = true;
    QTimer::singleShot(0, this, &ProfileSidebar::buildSlice);
  }
}

void ProfileSidebar::buildSlice() {
  sliceQueued_ = false;
  // A slice of rows at a time: a long list must not hold the window still.
  QElapsedTimer clock;
  clock.start();
  std::size_t built = 0;
  while (built < pending_.size() && (built == 0 || clock.elapsed() < 12)) {
    const RowPlan& plan = pending_[built];
    QWidget* row = buildRow(plan);
    if (rowHeight_ == 0) rowHeight_ = std::max(row->sizeHint().height(), row->minimumSizeHint().height());
    row->setFixedHeight(rowHeight_);
    for (std::size_t index = 0; index < order_.size(); ++index) {
      auto& [key, slot] = order_[index];
      if (key == plan.key && !slot) {
        slot = row;
        row->setGeometry(0, static_cast<int>(index) * rowHeight_, list_->width(), rowHeight_);
        row->show();
        break;
      }
    }
    ++built;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(built));
  if (!pending_.empty()) {
    if (!sliceQueued_) {
      sliceQueued_ = true;
      QTimer::singleShot(0, this, &ProfileSidebar::buildSlice);
    }
    return;
  }
  placeRows();
  emit settled();
}

void ProfileSidebar::placeRows() {
  list_->setFixedHeight(static_cast<int>(order_.size()) * rowHeight_);
  for (std::size_t index = 0; index < order_.size(); ++index) {
    QWidget* row = order_[index].second;
    if (row == nullptr) continue;
    row->setGeometry(0, static_cast<int>(index) * rowHeight_, list_->width(), rowHeight_);
    if (row->isHidden()) row->show();
  }
}

QWidget* ProfileSidebar::buildRow(const RowPlan& plan) {
  switch (plan.kind) {
    case RowKind::ssh: {
      const ConfigHostItem& host = content_.hosts[plan.index];
      return buildSshRow(host, content_.selectedAlias && *content_.selectedAlias == host.alias);
    }
    case RowKind::local:
      return buildLocalRow(content_.localProfiles[plan.index]);
    case RowKind::fileManager:
      return buildFileManagerRow(content_.fileManagers[plan.index]);
  }
  return nullptr;
}

QWidget* ProfileSidebar::rowFrame(RowKind kind, const QString& name) {
  auto* row = new RowFrame(list_);
  static const char* const kNames[] = {"sshProfileRow", "localProfileRow", "fileManagerProfileRow"};
  row->setObjectName(QString::fromLatin1(kNames[static_cast<int>(kind)]));
  row->setProperty(kRowKind, static_cast<int>(kind));
  row->setProperty(kRowName, name);
  row->setCursor(Qt::PointingHandCursor);
  row->installEventFilter(this);
  return row;
}

namespace {

/// The row's two text lines beside its leading icon; gives the title row for badges.
QHBoxLayout* textColumn(QWidget* row, QHBoxLayout* layout, const QString& title, const QString& subtitle) {
  auto* text = new QVBoxLayout;
  text->setSpacing(theme::kSpacing2Xs);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(theme::kSpacingM);
  auto* titleLabel = new ElidedLabel(row);
  titleLabel->setText(title);
  titleLabel->setObjectName(QStringLiteral("profileTitle"));
  QFont bold = titleLabel->font();
  bold.setBold(true);
  titleLabel->setFont(bold);
  setTextColor(titleLabel, theme::kText);
  titleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
  titleRow->addWidget(titleLabel, 1);
  text->addLayout(titleRow);
  auto* subtitleLabel = new ElidedLabel(row);
  subtitleLabel->setText(subtitle);
  subtitleLabel->setObjectName(QStringLiteral("profileSubtitle"));
  subtitleLabel->setFont(monospace(row->font()));
  setTextColor(subtitleLabel, sidebar_colors::kGrey);
  subtitleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
  text->addWidget(subtitleLabel);
  layout->addLayout(text, 1);
  return titleRow;
}

QLabel* leadingIcon(QWidget* row, const QIcon& icon) {
  auto* label = new QLabel(row);
  label->setObjectName(QStringLiteral("profileIcon"));
  label->setPixmap(icon.pixmap(18, 18));
  label->setFixedSize(20, 20);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

void addBadge(QHBoxLayout* titleRow, QWidget* row, const char* text, const QColor& color) {
  auto* badge = new Badge(QString::fromLatin1(text), color, row);
  badge->setObjectName(QStringLiteral("badge_") + QString::fromLatin1(text));
  badge->setAttribute(Qt::WA_TransparentForMouseEvents);
  titleRow->insertWidget(titleRow->count(), badge);
}

QHBoxLayout* rowLayout(QWidget* row) {
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(12, 6, 6, 7);
  layout->setSpacing(theme::kSpacing);
  return layout;
}

}  // namespace

QWidget* ProfileSidebar::buildSshRow(const ConfigHostItem& host, bool selected) {
  const QString alias = QString::fromStdString(host.alias);
  auto* row = static_cast<RowFrame*>(rowFrame(RowKind::ssh, alias));
  row->selected = selected;
  QHBoxLayout* layout = rowLayout(row);
  QLabel* lead = leadingIcon(row, selected ? cachedGlyph(Glyph::check, sidebar_colors::kGreen)
                                           : icon(Icon::computer, sidebar_colors::kBlue, 18));
  lead->setProperty("selected", selected);
  layout->addWidget(lead);
  QHBoxLayout* titleRow =
      textColumn(row, layout, alias,
                 QString::fromStdString(host.user) + QLatin1Char('@') +
                     QString::fromStdString(host.hostName) + QLatin1Char(':') + QString::number(host.port));
  if (host.isKnown) addBadge(titleRow, row, "known", sidebar_colors::kGreen);
  if (host.hasSavedPassword) addBadge(titleRow, row, "pwd", sidebar_colors::kAmber);
  if (!host.identityFiles.empty()) addBadge(titleRow, row, "key", sidebar_colors::kBlue);

  QToolButton* play = rowButton(row, "connectButton", icon(Icon::play, sidebar_colors::kGreen),
                                QStringLiteral("Connect to ") + alias);
  connect(play, &QToolButton::clicked, this, [this, alias] {
    for (const ConfigHostItem& item : content_.hosts) {
      if (QString::fromStdString(item.alias) != alias) continue;
      ConfigHostItem chosen = item;  // the actions may replace the list
      if (actions_.selectHost) actions_.selectHost(chosen);
      if (actions_.connectHost) actions_.connectHost(chosen);
      return;
    }
  });
  layout->addWidget(play);
  QToolButton* remove = rowButton(row, "deleteButton", icon(Icon::trash, sidebar_colors::kRed),
                                  QStringLiteral("Delete profile"));
  connect(remove, &QToolButton::clicked, this, [this, alias] {
    if (actions_.deleteHost) actions_.deleteHost(alias.toStdString());
  });
  layout->addWidget(remove);
  return row;
}

QWidget* ProfileSidebar::buildLocalRow(const LocalTerminalProfile& profile) {
  const QString name = QString::fromStdString(profile.name);
  const std::size_t live = liveSessionsForProfile(content_.liveSessions, profile.name).size();
  QWidget* row = rowFrame(RowKind::local, name);
  row->setProperty("liveSessions", static_cast<int>(live));
  QHBoxLayout* layout = rowLayout(row);
  layout->addWidget(leadingIcon(
      row, cachedGlyph(Glyph::terminal, live > 0 ? sidebar_colors::kGreen : sidebar_colors::kGrey)));
  QHBoxLayout* titleRow =
      textColumn(row, layout, name, QString::fromStdString(localProfileSubtitle(profile)));
  if (live > 0) {
    auto* badge = new LiveBadge(live, row);
    badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    titleRow->addWidget(badge);
  }
  addBadge(titleRow, row, "local", sidebar_colors::kGreen);

  QToolButton* open = live > 0
                          ? rowButton(row, "openLocalProfileButton", icon(Icon::link, sidebar_colors::kGreen),
                                      QStringLiteral("Choose or start session for \"%1\"").arg(name))
                          : rowButton(row, "openLocalProfileButton", icon(Icon::play, sidebar_colors::kGreen),
                                      QStringLiteral("Open local terminal \"%1\"").arg(name));
  connect(open, &QToolButton::clicked, this, [this, row] { activateRow(row); });
  layout->addWidget(open);
  if (live > 0) {
    QToolButton* stop = rowButton(row, "stopLocalProfileButton", icon(Icon::stop, sidebar_colors::kOrange),
                                  QString::fromStdString(stopSessionsTooltip(live)));
    connect(stop, &QToolButton::clicked, this, [this, name] {
      for (const LocalTerminalProfile& item : content_.localProfiles) {
        if (QString::fromStdString(item.name) != name) continue;
        LocalTerminalProfile chosen = item;
        if (actions_.stopLocal) actions_.stopLocal(chosen);
        return;
      }
    });
    layout->addWidget(stop);
  }
  QToolButton* remove = rowButton(row, "deleteButton", icon(Icon::trash, sidebar_colors::kRed),
                                  QStringLiteral("Delete local profile"));
  connect(remove, &QToolButton::clicked, this, [this, name] {
    if (actions_.deleteLocal) actions_.deleteLocal(name.toStdString());
  });
  layout->addWidget(remove);
  return row;
}

QWidget* ProfileSidebar::buildFileManagerRow(const FileManagerProfile& profile) {
  const QString name = QString::fromStdString(profile.name);
  QWidget* row = rowFrame(RowKind::fileManager, name);
  QHBoxLayout* layout = rowLayout(row);
  layout->addWidget(leadingIcon(row, cachedGlyph(Glyph::folders, sidebar_colors::kCyan)));
  QHBoxLayout* titleRow = textColumn(row, layout, name, QString::fromStdString(profile.summaryLabel()));
  addBadge(titleRow, row, "files", sidebar_colors::kCyan);

  QToolButton* open = rowButton(row, "openFileManagerButton", icon(Icon::play, sidebar_colors::kCyan),
                                QStringLiteral("Open File Manager \"%1\"").arg(name));
  connect(open, &QToolButton::clicked, this, [this, row] { activateRow(row); });
  layout->addWidget(open);
  QToolButton* edit = rowButton(row, "editFileManagerButton", icon(Icon::edit, sidebar_colors::kGrey),
                                QStringLiteral("Edit file manager profile"));
  connect(edit, &QToolButton::clicked, this, [this, name] {
    for (const FileManagerProfile& item : content_.fileManagers) {
      if (QString::fromStdString(item.name) != name) continue;
      FileManagerProfile chosen = item;
      if (actions_.editFileManager) actions_.editFileManager(chosen);
      return;
    }
  });
  layout->addWidget(edit);
  QToolButton* remove = rowButton(row, "deleteButton", icon(Icon::trash, sidebar_colors::kRed),
                                  QStringLiteral("Delete file manager profile"));
  connect(remove, &QToolButton::clicked, this, [this, name] {
    if (actions_.deleteFileManager) actions_.deleteFileManager(name.toStdString());
  });
  layout->addWidget(remove);
  return row;
}

void ProfileSidebar::activateRow(QWidget* row) {
  const auto kind = static_cast<RowKind>(row->property(kRowKind).toInt());
  const QString name = row->property(kRowName).toString();
  switch (kind) {
    case RowKind::ssh:
      for (const ConfigHostItem& item : content_.hosts) {
        if (QString::fromStdString(item.alias) != name) continue;
        ConfigHostItem chosen = item;
        if (actions_.selectHost) actions_.selectHost(chosen);
        return;
      }
      return;
    case RowKind::local:
      for (const LocalTerminalProfile& item : content_.localProfiles) {
        if (QString::fromStdString(item.name) != name) continue;
        LocalTerminalProfile chosen = item;
        if (actions_.openLocal) actions_.openLocal(chosen);
        return;
      }
      return;
    case RowKind::fileManager:
      for (const FileManagerProfile& item : content_.fileManagers) {
        if (QString::fromStdString(item.name) != name) continue;
        FileManagerProfile chosen = item;
        if (actions_.openFileManager) actions_.openFileManager(chosen);
        return;
      }
      return;
  }
}

bool ProfileSidebar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && event->type() == QEvent::Resize) {
    placeRows();
    return false;
  }
  auto* row = qobject_cast<QWidget*>(watched);
  if (row != nullptr && event->type() == QEvent::MouseButtonRelease && row->property(kRowKind).isValid()) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && row->rect().contains(mouse->pos())) {
      // At once, like a list's selection: what the user does next sees it done. A
      // row that this rebuilds is deleted later, never under this event.
      activateRow(row);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

QList<QWidget*> ProfileSidebar::rows() const {
  QList<QWidget*> found;
  for (const auto& [key, row] : order_) {
    if (row) found.push_back(row);
  }
  return found;
}

QList<QWidget*> ProfileSidebar::rows(RowKind kind) const {
  QList<QWidget*> found;
  for (QWidget* row : rows()) {
    if (row->property(kRowKind).toInt() == static_cast<int>(kind)) found.push_back(row);
  }
  return found;
}

QWidget* ProfileSidebar::row(RowKind kind, const QString& name) const {
  for (QWidget* candidate : rows(kind)) {
    if (candidate->property(kRowName).toString() == name) return candidate;
  }
  return nullptr;
}

int ProfileSidebar::liveSessionCount(const std::string& name) const {
  return static_cast<int>(liveSessionsForProfile(content_.liveSessions, name).size());
}

// ---------------------------------------------------------------------------
// The page's side: the lists it hands the sidebar and the flows the rows start.

ProfileSidebarContent TernovaTerminalPage::sidebarContent() const {
  ProfileSidebarContent content;
  content.hosts = configHosts_;
  content.localProfiles = localProfiles_;
  content.fileManagers = fileManagerProfiles_;
  content.liveSessions = liveLocalSessions_;
  content.selectedAlias = editingAlias_;
  return content;
}

void TernovaTerminalPage::buildProfileSidebar() {
  ProfileSidebarActions actions;
  actions.newSshProfile = [this] { clearForm(); };
  actions.newLocalTerminal = [this] {
    app_.actions().run([page = QPointer<TernovaTerminalPage>(this)]() -> asio::awaitable<void> {
      if (!page) co_return;
      asio::awaitable<void> asking = page->newLocalProfileDialog();
      co_await std::move(asking);
    });
  };
  actions.newFileManager = [this] { startNewFileManagerProfileDialog(std::nullopt); };
  actions.reload = [this] {
    app_.actions().run([page = QPointer<TernovaTerminalPage>(this)]() -> asio::awaitable<void> {
      if (!page) co_return;
      asio::awaitable<void> loading = page->loadTrelData();
      co_await std::move(loading);
      if (page && !page->disposed_) page->loadTernovaProfiles();
    });
  };
  actions.selectHost = [this](const ConfigHostItem& item) { selectConfigProfile(item); };
  actions.connectHost = [this](const ConfigHostItem& item) { startConnect(item); };
  actions.deleteHost = [this](const std::string& alias) {
    app_.actions().run([page = QPointer<TernovaTerminalPage>(this), alias]() -> asio::awaitable<void> {
      if (!page) co_return;
      asio::awaitable<void> deleting = page->deleteConfigProfile(alias);
      co_await std::move(deleting);
    });
  };
  actions.openLocal = [this](const LocalTerminalProfile& profile) { startOpenLocalTerminal(profile); };
  actions.stopLocal = [this](const LocalTerminalProfile& profile) {
    app_.actions().run([page = QPointer<TernovaTerminalPage>(this), profile]() -> asio::awaitable<void> {
      if (!page) co_return;
      asio::awaitable<void> stopping = page->stopLocalProfileSessions(profile);
      co_await std::move(stopping);
    });
  };
  actions.deleteLocal = [this](const std::string& name) { deleteLocalProfile(name); };
  actions.openFileManager = [this](const FileManagerProfile& profile) { startOpenFileManager(profile); };
  actions.editFileManager = [this](const FileManagerProfile& profile) {
    startNewFileManagerProfileDialog(profile);
  };
  actions.deleteFileManager = [this](const std::string& name) { deleteFileManagerProfile(name); };

  profileSidebar_ = new ProfileSidebar(std::move(actions), sidebarSlot_);
  sidebarSlot_->layout()->addWidget(profileSidebar_);
  // The rows follow the lists; a rebuild alone changes at most the selected row.
  auto refresh = [this] {
    if (!disposed_) profileSidebar_->setContent(sidebarContent());
  };
  connect(this, &TernovaTerminalPage::trelDataChanged, profileSidebar_, refresh);
  connect(this, &TernovaTerminalPage::ternovaProfilesChanged, profileSidebar_, refresh);
  connect(this, &TernovaTerminalPage::rebuilt, profileSidebar_, [this, refresh] {
    if (profileSidebar_->content().selectedAlias != editingAlias_) refresh();
  });
}

std::vector<trel::MuxSessionInfo> TernovaTerminalPage::liveLocalSessionsForProfile(
    const LocalTerminalProfile& profile) const {
  return ternova::liveSessionsForProfile(liveLocalSessions_, profile.name);
}

asio::awaitable<void> TernovaTerminalPage::stopLocalProfileSessions(LocalTerminalProfile profile) {
  QPointer<TernovaTerminalPage> self(this);
  // The names are taken now: every stop reloads the list.
  std::vector<trel::MuxSessionInfo> sessions = liveLocalSessionsForProfile(profile);
  for (const trel::MuxSessionInfo& session : sessions) {
    if (!self || disposed_) co_return;
    asio::awaitable<void> stopping = stopLocalSession(session.name);
    co_await std::move(stopping);
  }
}

void TernovaTerminalPage::deleteLocalProfile(const std::string& name) {
  try {
    ternovaDirectory_.removeProfileSync(name);
  } catch (const std::exception& e) {
    appendTerminal(
        QStringLiteral("[Error] Failed to remove local profile \"%1\": ").arg(QString::fromStdString(name)) +
        QString::fromStdString(trel::describeError(e)));
    return;
  }
  loadTernovaProfiles();
  appendTerminal(QStringLiteral("[Info] Removed local profile \"%1\" from ~/.ternova")
                     .arg(QString::fromStdString(name)));
}

void TernovaTerminalPage::deleteFileManagerProfile(const std::string& name) {
  try {
    ternovaDirectory_.removeFileManagerSync(name);
  } catch (const std::exception& e) {
    appendTerminal(QStringLiteral("[Error] Failed to remove file manager profile \"%1\": ")
                       .arg(QString::fromStdString(name)) +
                   QString::fromStdString(trel::describeError(e)));
    return;
  }
  loadTernovaProfiles();
  appendTerminal(QStringLiteral("[Info] Removed file manager profile \"%1\" from ~/.ternova")
                     .arg(QString::fromStdString(name)));
}

}  // namespace ternova
