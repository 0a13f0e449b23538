/*
 * Shows the page's SSH hosts as list items and its local profiles as hand-built rows, and sends
 * clicks back to the page. The page owns the data; this widget keeps a text signature of the local
 * rows so that it can tell when they are out of date. The page's data and rebuild signals lead to
 * refresh(), which ends in refreshLocalProfiles(); a change of local profiles alone leads straight
 * to the latter. A click is resolved against the page's current lists, by index for hosts and by
 * name for local profiles. Dialogs and stopping sessions run as coroutines on the action runner
 * and hold the page through a QPointer.
 */
#include "page/saved_hosts_list.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>
#include <vector>

#include "page/local_terminal.h"
#include "page/tab_indicator.h"
#include "page/terminal_page.h"
#include "ternova_app.h"
#include "widgets/badge.h"
#include "widgets/plain_text.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

const QColor kStopOrange{0xFF, 0x98, 0x00};
// The property that buildLocalProfileRow sets on a row, localProfileRow searches by, and
// eventFilter uses to tell a profile row from other widgets.
const char kProfileName[] = "profileName";

QLabel* caption(const QString& text, QWidget* parent) {
  QLabel* label = makePlainLabel(text, parent);
  QFont bold = label->font();
  bold.setWeight(QFont::DemiBold);
  label->setFont(bold);
  label->setStyleSheet(QStringLiteral("color: white;"));
  return label;
}

/// Whether `session` belongs to the local profile `name`.
bool belongsTo(const trel::MuxSessionInfo& session, const std::string& name) {
  // A group, when present, decides alone. A session named "dev" in group "work" belongs to the
  // profile "work" and not to "dev"; without a group it would belong to "dev".
  return session.group ? *session.group == name : session.name == name;
}

/// The names of the live sessions of the local profile `name`, in the page's order.
std::vector<std::string> liveSessionsOf(const TernovaTerminalPage& page, const std::string& name) {
  std::vector<std::string> names;
  for (const trel::MuxSessionInfo& session : page.liveLocalSessions()) {
    if (belongsTo(session, name)) names.push_back(session.name);
  }
  return names;
}

}  // namespace

// The initialisers run in the order the class declares the members, so localRows_ must stay
// declared before localRowsLayout_, which is installed on it.
SavedHostsList::SavedHostsList(TernovaTerminalPage& page, QWidget* parent)
    : QWidget(parent),
      page_(page),
      list_(new QListWidget(this)),
      newProfile_(new QToolButton(this)),
      newProfileMenu_(new QMenu(this)),
      localRows_(new QWidget(this)),
      localRowsLayout_(new QVBoxLayout(localRows_)) {
  setObjectName(QStringLiteral("savedHostsList"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 8);
  column->setSpacing(6);

  auto* header = new QHBoxLayout;
  header->addWidget(caption(QStringLiteral("Profiles"), this), 1);
  newProfile_->setObjectName(QStringLiteral("newProfileButton"));
  newProfile_->setText(QStringLiteral("+"));
  newProfile_->setToolTip(QStringLiteral("New Profile"));
  newProfile_->setAutoRaise(true);
  // The button has no click handler of its own; pressing it opens the menu at once.
  newProfile_->setPopupMode(QToolButton::InstantPopup);
  newProfile_->setMenu(newProfileMenu_);
  newProfileMenu_->addAction(QStringLiteral("New SSH Profile"), this, [this] { page_.clearForm(); });
  newProfileMenu_->addAction(QStringLiteral("New Local Terminal"), this, [this] {
    // Captures the page rather than this list, so the action does not depend on the list still
    // existing. The page may be gone by the time the action starts, which the first line of the
    // coroutine tests.
    page_.app().actions().run([page = QPointer<TernovaTerminalPage>(&page_)]() -> asio::awaitable<void> {
      if (!page) co_return;
      asio::awaitable<void> asking = page->newLocalProfileDialog();
      co_await std::move(asking);
    });
  });
  header->addWidget(newProfile_);
  column->addLayout(header);

  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setStyleSheet(
      QStringLiteral("QListWidget { background: transparent; color: #E0E0E8; }"
                     "QListWidget::item { padding: 4px 6px; }"
                     "QListWidget::item:selected { background: rgba(100, 181, 246, 0.2); }"));
  // The stretch gives the host list the spare height, while the local rows below take what they
  // need.
  column->addWidget(list_, 1);

  localRows_->setObjectName(QStringLiteral("localProfileRows"));
  localRowsLayout_->setContentsMargins(0, 0, 0, 0);
  localRowsLayout_->setSpacing(2);
  column->addWidget(localRows_);

  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    // refresh() adds the items in the order of configHosts(), so the row number is also the index
    // there. The range test covers a page list that has become shorter since the items were made.
    const int row = list_->row(item);
    const std::vector<ConfigHostItem>& hosts = page_.configHosts();
    if (row < 0 || row >= static_cast<int>(hosts.size())) return;
    // A copy: selecting rebuilds the page, and a reload may replace the list.
    ConfigHostItem chosen = hosts[row];
    page_.selectConfigProfile(chosen);
  });
  connect(&page_, &TernovaTerminalPage::trelDataChanged, this, &SavedHostsList::refresh);
  connect(&page_, &TernovaTerminalPage::rebuilt, this, &SavedHostsList::refresh);
  connect(&page_, &TernovaTerminalPage::ternovaProfilesChanged, this, &SavedHostsList::refreshLocalProfiles);
  // The signals report later changes only, so the first contents are loaded here.
  refresh();
}

