#include "page/profile_sidebar.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "base/exception.h"
#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "bridge/dialog_service.h"
#include "bridge/platform_channels.h"
#include "core/profile_rows.h"
#include "page/sidebar/profile_list_view.h"
#include "page/terminal_page.h"
#include "widgets/glyphs.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

namespace sidebar_colors {
const QColor& kGreen = theme::kConnected;
const QColor& kBlue = theme::kMarkBlue;
const QColor& kCyan = theme::kMarkCyan;
const QColor& kGrey = theme::kIdle;
}  // namespace sidebar_colors

/// The reload button's circular arrow, drawn (the machine has no icon theme).
QIcon refreshIcon(const QColor& color, int size) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  auto at = [&](qreal x, qreal y) { return QPointF(x * s, y * s); };
  QPen pen(color, std::max<qreal>(1.2, s / 11));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.drawArc(QRectF(at(0.2, 0.2), at(0.8, 0.8)), 60 * 16, 280 * 16);
  QPainterPath head;
  head.moveTo(at(0.66, 0.08));
  head.lineTo(at(0.8, 0.26));
  head.lineTo(at(0.58, 0.3));
  head.closeSubpath();
  p.setBrush(color);
  p.drawPath(head);
  p.end();
  return QIcon(pixmap);
}

void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  widget->setPalette(palette);
}

// ---------------------------------------------------------------------------
// The shared clock of the pulsing dots.