// Brings the host list in line with the page, then the local rows. The items are replaced only
// when an alias differs, while the selection is set again on each call.
void SavedHostsList::refresh() {
  {
    // Keeps the list from announcing the clearing and reselecting below as if the user had done
    // it. The inner block ends the silence before the local rows are handled.
    QSignalBlocker blocker(list_);
    const std::vector<ConfigHostItem>& hosts = page_.configHosts();
    // QListWidgetItem shows its text as plain text.
    bool same = list_->count() == static_cast<int>(hosts.size());
    // Stops at the first difference: items "a", "b" against hosts "a", "c" end the loop after i =
    // 1 with same false. An unchanged list keeps its items, and with them its scroll position.
    for (int i = 0; same && i < list_->count(); ++i) {
      same = list_->item(i)->text() == QString::fromStdString(hosts[i].alias);
    }
    if (!same) {
      list_->clear();
      for (const ConfigHostItem& host : hosts) list_->addItem(QString::fromStdString(host.alias));
    }
    const std::optional<std::string>& editing = page_.editingAlias();
    // -1 means no current row, which is the result when the form edits no saved host or one that
    // is no longer listed. The loop does not stop at a match, so with equal aliases the last one
    // is selected.
    int selected = -1;
    for (std::size_t i = 0; editing && i < hosts.size(); ++i) {
      if (hosts[i].alias == *editing) selected = static_cast<int>(i);
    }
    list_->setCurrentRow(selected);
  }
  refreshLocalProfiles();
}

int SavedHostsList::liveSessionCount(const std::string& name) const {
  return static_cast<int>(liveSessionsOf(page_, name).size());
}

// Joins all that a row shows into one text and rebuilds the rows only when that text differs from
// the last one. A field newly shown in a row must be added here too, or a change to it will not
// appear.
void SavedHostsList::refreshLocalProfiles() {
  QString signature;
  for (const LocalTerminalProfile& profile : page_.localProfiles()) {
    // The separators keep neighbouring fields apart: name "ab" with shell "c" would otherwise read
    // the same as "a" with "bc". The count is filled into its own literal before joining, so a
    // "%1" in a profile's name stays as it is.
    signature +=
        QString::fromStdString(profile.name + '\x1f' + profile.shell + '\x1f' + profile.workingDirectory) +
        QStringLiteral("\x1f%1\x1e").arg(liveSessionCount(profile.name));
  }
  if (signature == localSignature_ &&
      localRowsLayout_->count() == static_cast<int>(page_.localProfiles().size()))
    return;
  localSignature_ = signature;
  // takeAt hands over the layout item, which must be deleted here, but the item does not own its
  // widget. The row is deleted later because this may run from a click inside that very row, and
  // it is hidden now because it remains a child of localRows_ until then.
  while (QLayoutItem* item = localRowsLayout_->takeAt(0)) {
    if (QWidget* row = item->widget()) {
      row->hide();
      row->deleteLater();
    }
    delete item;
  }
  for (const LocalTerminalProfile& profile : page_.localProfiles()) {
    localRowsLayout_->addWidget(buildLocalProfileRow(profile));
  }
  localRows_->setVisible(!page_.localProfiles().empty());
}

// Builds one row from the profile and its live count at this moment. Nothing in the row updates
// itself: the count is part of the signature, so going from 1 to 2 live sessions replaces the
// rows.
QWidget* SavedHostsList::buildLocalProfileRow(const LocalTerminalProfile& profile) {
  const QString name = QString::fromStdString(profile.name);
  const int live = liveSessionCount(profile.name);

  auto* row = new QFrame(localRows_);
  row->setObjectName(QStringLiteral("localProfileRow"));
  row->setProperty(kProfileName, name);
  row->setCursor(Qt::PointingHandCursor);
  // A QFrame has no clicked signal, so eventFilter watches the row for mouse releases instead.
  row->installEventFilter(this);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(6, 4, 2, 4);
  layout->setSpacing(8);

  auto* icon = new TabIndicator(row, 16);
  icon->setIndicator({Glyph::terminal, live > 0 ? indicator_colors::kGreen : indicator_colors::kGrey});
  // Lets the mouse through to the row, so that a click on the icon opens the profile; the title
  // and subtitle get the same setting below.
  icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(icon);

  auto* text = new QVBoxLayout;
  text->setSpacing(1);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  QLabel* title = makePlainLabel(name, row);
  title->setObjectName(QStringLiteral("localProfileTitle"));
  QFont bold = title->font();
  bold.setWeight(QFont::DemiBold);
  title->setFont(bold);
  title->setStyleSheet(QStringLiteral("color: white;"));
  titleRow->addWidget(title);
  if (live > 0) {
    // One session reads "live", three read "3 live".
    auto* badge = new Badge(live < 2 ? QStringLiteral("live") : QStringLiteral("%1 live").arg(live),
                            indicator_colors::kGreen, row);
    badge->setObjectName(QStringLiteral("liveBadge"));
    titleRow->addWidget(badge);
  }
  auto* kind = new Badge(QStringLiteral("local"), indicator_colors::kGreen, row);
  titleRow->addWidget(kind);
  titleRow->addStretch(1);
  text->addLayout(titleRow);
  QString subtitle = QString::fromStdString(shellName(profile.shell));
  // A directory of nothing but spaces trims to empty, and the subtitle is then the shell's name
  // without the bullet.
  const QString directory = QString::fromStdString(profile.workingDirectory).trimmed();
  if (!directory.isEmpty()) subtitle += QStringLiteral(" \u2022 ") + directory;
  QLabel* details = makePlainLabel(subtitle, row);
  details->setObjectName(QStringLiteral("localProfileSubtitle"));
  details->setStyleSheet(QStringLiteral("color: #9E9E9E; font-family: monospace;"));
  text->addWidget(details);
  for (QLabel* label : {title, details}) label->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addLayout(text, 1);

  auto* open = new QToolButton(row);
  open->setObjectName(QStringLiteral("openLocalProfileButton"));
  open->setAutoRaise(true);
  open->setText(live > 0 ? QStringLiteral("\u2197") : QStringLiteral("\u25B6"));
  open->setToolTip(live > 0 ? QStringLiteral("Choose or start session for \"%1\"").arg(name)
                            : QStringLiteral("Open local terminal \"%1\"").arg(name));
  open->setStyleSheet(QStringLiteral("QToolButton { color: #81C784; }"));
  // Captures the name and not the profile, which is a reference into the page's list and may be
  // replaced before the click. The button takes its own mouse events, so a click here does not
  // also count as a click on the row.
  connect(open, &QToolButton::clicked, this, [this, name] { openLocalProfile(name); });
  layout->addWidget(open);

  if (live > 0) {
    auto* stop = new QToolButton(row);
    stop->setObjectName(QStringLiteral("stopLocalProfileButton"));
    stop->setAutoRaise(true);
    stop->setText(QStringLiteral("\u25A0"));
    stop->setToolTip(live == 1 ? QStringLiteral("Stop background session")
                               : QStringLiteral("Stop all %1 background sessions").arg(live));
    stop->setStyleSheet(QStringLiteral("QToolButton { color: %1; }").arg(kStopOrange.name()));
    connect(stop, &QToolButton::clicked, this, [this, name] { stopLocalProfileSessions(name); });
    layout->addWidget(stop);
  }
  return row;
}

// Turns a left-button release on a profile row into opening that profile. The row that got the
// press also gets the release, wherever the pointer is by then, so the rectangle test lets the
// user drag off the row to call the click off.
bool SavedHostsList::eventFilter(QObject* watched, QEvent* event) {
  auto* row = qobject_cast<QWidget*>(watched);
  if (row != nullptr && event->type() == QEvent::MouseButtonRelease &&
      row->property(kProfileName).isValid()) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && row->rect().contains(mouse->pos())) {
      openLocalProfile(row->property(kProfileName).toString());
      // Ends the handling here, so the row does not get the release as well.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

QList<QWidget*> SavedHostsList::localProfileRows() const {
  QList<QWidget*> rows;
  for (int i = 0; i < localRowsLayout_->count(); ++i) {
    if (QWidget* row = localRowsLayout_->itemAt(i)->widget()) rows.push_back(row);
  }
  return rows;
}

// Returns the first row with that name, or null when there is none.
QWidget* SavedHostsList::localProfileRow(const QString& name) const {
  for (QWidget* row : localProfileRows()) {
    if (row->property(kProfileName).toString() == name) return row;
  }
  return nullptr;
}

// Looks the profile up again by name, so a row whose profile has since been removed does nothing.
// The loop is left right after the call, since opening a terminal may change the list being
// walked.
void SavedHostsList::openLocalProfile(const QString& name) {
  for (const LocalTerminalProfile& profile : page_.localProfiles()) {
    if (QString::fromStdString(profile.name) != name) continue;
    page_.startOpenLocalTerminal(profile);
    return;
  }
}

void SavedHostsList::stopLocalProfileSessions(const QString& name) {
  // Each in turn, waiting for each; the names are taken now, since stopping reloads the list.
  std::vector<std::string> names = liveSessionsOf(page_, name.toStdString());
  // The names are copied into the lambda, and the page is tested before each stop because it may
  // go away during the one before; the remaining sessions are then left running.
  page_.app().actions().run([page = QPointer<TernovaTerminalPage>(&page_), names]() -> asio::awaitable<void> {
    for (const std::string& session : names) {
      if (!page) co_return;
      asio::awaitable<void> stopping = page->stopLocalSession(session);
      co_await std::move(stopping);
    }
  });
}

}  // namespace ternova