struct PulseClock {
  QTimer* timer = nullptr;
  QElapsedTimer started;
  /// Who shows dots: how many, and how to repaint them.
  std::map<QObject*, std::pair<int, std::function<void()>>> owners;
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
        // A repaint never adds or removes owners; a copy keeps that safe anyway.
        auto owners = PulseClock::instance().owners;
        for (auto& [owner, entry] : owners) entry.second();
      });
      QObject::connect(QCoreApplication::instance(), &QObject::destroyed,
                       [] { PulseClock::instance().timer = nullptr; });
      started.start();
    }
    return timer;
  }

  qint64 now() const { return fixed ? *fixed : (started.isValid() ? started.elapsed() : 0); }

  void add(QObject* owner, int dots, std::function<void()> repaint) {
    owners[owner] = {dots, std::move(repaint)};
    QTimer* t = ensureTimer();
    if (!t->isActive()) t->start();
  }

  void remove(QObject* owner) {
    owners.erase(owner);
    if (owners.empty() && timer != nullptr) timer->stop();
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// PulsingDot

void PulsingDot::paint(QPainter& painter, QPoint topLeft, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor fill = color;
  fill.setAlphaF(opacity());
  painter.setBrush(fill);
  painter.drawEllipse(QRectF(topLeft, QSizeF(kSize, kSize)));
  painter.restore();
}

double PulsingDot::opacity() {
  return pulsingDotOpacity(PulseClock::instance().now());
}

void PulsingDot::repaint(QObject* owner, int dots, std::function<void()> repaint) {
  PulseClock::instance().add(owner, dots, std::move(repaint));
}

void PulsingDot::stopRepainting(QObject* owner) {
  PulseClock::instance().remove(owner);
}

QTimer* PulsingDot::sharedTimer() {
  return PulseClock::instance().ensureTimer();
}

int PulsingDot::animatedDotCount() {
  int count = 0;
  for (const auto& [owner, entry] : PulseClock::instance().owners) count += entry.first;
  return count;
}

void PulsingDot::setClockForTesting(std::optional<qint64> elapsedMs) {
  PulseClock::instance().fixed = elapsedMs;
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
      model_(new ProfileListModel(this)),
      list_(new ProfileListView(this)) {
  setObjectName(QStringLiteral("profileSidebar"));
  theme::fillBackground(this, theme::kSurface);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(buildHeader());
  column->addWidget(buildCountBar());

  // The list, or the empty text.
  list_->setModel(model_);
  connect(list_->rowDelegate(), &ProfileRowDelegate::tapped, this, &ProfileSidebar::activateRow);
  connect(list_->rowDelegate(), &ProfileRowDelegate::buttonClicked, this, &ProfileSidebar::pressButton);
  column->addWidget(list_, 1);
  empty_->setObjectName(QStringLiteral("noProfilesText"));
  empty_->setTextFormat(Qt::PlainText);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setWordWrap(false);
  empty_->setText(QString::fromUtf8(kNoProfilesText.data(), static_cast<int>(kNoProfilesText.size())));
  setTextColor(empty_, sidebar_colors::kGrey);
  column->addWidget(empty_, 1);

  setContent({});
}

QWidget* ProfileSidebar::buildHeader() {
  // "Profiles", "+" with its menu, reload.
  auto* header = new QWidget(this);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(theme::kSpacing3Xl, theme::kSpacingL, theme::kSpacingL, theme::kSpacingM);
  headerRow->setSpacing(theme::kSpacingS);
  QLabel* title = new QLabel(header);
  title->setTextFormat(Qt::PlainText);
  title->setText(QStringLiteral("Profiles"));
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
  titleFont.setBold(true);
  title->setFont(titleFont);
  setTextColor(title, theme::kWhite);
  headerRow->addWidget(title, 1);
  newProfile_->setObjectName(QStringLiteral("newProfileButton"));
  newProfile_->setToolTip(QStringLiteral("New Profile"));
  newProfile_->setAutoRaise(true);
  newProfile_->setIcon(glyphIcon(Glyph::plus, theme::kPrimary, 18));
  newProfile_->setIconSize(QSize(18, 18));
  newProfile_->setPopupMode(QToolButton::InstantPopup);
  newProfile_->setMenu(newProfileMenu_);
  newProfileMenu_->setObjectName(QStringLiteral("newProfileMenu"));
  newProfileMenu_->addAction(glyphIcon(Glyph::terminal, sidebar_colors::kBlue, 18),
                             QStringLiteral("New SSH Profile"), this, [this] {
                               if (actions_.newSshProfile) actions_.newSshProfile();
                             });
  newProfileMenu_->addAction(glyphIcon(Glyph::terminal, sidebar_colors::kGreen, 18),
                             QStringLiteral("New Local Terminal"), this, [this] {
                               if (actions_.newLocalTerminal) actions_.newLocalTerminal();
                             });
  newProfileMenu_->addAction(glyphIcon(Glyph::folders, sidebar_colors::kCyan, 18),
                             QStringLiteral("New File Manager"), this, [this] {
                               if (actions_.newFileManager) actions_.newFileManager();
                             });
  headerRow->addWidget(newProfile_);
  refresh_->setObjectName(QStringLiteral("reloadProfilesButton"));
  refresh_->setToolTip(QStringLiteral("Reload profiles (~/.trel + ~/.ternova)"));
  refresh_->setAutoRaise(true);
  refresh_->setIcon(refreshIcon(sidebar_colors::kGrey, 18));
  refresh_->setIconSize(QSize(18, 18));
  connect(refresh_, &QToolButton::clicked, this, [this] {
    if (actions_.reload) actions_.reload();
  });
  headerRow->addWidget(refresh_);
  return header;
}

QWidget* ProfileSidebar::buildCountBar() {
  auto* countBar = new QWidget(this);
  countBar->setObjectName(QStringLiteral("profileCountBar"));
  theme::fillBackground(countBar, theme::kPageBackground);
  auto* countRow = new QHBoxLayout(countBar);
  countRow->setContentsMargins(theme::kSpacing3Xl, theme::kSpacingS, theme::kSpacing3Xl, theme::kSpacingS);
  count_->setObjectName(QStringLiteral("profileCount"));
  count_->setTextFormat(Qt::PlainText);
  setTextColor(count_, sidebar_colors::kGrey);
  countRow->addWidget(count_);
  return countBar;
}

void ProfileSidebar::setContent(ProfileSidebarContent content) {
  content_ = std::move(content);
  model_->setContent(content_);
  const int total = model_->rowCount();
  count_->setText(QString::fromStdString(profileCountText(static_cast<std::size_t>(total))));
  list_->setVisible(total > 0);
  empty_->setVisible(total == 0);
  // The list takes its place at once: what is asked of it next sees its rows where they are shown.
  layout()->activate();
  emit settled();
}

void ProfileSidebar::activateRow(const QModelIndex& index) {
  if (!index.isValid()) return;
  // A copy: the action may replace the list.
  const ProfileRow row = model_->rowAt(index.row());
  switch (row.kind) {
    case RowKind::ssh:
      if (actions_.selectHost) actions_.selectHost(std::get<ConfigHostItem>(row.profile));
      return;
    case RowKind::local:
      if (actions_.openLocal) actions_.openLocal(std::get<LocalTerminalProfile>(row.profile));
      return;
    case RowKind::fileManager:
      if (actions_.openFileManager) actions_.openFileManager(std::get<FileManagerProfile>(row.profile));
      return;
  }
}

void ProfileSidebar::pressButton(const QModelIndex& index, const QString& button) {
  if (!index.isValid()) return;
  const ProfileRow row = model_->rowAt(index.row());
  const std::string name = row.name.toStdString();
  if (button == QLatin1String("connectButton")) {
    const ConfigHostItem host = std::get<ConfigHostItem>(row.profile);
    if (actions_.selectHost) actions_.selectHost(host);
    if (actions_.connectHost) actions_.connectHost(host);
  } else if (button == QLatin1String("openLocalProfileButton") ||
             button == QLatin1String("openFileManagerButton")) {
    activateRow(index);
  } else if (button == QLatin1String("stopLocalProfileButton")) {
    if (actions_.stopLocal) actions_.stopLocal(std::get<LocalTerminalProfile>(row.profile));
  } else if (button == QLatin1String("editFileManagerButton")) {
    if (actions_.editFileManager) actions_.editFileManager(std::get<FileManagerProfile>(row.profile));
  } else if (button == QLatin1String("deleteButton")) {
    auto remove = row.kind == RowKind::ssh     ? actions_.deleteHost
                  : row.kind == RowKind::local ? actions_.deleteLocal
                                               : actions_.deleteFileManager;
    if (remove) remove(name);
  }
}

QList<QModelIndex> ProfileSidebar::rows() const {
  QList<QModelIndex> found;
  for (int row = 0; row < model_->rowCount(); ++row) found.push_back(model_->index(row));
  return found;
}

QList<QModelIndex> ProfileSidebar::rows(RowKind kind) const {
  QList<QModelIndex> found;
  for (const QModelIndex& index : rows()) {
    if (model_->rowAt(index.row()).kind == kind) found.push_back(index);
  }
  return found;
}

QModelIndex ProfileSidebar::row(RowKind kind, const QString& name) const {
  const int found = model_->find(kind, name);
  return found < 0 ? QModelIndex() : model_->index(found);
}

int ProfileSidebar::liveSessionCount(const std::string& name) const {
  return static_cast<int>(liveSessionsForProfile(content_.liveSessions, name).size());
}

QRect ProfileSidebar::rowRect(const QModelIndex& row) const {
  if (!row.isValid()) return {};
  list_->scrollTo(row);
  return list_->visualRect(row);
}

std::optional<ProfileRowDelegate::Button> ProfileSidebar::rowButton(const QModelIndex& row,
                                                                    const QString& name) const {
  if (!row.isValid()) return std::nullopt;
  for (const ProfileRowDelegate::Button& button : list_->rowDelegate()->buttons(row, rowRect(row))) {
    if (button.name == name) return button;
  }
  return std::nullopt;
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
