/*
 * Shows two directory panes side by side and turns keys, clicks and menu choices into changes of
 * their state. Handlers change an OfmPaneState and then call rebuild(), which writes the widgets
 * anew from the state. Loads and dialogs run as coroutines through runner_ and come back through
 * hooks or a QPointer, since the view may be gone by then; file operations go to OfmOperations,
 * which calls the host methods here. An "object" is a pane's fixed index in panes_ and ui_, a
 * "side" its place on screen; objectAt() and sideOf() convert between them, and activeIndex_ is a
 * side.
 */
#include "file_manager/orthodox_file_manager_view.h"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

#include "bridge/dialog_service.h"
#include "editor/file_editor_session.h"
#include "file_manager/ofm_operations.h"
#include "file_manager/ofm_pane_widgets.h"
#include "widgets/floating_message.h"
#include "widgets/plain_text.h"
#include "widgets/theme.h"

namespace ternova {

namespace {

// A page step is this fixed number of rows, whatever the height of the table.
constexpr int kPageRows = 15;
constexpr std::chrono::milliseconds kFlashDuration{4000};
const QColor& kNeutralBorder = theme::kPaneBorder;
const QColor& kBrightText = theme::kBrightText;
const QColor& kInactiveText = theme::kMutedText;
const QColor& kTagYellow = theme::kYellow;
const QColor& kLocalGreen = theme::kSecondary;
const QColor& kSshBlue = theme::kPrimary;

// Shift+Tab arrives as Key_Backtab, and Return and the keypad's Enter have separate codes, so each
// pair is folded into one key. A key without a case goes on as OfmKey::other, which leaves the
// decision to ofmKeyAction().
std::optional<OfmKey> keyOf(const QKeyEvent& event) {
  switch (event.key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return OfmKey::tab;
    case Qt::Key_Up:
      return OfmKey::up;
    case Qt::Key_Down:
      return OfmKey::down;
    case Qt::Key_PageUp:
      return OfmKey::pageUp;
    case Qt::Key_PageDown:
      return OfmKey::pageDown;
    case Qt::Key_Home:
      return OfmKey::home;
    case Qt::Key_End:
      return OfmKey::end;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return OfmKey::enter;
    case Qt::Key_Backspace:
      return OfmKey::backspace;
    case Qt::Key_Space:
      return OfmKey::space;
    case Qt::Key_Insert:
      return OfmKey::insert;
    case Qt::Key_Escape:
      return OfmKey::escape;
    case Qt::Key_F1:
      return OfmKey::f1;
    case Qt::Key_F2:
      return OfmKey::f2;
    case Qt::Key_F3:
      return OfmKey::f3;
    case Qt::Key_F4:
      return OfmKey::f4;
    case Qt::Key_F5:
      return OfmKey::f5;
    case Qt::Key_F6:
      return OfmKey::f6;
    case Qt::Key_F7:
      return OfmKey::f7;
    case Qt::Key_F8:
      return OfmKey::f8;
    case Qt::Key_F9:
      return OfmKey::f9;
    case Qt::Key_F10:
      return OfmKey::f10;
    case Qt::Key_R:
      return OfmKey::r;
    case Qt::Key_Period:
      return OfmKey::period;
    case Qt::Key_A:
      return OfmKey::a;
    case Qt::Key_N:
      return OfmKey::n;
    case Qt::Key_F:
      return OfmKey::f;
    case Qt::Key_Slash:
      return OfmKey::slash;
    default:
      return OfmKey::other;
  }
}

QToolButton* makeIconButton(QStyle::StandardPixmap icon, const QString& tooltip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setIcon(QApplication::style()->standardIcon(icon));
  button->setToolTip(tooltip);
  button->setAutoRaise(true);
  // Without this a click could move the focus to the button, and the view would no longer get the
  // keys.
  button->setFocusPolicy(Qt::NoFocus);
  button->setFixedSize(28, 28);
  return button;
}

QString hex(const QColor& color) {
  // HexRgb drops the alpha; a translucent colour has to go through theme::css() instead, as the
  // header background in rebuildPane() does.
  return color.name(QColor::HexRgb);
}

}  // namespace

// The order of the steps matters: the pane states exist before buildPane(), whose models and
// delegates keep references to them, and the status widgets exist before the first rebuild(),
// which writes to them. The loads start last, when everything their hooks can touch is in place.
OrthodoxFileManagerView::OrthodoxFileManagerView(OfmViewConfig config, asio::any_io_executor executor,
                                                 DialogService& dialogs, QWidget* parent)
    : QWidget(parent),
      config_(std::move(config)),
      executor_(executor),
      dialogs_(dialogs),
      runner_(
          executor,
          [log = config_.onLog](const QString& line) {
            // The logger has its own copy of the callback and does not touch the view. The failure
            // message needs the view as its parent, so it holds a QPointer and does nothing once
            // the view is gone.
            if (log) log(line.toStdString());
          },
          [self = QPointer<OrthodoxFileManagerView>(this)](const QString& text) {
            if (self) FloatingMessage::showFailure(self, text, 440);
          }) {
  setFocusPolicy(Qt::StrongFocus);
  setPalette(theme::palette());
  setAutoFillBackground(true);
  panes_[0] = std::make_unique<OfmPaneState>(config_.left.backend, config_.left.sshAlias);
  panes_[1] = std::make_unique<OfmPaneState>(config_.right.backend, config_.right.sshAlias);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(theme::kSpacingS, theme::kSpacingS, theme::kSpacingS, theme::kSpacingS);
  root->setSpacing(theme::kSpacingS);
  panesLayout_ = new QHBoxLayout;
  panesLayout_->setSpacing(theme::kSpacing);
  root->addLayout(panesLayout_, 1);
  buildPane(0);
  buildPane(1);
  placePanes();

  statusLine_ = new QWidget(this);
  statusLine_->setFixedHeight(26);
  auto* statusLayout = new QHBoxLayout(statusLine_);
  statusLayout->setContentsMargins(theme::kSpacing, 0, theme::kSpacing, 0);
  statusSpinner_ = new OfmSpinner(14, statusLine_);
  statusLabel_ = new OfmElidedLabel(statusLine_);
  statusLabel_->setFont(ofmMonoFont());
  statusLayout->addWidget(statusSpinner_);
  statusLayout->addWidget(statusLabel_, 1);
  root->addWidget(statusLine_);

  auto* keyBar = new QWidget(this);
  keyBar->setFixedHeight(32);
  buildFunctionKeyBar(keyBar);
  root->addWidget(keyBar);

  flashTimer_.setSingleShot(true);
  flashTimer_.setInterval(kFlashDuration);
  // Ends only the flash; a busy message that is set at this moment stays in the status line.
  connect(&flashTimer_, &QTimer::timeout, this, [this] {
    flashMessage_.reset();
    rebuild();
  });

  operations_ = std::make_unique<OfmOperations>(*this);
  rebuild();

  // Both panes load at once, left first; neither is awaited.
  for (int object = 0; object < 2; ++object) {
    // The states sit behind unique_ptr and are not replaced, so this address holds for the view's
    // whole life, also when the panes swap sides.
    OfmPaneState* pane = panes_[static_cast<std::size_t>(object)].get();
    std::string initialPath = object == 0 ? config_.left.initialPath : config_.right.initialPath;
    OfmLoadHooks hooks = makeHooks();
    // Set here rather than left to the coroutine, so that a refresh before the first listing shows
    // the spinner and not "Empty directory".
    pane->loading = true;
    spawn(
        [pane, initialPath, hooks]() { return ofmInitPane(*pane, initialPath, false, std::nullopt, hooks); });
  }
}

// Qt deletes child widgets in ~QWidget, which runs after the members of this class, panes_ among
// them, are destroyed. Left to that, a model or delegate would hold a reference to a dead pane
// state while it is torn down.
OrthodoxFileManagerView::~OrthodoxFileManagerView() {
  flashTimer_.stop();
  // The pane widgets read the pane states: they go first.
  for (PaneUi& ui : ui_) delete ui.frame;
}

OfmPaneState& OrthodoxFileManagerView::paneAt(int side) {
  return *panes_[static_cast<std::size_t>(objectAt(side))];
}

// Builds a pane's widgets once; rebuildPane() fills them later. The lambdas capture the object
// index and not the side, so they still mean the same pane after a swap.
void OrthodoxFileManagerView::buildPane(int object) {
  PaneUi& ui = ui_[static_cast<std::size_t>(object)];
  OfmPaneState& pane = *panes_[static_cast<std::size_t>(object)];
  ui.frame = new QFrame(this);
  // The name ties the border rule in rebuildPane() to this one frame. Labels and the table are
  // QFrames as well and would get the border from a rule without it.
  ui.frame->setObjectName(QStringLiteral("ofmPane%1").arg(object));
  auto* layout = new QVBoxLayout(ui.frame);
  layout->setContentsMargins(theme::kSpacing2Xs, theme::kSpacing2Xs, theme::kSpacing2Xs, theme::kSpacing2Xs);
  layout->setSpacing(0);

  // Header: endpoint chip, path, hidden, filter and refresh buttons.
  ui.header = new QWidget(ui.frame);
  ui.header->setObjectName(QStringLiteral("ofmHeader"));
  // Lets a plain QWidget draw the background that the style sheet gives it.
  ui.header->setAttribute(Qt::WA_StyledBackground, true);
  ui.header->setFixedHeight(36);
  auto* headerLayout = new QHBoxLayout(ui.header);
  headerLayout->setContentsMargins(theme::kPaneBarMargins);
  headerLayout->setSpacing(theme::kSpacingS);
  ui.endpointButton = new QToolButton(ui.header);
  ui.endpointButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  ui.endpointButton->setPopupMode(QToolButton::InstantPopup);
  ui.endpointButton->setToolTip(QStringLiteral("Switch pane endpoint (Local or SSH)"));
  ui.endpointButton->setFocusPolicy(Qt::NoFocus);
  ui.endpointMenu = new QMenu(ui.endpointButton);
  QAction* local = ui.endpointMenu->addAction(QStringLiteral("Local"));
  local->setData(QStringLiteral("__local__"));
  if (!config_.sshAliases.empty()) {
    ui.endpointMenu->addSeparator();
    for (const std::string& alias : config_.sshAliases) {
      // "&" would mark a shortcut letter; the alias is shown as it is.
      QString text = QString::fromStdString(alias);
      text.replace(QLatin1Char('&'), QStringLiteral("&&"));
      QAction* action = ui.endpointMenu->addAction(text);
      action->setData(QString::fromStdString(alias));
    }
  }
  // The choice is read from the action's data, because its text may hold doubled ampersands.
  // "__local__" becomes an empty alias, the form in which switchEndpoint() takes the local side.
  connect(ui.endpointMenu, &QMenu::triggered, this, [this, object](QAction* action) {
    const QString value = action->data().toString();
    std::optional<std::string> alias;
    if (value != QStringLiteral("__local__")) alias = value.toStdString();
    switchEndpoint(*panes_[static_cast<std::size_t>(object)], alias);
  });
  ui.endpointButton->setMenu(ui.endpointMenu);
  headerLayout->addWidget(ui.endpointButton);

  ui.pathStack = new QStackedWidget(ui.header);
  ui.pathLabel = new OfmElidedLabel(ui.pathStack);
  ui.pathLabel->setFont(ofmMonoFont());
  ui.pathLabel->setCursor(Qt::IBeamCursor);
  ui.pathField = new QLineEdit(ui.pathStack);
  ui.pathField->setFont(ofmMonoFont());
  ui.pathField->setFocusPolicy(Qt::ClickFocus);
  // Page 0 is the label and page 1 the field; rebuildPane() selects them by these numbers.
  ui.pathStack->addWidget(ui.pathLabel);
  ui.pathStack->addWidget(ui.pathField);
  headerLayout->addWidget(ui.pathStack, 1);

  ui.hiddenButton = makeIconButton(QStyle::SP_FileDialogContentsView, {}, ui.header);
  ui.hiddenButton->setCheckable(true);
  connect(ui.hiddenButton, &QToolButton::clicked, this, [this, object] {
    makeActive(object);
    panes_[static_cast<std::size_t>(object)]->toggleHidden();
    rebuild();
  });
  ui.filterButton =
      makeIconButton(QStyle::SP_FileDialogDetailedView, QStringLiteral("Quick filter (/)"), ui.header);
  // A click flips the check mark by itself, and the rebuild that follows sets it again from the
  // state. Checked means that a filter text is set, not that the bar is open.
  ui.filterButton->setCheckable(true);
  connect(ui.filterButton, &QToolButton::clicked, this, [this, object] { toggleFilterBar(object); });
  ui.refreshButton =
      makeIconButton(QStyle::SP_BrowserReload, QString::fromStdString(ofmRefreshButtonTooltip()), ui.header);
  connect(ui.refreshButton, &QToolButton::clicked, this, [this, object] {
    makeActive(object);
    startRefreshPane(*panes_[static_cast<std::size_t>(object)]);
  });
  headerLayout->addWidget(ui.hiddenButton);
  headerLayout->addWidget(ui.filterButton);
  headerLayout->addWidget(ui.refreshButton);
  layout->addWidget(ui.header);

  // Entry list, or the spinner, error or empty text in its place.
  ui.listStack = new QStackedWidget(ui.frame);
  ui.table = new QTableView(ui.listStack);
  ui.model = new OfmPaneModel(pane, ui.table);
  ui.table->setModel(ui.model);
  ui.table->setItemDelegate(new OfmRowDelegate(
      pane, [this, object] { return activeIndex_ == sideOf(object); }, ui.table));
  // Cursor, tags and keys belong to the pane state, so the table's own focus, selection and
  // editing are switched off; otherwise it would show a second, unrelated cursor.
  ui.table->setFocusPolicy(Qt::NoFocus);
  ui.table->setSelectionMode(QAbstractItemView::NoSelection);
  ui.table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ui.table->setShowGrid(false);
  ui.table->setWordWrap(false);
  ui.table->setCornerButtonEnabled(false);
  ui.table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ui.table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  ui.table->verticalHeader()->hide();
  ui.table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  ui.table->verticalHeader()->setMinimumSectionSize(kOfmRowHeight);
  ui.table->verticalHeader()->setDefaultSectionSize(kOfmRowHeight);
  QHeaderView* columns = ui.table->horizontalHeader();
  columns->setSectionsClickable(true);
  columns->setHighlightSections(false);
  columns->setSortIndicatorShown(false);
  columns->setMinimumSectionSize(40);
  // Only the name stretches. As the horizontal scroll bar is off, a narrow pane shortens the names
  // while dates and sizes keep their measured widths.
  columns->setSectionResizeMode(0, QHeaderView::Stretch);
  columns->setSectionResizeMode(1, QHeaderView::Fixed);
  columns->setSectionResizeMode(2, QHeaderView::Fixed);
  columns->setSectionResizeMode(3, QHeaderView::Fixed);
  columns->resizeSection(1, ofmDetailColumnWidth(OfmColumn::size));
  columns->resizeSection(2, ofmDetailColumnWidth(OfmColumn::modified));
  columns->resizeSection(3, ofmDetailColumnWidth(OfmColumn::perms));
  columns->setFocusPolicy(Qt::NoFocus);
  connect(columns, &QHeaderView::sectionClicked, this, [this, object](int section) {
    const auto field = ofmColumnSortField(static_cast<OfmColumn>(section));
    if (!field) return;
    OfmPaneState& target = *panes_[static_cast<std::size_t>(object)];
    // The model itself cannot sort: the pane reorders its list, and the sync() within rebuild()
    // passes the new order to the table.
    target.sortBy(*field);
    rebuild();
  });
  // Mouse events of an item view arrive at its viewport, not at the table. The loop at the end
  // installs the same filter here again, which Qt does not count twice.
  ui.table->viewport()->installEventFilter(this);
  // The pages are told apart by the order they are added in: 0 table, 1 spinner, 2 error, 3 empty
  // text. rebuildPane() and listMessage() rely on these numbers.
  ui.listStack->addWidget(ui.table);
  auto* spinnerPage = new QWidget(ui.listStack);
  auto* spinnerLayout = new QVBoxLayout(spinnerPage);
  spinnerLayout->addWidget(new OfmSpinner(28, spinnerPage), 0, Qt::AlignCenter);
  ui.listStack->addWidget(spinnerPage);
  auto* errorPage = new QWidget(ui.listStack);
  auto* errorLayout = new QVBoxLayout(errorPage);
  errorLayout->addStretch(1);
  auto* errorIcon = new QLabel(errorPage);
  errorIcon->setPixmap(QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32));
  errorLayout->addWidget(errorIcon, 0, Qt::AlignCenter);
  ui.errorLabel = makePlainLabel({}, errorPage);
  ui.errorLabel->setAlignment(Qt::AlignCenter);
  ui.errorLabel->setWordWrap(true);
  ui.errorLabel->setStyleSheet(QStringLiteral("color: %1;").arg(hex(theme::kError)));
  errorLayout->addWidget(ui.errorLabel);
  ui.retryButton = new QPushButton(QStringLiteral("Retry"), errorPage);
  ui.retryButton->setFocusPolicy(Qt::NoFocus);
  connect(ui.retryButton, &QPushButton::clicked, this,
          [this, object] { startRefreshPane(*panes_[static_cast<std::size_t>(object)]); });
  errorLayout->addWidget(ui.retryButton, 0, Qt::AlignCenter);
  errorLayout->addStretch(1);
  ui.listStack->addWidget(errorPage);
  ui.emptyLabel = makePlainLabel(QStringLiteral("Empty directory"), ui.listStack);
  ui.emptyLabel->setAlignment(Qt::AlignCenter);
  ui.emptyLabel->setStyleSheet(QStringLiteral("color: %1;").arg(hex(kInactiveText)));
  ui.listStack->addWidget(ui.emptyLabel);
  layout->addWidget(ui.listStack, 1);

  // Quick-filter bar.
  ui.filterBar = new QWidget(ui.frame);
  ui.filterBar->setFixedHeight(32);
  auto* filterLayout = new QHBoxLayout(ui.filterBar);
  filterLayout->setContentsMargins(theme::kPaneBarMargins);
  auto* searchIcon = new QLabel(ui.filterBar);
  searchIcon->setPixmap(
      QApplication::style()->standardIcon(QStyle::SP_FileDialogContentsView).pixmap(16, 16));
  filterLayout->addWidget(searchIcon);
  ui.filterField = new QLineEdit(ui.filterBar);
  ui.filterField->setFont(ofmMonoFont());
  ui.filterField->setPlaceholderText(QStringLiteral("Filter files... (Esc to clear)"));
  ui.filterField->setFocusPolicy(Qt::ClickFocus);
  // The signal comes for text set by code as well as for typing, which is why syncFilterField()
  // blocks it.
  connect(ui.filterField, &QLineEdit::textChanged, this, [this, object](const QString& text) {
    panes_[static_cast<std::size_t>(object)]->setFilter(text.toStdString());
    rebuild();
  });
  filterLayout->addWidget(ui.filterField, 1);
  auto* filterClose = makeIconButton(QStyle::SP_DialogCloseButton, {}, ui.filterBar);
  connect(filterClose, &QToolButton::clicked, this, [this, object] {
    OfmPaneState& target = *panes_[static_cast<std::size_t>(object)];
    target.filterVisible = false;
    target.setFilter({});
    syncFilterField(target);
    // The focus returns to the view before rebuild() hides the bar; when a focused field is
    // hidden, Qt picks the next widget for the focus by itself.
    setFocus(Qt::OtherFocusReason);
    rebuild();
  });
  filterLayout->addWidget(filterClose);
  ui.filterBar->hide();
  layout->addWidget(ui.filterBar);

  // Footer.
  auto* footer = new QWidget(ui.frame);
  footer->setFixedHeight(26);
  auto* footerLayout = new QHBoxLayout(footer);
  footerLayout->setContentsMargins(theme::kSpacing, 0, theme::kSpacing, 0);
  ui.footerLeft = new OfmElidedLabel(footer);
  ui.footerLeft->setFont(ofmMonoFont());
  ui.footerRight = makePlainLabel({}, footer);
  ui.footerRight->setStyleSheet(QStringLiteral("color: %1;").arg(hex(kInactiveText)));
  footerLayout->addWidget(ui.footerLeft, 1);
  footerLayout->addWidget(ui.footerRight);
  layout->addWidget(footer);

  // Presses anywhere in the pane make it active; the path field's focus ends editing.
  ui.frame->installEventFilter(this);
  // Runs after the whole pane is built, so the search also finds the viewports, the stack pages
  // and the buttons. A widget added later would need the filter and the focus policy set on its
  // own.
  for (QWidget* child : ui.frame->findChildren<QWidget*>()) {
    if (child != ui.pathField && child != ui.filterField) child->setFocusPolicy(Qt::NoFocus);
    child->installEventFilter(this);
  }
  ui.pathField->setFocusPolicy(Qt::ClickFocus);
  ui.filterField->setFocusPolicy(Qt::ClickFocus);
}

void OrthodoxFileManagerView::buildFunctionKeyBar(QWidget* bar) {
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(theme::kSpacing2Xs);
  // Paired with ofmFunctionKeys() by position: cell i shows keys[i] and performs actions[i]. Both
  // lists have to keep the same order, and a key added there needs an action here.
  const std::array<OfmKeyAction, 10> actions = {
      OfmKeyAction::help,          OfmKeyAction::menu,          OfmKeyAction::view,
      OfmKeyAction::edit,          OfmKeyAction::copy,          OfmKeyAction::renameOrMove,
      OfmKeyAction::makeDirectory, OfmKeyAction::deleteTargets, OfmKeyAction::terminal,
      OfmKeyAction::close,
  };
  const auto& keys = ofmFunctionKeys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto* cell = new OfmKeyCell(QString::fromUtf8(keys[i].number), QString::fromUtf8(keys[i].label), bar);
    const OfmKeyAction action = actions[i];
    // A click goes straight to perform(), without the question to ofmKeyAction() that a key press
    // goes through, and acts on the pane active at that moment.
    connect(cell, &QAbstractButton::clicked, this, [this, action] { perform(action); });
    layout->addWidget(cell, 1);
    functionKeys_.push_back(cell);
  }
}

// removeWidget() takes a frame out of the layout but leaves it a child of the view, so adding both
// again in side order is all that a swap needs. On the first call there is nothing to take out.
void OrthodoxFileManagerView::placePanes() {
  for (int object = 0; object < 2; ++object)
    panesLayout_->removeWidget(ui_[static_cast<std::size_t>(object)].frame);
  panesLayout_->addWidget(ui_[static_cast<std::size_t>(objectAt(0))].frame, 1);
  panesLayout_->addWidget(ui_[static_cast<std::size_t>(objectAt(1))].frame, 1);
}

void OrthodoxFileManagerView::rebuild() {
  rebuildPane(0);
  rebuildPane(1);
  // A busy message hides a flash but does not end it: the flash appears again when the work is
  // done, if its time has not run out by then.
  const bool busy = busyMessage_.has_value();
  statusLine_->setVisible(busy || flashMessage_.has_value());
  statusSpinner_->setVisible(busy);
  if (busy) {
    statusLabel_->setText(QString::fromStdString(*busyMessage_));
    statusLabel_->setColor(theme::kPrimary);
  } else if (flashMessage_) {
    statusLabel_->setText(QString::fromStdString(*flashMessage_));
    statusLabel_->setColor(kLocalGreen);
  } else {
    statusLabel_->setText({});
  }
}

void OrthodoxFileManagerView::rebuildPane(int object) {
  PaneUi& ui = ui_[static_cast<std::size_t>(object)];
  OfmPaneState& pane = *panes_[static_cast<std::size_t>(object)];
  const bool active = activeIndex_ == sideOf(object);
  // A new style sheet makes Qt restyle the frame and everything in it, so it is set only when the
  // active state differs from the one last styled, not on each move of the cursor.
  if (ui.styledActive != static_cast<int>(active)) {
    ui.styledActive = static_cast<int>(active);
    // Each arg() replaces the lowest number still in the text, so the calls go from %1 to %12 in
    // order although the markers do not. %6 and %7 stand twice and are filled in both places by
    // one call.
    ui.frame->setStyleSheet(
        QStringLiteral("QFrame#%1 { border: %2 solid %3; border-radius: %8; }"
                       "QWidget#ofmHeader { background: %4; }"
                       "QTableView { background: %5; border: none; }"
                       "QLineEdit { background: %6; color: %11; border: 1px solid %7;"
                       " border-radius: %9; padding: %10; }"
                       "QHeaderView::section { background: %6; border: none;"
                       " border-bottom: 1px solid %7; padding: %12; }")
            .arg(ui.frame->objectName())
            .arg(theme::px(active ? theme::kSpacing2Xs : theme::kSpacingHairline))
            .arg(hex(active ? theme::kPrimary : kNeutralBorder))
            .arg(active ? theme::css(theme::withAlpha(theme::kPrimary, 40)) : QStringLiteral("transparent"))
            .arg(hex(theme::kSurface))
            .arg(hex(theme::kPageBackground))
            .arg(hex(kNeutralBorder))
            .arg(theme::px(theme::kRadiusS))
            .arg(theme::px(theme::kRadiusXs))
            .arg(theme::cssBox(theme::kChipPadding))
            .arg(hex(theme::kWhite))
            .arg(theme::cssBox(
                QMargins(theme::kSpacingM, theme::kSpacing2Xs, theme::kSpacingM, theme::kSpacing2Xs))));
  }

  // Endpoint chip.
  const bool local = pane.backend == nullptr || pane.backend->isLocal();
  QString label = pane.backend ? QString::fromStdString(pane.backend->label()) : QStringLiteral("Local");
  label.replace(QLatin1Char('&'), QStringLiteral("&&"));
  if (ui.endpointButton->text() != label) ui.endpointButton->setText(label);
  // Like the frame's style above, the chip's icon and colours are set only when the pane changes
  // between local and remote.
  if (ui.styledChip != static_cast<int>(local)) {
    ui.styledChip = static_cast<int>(local);
    ui.endpointButton->setIcon(
        QApplication::style()->standardIcon(local ? QStyle::SP_ComputerIcon : QStyle::SP_DriveNetIcon));
    ui.endpointButton->setStyleSheet(
        QStringLiteral("QToolButton { color: %1; border: 1px solid %1; border-radius: %2; padding: %3; }")
            .arg(hex(local ? kLocalGreen : kSshBlue), theme::px(theme::kRadiusS),
                 theme::cssBox(theme::kChipPadding)));
  }

  // Path.
  ui.pathLabel->setText(QString::fromStdString(pane.path));
  ui.pathLabel->setColor(active ? kBrightText : kInactiveText);
  QFont pathFont = ofmMonoFont();
  pathFont.setBold(active);
  ui.pathLabel->setFont(pathFont);
  ui.pathStack->setCurrentIndex(pane.editingPath ? 1 : 0);

  // Buttons.
  ui.hiddenButton->setChecked(pane.showHidden);
  ui.hiddenButton->setToolTip(QString::fromStdString(ofmHiddenButtonTooltip(pane)));
  ui.filterButton->setChecked(!pane.filterText.empty());

  // List.
  ui.model->sync();
  const auto& visible = pane.visibleEntries();
  // The spinner takes the place of the list only when there are no rows, so a reload of a filled
  // pane keeps its rows on screen. An error comes before the empty text, which would otherwise
  // hide the reason, and it also covers rows that are still there.
  if (pane.loading && visible.empty()) {
    ui.listStack->setCurrentIndex(1);
  } else if (pane.error) {
    ui.errorLabel->setText(QString::fromStdString(*pane.error));
    ui.listStack->setCurrentIndex(2);
  } else if (visible.empty()) {
    ui.listStack->setCurrentIndex(3);
  } else {
    ui.listStack->setCurrentIndex(0);
  }
  // The model says nothing about a moved cursor, a new tag or a change of the active pane, so the
  // rows are repainted on each rebuild.
  ui.table->viewport()->update();
  ui.filterBar->setVisible(pane.filterVisible);

  // Footer.
  const OfmFooterLine footer = ofmFooterLine(pane);
  ui.footerLeft->setText(QString::fromStdString(footer.text));
  ui.footerLeft->setColor(footer.selection ? kTagYellow : kBrightText);
  QFont footerFont = ofmMonoFont();
  footerFont.setBold(footer.selection);
  ui.footerLeft->setFont(footerFont);
  ui.footerRight->setText(QString::fromStdString(ofmItemsText(pane)));
}

// Climbs the parent chain until it meets a pane's frame. The view itself ends the climb, so the
// status line and the key bar give -1, as does null.
int OrthodoxFileManagerView::objectContaining(QObject* widget) const {
  for (QObject* node = widget; node != nullptr; node = node->parent()) {
    for (int object = 0; object < 2; ++object) {
      if (node == ui_[static_cast<std::size_t>(object)].frame) return object;
    }
    if (node == this) break;
  }
  return -1;
}

// A load can end after the view is gone. Each hook therefore asks the QPointer first, and mounted
// lets the load find out before it touches a pane, whose state dies with the view.
OfmLoadHooks OrthodoxFileManagerView::makeHooks() {
  QPointer<OrthodoxFileManagerView> self(this);
  OfmLoadHooks hooks;
  hooks.mounted = [self] { return !self.isNull(); };
  hooks.changed = [self] {
    if (self) self->rebuild();
  };
  hooks.listed = [self](OfmPaneState& pane) {
    // Once a listing is in, the cursor may be on a row far from the one it had, so the table is
    // scrolled to it.
    if (self) self->ensureCursorVisible(pane);
  };
  return hooks;
}

void OrthodoxFileManagerView::spawn(std::function<asio::awaitable<void>()> task) {
  runner_.run(std::move(task));
}

void OrthodoxFileManagerView::startLoadDirectory(OfmPaneState& pane, std::string path,
                                                 std::optional<std::string> focusEntryName) {
  // The task gets a pointer to the pane and owns its path and name, because it can run on long
  // after this call and its arguments are gone.
  OfmPaneState* target = &pane;
  OfmLoadHooks hooks = makeHooks();
  // The load number is taken now, so a load started later always wins.
  spawn([target, path = std::move(path), focusEntryName = std::move(focusEntryName), hooks]() {
    return ofmLoadDirectory(*target, path, focusEntryName, true, hooks);
  });
}

void OrthodoxFileManagerView::startRefreshPane(OfmPaneState& pane) {
  OfmPaneState* target = &pane;
  OfmLoadHooks hooks = makeHooks();
  spawn([target, hooks]() { return ofmRefreshPane(*target, hooks); });
}

void OrthodoxFileManagerView::startOpenTypedPath(OfmPaneState& pane, std::string typed) {
  OfmPaneState* target = &pane;
  OfmLoadHooks hooks = makeHooks();
  // The path as it is at submission, copied, so that moving on in the pane meanwhile does not
  // change what the typed text is taken against.
  std::optional<std::string> base = pane.path;
  spawn([target, typed = std::move(typed), base, hooks]() {
    return ofmInitPane(*target, typed, true, base, hooks);
  });
}

void OrthodoxFileManagerView::switchEndpoint(OfmPaneState& pane, std::optional<std::string> alias) {
  OfmPaneState* target = &pane;
  // Found by object and not by side, so it is the right pane in either arrangement.
  OfmPaneState* other = panes_[static_cast<std::size_t>(1 - objectOf(pane))].get();
  OfmLoadHooks hooks = makeHooks();
  OfmResolveEndpoint resolve = config_.resolveEndpoint;
  // Without a resolver no endpoint can be looked up, not even the local one, and the choice has no
  // effect.
  if (!resolve) return;
  spawn([target, other, alias = std::move(alias), resolve, hooks]() {
    return ofmSwitchEndpoint(*target, *other, alias, resolve, hooks);
  });
}

// The awaited form for the file operations: an asio awaitable does nothing until it is awaited or
// spawned, so the caller has to do one of them. The start functions above spawn theirs and return.
asio::awaitable<void> OrthodoxFileManagerView::loadDirectory(OfmPaneState& pane, std::string path,
                                                             std::optional<std::string> focusEntryName) {
  return ofmLoadDirectory(pane, std::move(path), std::move(focusEntryName), true, makeHooks());
}

asio::awaitable<void> OrthodoxFileManagerView::refreshPane(OfmPaneState& pane) {
  return ofmRefreshPane(pane, makeHooks());
}

void OrthodoxFileManagerView::activateEntry(OfmPaneState& pane, const trel::FsEntry& entry) {
  // Tested before isDirectory, because goUp() also passes on the name of the entry to focus, which
  // a plain load of the path would leave out.
  if (entry.name == "..") {
    goUp(pane);
  } else if (entry.isDirectory) {
    startLoadDirectory(pane, entry.path);
  } else {
    operations_->viewFile(pane, entry);
  }
}

void OrthodoxFileManagerView::goUp(OfmPaneState& pane) {
  auto target = pane.upTarget();
  // No target means that there is nowhere further up, so the pane stays as it is.
  if (!target) return;
  startLoadDirectory(pane, std::move(target->first), std::move(target->second));
}

void OrthodoxFileManagerView::ensureCursorVisible(OfmPaneState& pane) {
  PaneUi& ui = uiOf(pane);
  // sync() comes first because index() gives an invalid index for a row the model has not
  // announced yet, and scrolling to that does nothing.
  ui.model->sync();
  const int rows = ui.model->rowCount();
  // With no rows the upper bound below would be -1, which clamp() does not allow.
  if (rows == 0) return;
  ui.table->scrollTo(ui.model->index(std::clamp(pane.cursor, 0, rows - 1), 0),
                     QAbstractItemView::EnsureVisible);
}

void OrthodoxFileManagerView::setBusyMessage(std::optional<std::string> message) {
  // An empty message ends the busy state, and a flash still running becomes visible again.
  busyMessage_ = std::move(message);
  rebuild();
}

void OrthodoxFileManagerView::flash(const std::string& message) {
  // A new flash gets its full time: one at 0 s followed by another at 3 s disappears at 7 s, not
  // at 4 s.
  flashTimer_.stop();
  flashMessage_ = message;
  rebuild();
  log("[FileManager] " + message);
  flashTimer_.start();
}

void OrthodoxFileManagerView::showError(const std::string& message) {
  log("[Error] [FileManager] " + message);
  // Unlike a flash, an error does not use the status line, so it shows while a busy message is up.
  FloatingMessage::showFailure(this, QString::fromStdString(message), 440);
}

void OrthodoxFileManagerView::log(const std::string& line) {
  if (config_.onLog) config_.onLog(line);
}

void OrthodoxFileManagerView::clearSelection(OfmPaneState& pane) {
  pane.clearSelection();
  rebuild();
}

void OrthodoxFileManagerView::openEditor(std::unique_ptr<FileEditorSession> session,
                                         std::function<void()> onSaved) {
  // The session is owned by this call. With no callback set it is destroyed on return, and nothing
  // opens.
  if (config_.openEditor) config_.openEditor(std::move(session), std::move(onSaved));
}

void OrthodoxFileManagerView::openTerminal(std::optional<std::string> sshAlias,
                                           std::string workingDirectory) {
  if (config_.openTerminal) config_.openTerminal(std::move(sshAlias), std::move(workingDirectory));
}

void OrthodoxFileManagerView::closeView() {
  // Only tells the owner; the view does not destroy or hide itself.
  if (config_.onClose) config_.onClose();
}

// Keys.

bool OrthodoxFileManagerView::event(QEvent* event) {
  // Qt asks with ShortcutOverride before a shortcut fires, and accepting it makes the key arrive
  // as an ordinary KeyPress. The question is put with apply false, so the action runs once, on the
  // KeyPress.
  if (event->type() == QEvent::ShortcutOverride) {
    // Keys of the file manager are not window shortcuts while the view has the focus.
    if (handleKey(static_cast<QKeyEvent*>(event), false)) {
      event->accept();
      return true;
    }
  } else if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
      // Before Qt's focus chain sees it.
      if (handleKey(key, true)) {
        key->accept();
        return true;
      }
    }
  }
  return QWidget::event(event);
}

void OrthodoxFileManagerView::keyPressEvent(QKeyEvent* event) {
  // A key a focused text field passed on (Enter after its returnPressed, say)
  // is the view's only when it is Escape.
  const bool fromField = QApplication::focusWidget() != this && isAncestorOf(QApplication::focusWidget());
  // F8 or Up pressed in the filter field, which has no use for them, must not delete files or move
  // the cursor. Escape gets through so that it can close the field.
  if (fromField && event->key() != Qt::Key_Escape) {
    event->ignore();
    return;
  }
  if (handleKey(event, true)) {
    event->accept();
  } else {
    event->ignore();
  }
}

void OrthodoxFileManagerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // When the view is shown again it takes the keys, unless the active pane has a text field open,
  // which then keeps the focus it may have.
  if (!activePane().editingPath && !activePane().filterVisible) setFocus(Qt::OtherFocusReason);
}

// Says whether the view wants the key in the active pane's present state, and with apply also
// performs it. The shortcut question and the real key press share this path, so that they come to
// the same answer.
bool OrthodoxFileManagerView::handleKey(QKeyEvent* event, bool apply) {
  const auto key = keyOf(*event);
  if (!key) return false;
  // On macOS Qt reports the Command key as ControlModifier and the Control key as MetaModifier;
  // either one counts.
  const bool cmd = (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
  const OfmKeyAction action = ofmKeyAction(*key, cmd, activePane());
  if (action == OfmKeyAction::none) return false;
  if (apply) perform(action);
  return true;
}

// Keys and the cells of the key bar meet here, and whatever needs a pane works on the one active
// at the start. A case that changes pane state ends with rebuild(), or calls a method that does.
void OrthodoxFileManagerView::perform(OfmKeyAction action) {
  OfmPaneState& pane = activePane();
  switch (action) {
    case OfmKeyAction::none:
      return;
    case OfmKeyAction::switchPane:
      activeIndex_ = 1 - activeIndex_;
      rebuild();
      return;
    case OfmKeyAction::cursorUp:
    case OfmKeyAction::cursorDown:
    case OfmKeyAction::pageUp:
    case OfmKeyAction::pageDown: {
      const int delta = action == OfmKeyAction::cursorUp     ? -1
                        : action == OfmKeyAction::cursorDown ? 1
                        : action == OfmKeyAction::pageUp     ? -kPageRows
                                                             : kPageRows;
      // A false result skips both the redraw and the scrolling. When the cursor did move,
      // ensureCursorVisible() follows rebuild(), since a rebuild repaints the rows but does not
      // scroll.
      if (pane.moveCursor(delta)) {
        rebuild();
        ensureCursorVisible(pane);
      }
      return;
    }
    case OfmKeyAction::cursorHome:
      pane.cursorToStart();
      rebuild();
      ensureCursorVisible(pane);
      return;
    case OfmKeyAction::cursorEnd:
      if (!pane.visibleEntries().empty()) {
        pane.cursorToEnd();
        rebuild();
        ensureCursorVisible(pane);
      }
      return;
    case OfmKeyAction::activate:
      if (const trel::FsEntry* focused = pane.focusedEntry()) {
        // Copied, because focusedEntry() points into the pane's own data and starting a load may
        // replace that while the entry is still in use.
        const trel::FsEntry entry = *focused;
        activateEntry(pane, entry);
      }
      return;
    case OfmKeyAction::deleteTargets:
      operations_->deleteSelected();
      return;
    case OfmKeyAction::goUp:
      goUp(pane);
      return;
    case OfmKeyAction::toggleSelect:
      if (pane.toggleSelectAndAdvance()) {
        rebuild();
        ensureCursorVisible(pane);
      }
      return;
    case OfmKeyAction::clearTagsAndFilter:
      pane.clearSelection();
      // This leaves filterVisible alone: an open bar stays open with an empty field, which
      // syncFilterField() takes care of.
      pane.setFilter({});
      syncFilterField(pane);
      rebuild();
      return;
    case OfmKeyAction::closeFields:
      closeFields(pane);
      return;
    case OfmKeyAction::help:
      showHelpDialog();
      return;
    case OfmKeyAction::menu:
      showQuickMenu();
      return;
    case OfmKeyAction::view:
      operations_->viewFile(pane);
      return;
    case OfmKeyAction::edit:
      operations_->editFile(pane);
      return;
    case OfmKeyAction::copy:
      operations_->copySelected();
      return;
    case OfmKeyAction::renameOrMove:
      operations_->renameOrMoveSelected();
      return;
    case OfmKeyAction::makeDirectory:
      operations_->makeDirectory();
      return;
    case OfmKeyAction::terminal:
      operations_->openTerminalHere();
      return;
    case OfmKeyAction::close:
      operations_->close();
      return;
    case OfmKeyAction::refresh:
      startRefreshPane(pane);
      return;
    case OfmKeyAction::toggleHidden:
      pane.toggleHidden();
      rebuild();
      return;
    case OfmKeyAction::selectAll:
      pane.selectAll();
      rebuild();
      return;
    case OfmKeyAction::showFilter:
      showFilterBar(pane);
      return;
  }
}

void OrthodoxFileManagerView::closeFields(OfmPaneState& pane) {
  // The focus leaves the field while it is still visible. For an open path field this sends a
  // FocusOut through eventFilter(), which already ends the editing; closeFields() then finds that
  // done.
  setFocus(Qt::OtherFocusReason);
  pane.closeFields();
  syncFilterField(pane);
  rebuild();
}

void OrthodoxFileManagerView::syncFilterField(OfmPaneState& pane) {
  QLineEdit* field = uiOf(pane).filterField;
  const QString text = QString::fromStdString(pane.filterText);
  // An equal text is left alone, as setText() would move the text cursor and clear the undo
  // history. The blocker stops textChanged, whose handler would set the same filter and rebuild
  // once more.
  if (field->text() != text) {
    const QSignalBlocker blocker(field);
    field->setText(text);
  }
}

void OrthodoxFileManagerView::showFilterBar(OfmPaneState& pane) {
  pane.filterVisible = true;
  // The rebuild makes the bar visible first, because a hidden field cannot take the focus at once.
  rebuild();
  uiOf(pane).filterField->setFocus(Qt::OtherFocusReason);
}

void OrthodoxFileManagerView::toggleFilterBar(int object) {
  makeActive(object);
  OfmPaneState& pane = *panes_[static_cast<std::size_t>(object)];
  if (pane.filterVisible) {
    setFocus(Qt::OtherFocusReason);
    // The toggle may also change the filter text, so the field is brought in line with the state
    // before the redraw.
    pane.toggleFilterBar();
    syncFilterField(pane);
    rebuild();
  } else {
    showFilterBar(pane);
  }
}

// Mouse and the path field.

void OrthodoxFileManagerView::makeActive(int object) {
  // A call on the pane that is already active does not rebuild, so a handler that goes on to
  // change state has to call rebuild() itself.
  const int side = sideOf(object);
  if (activeIndex_ != side) {
    activeIndex_ = side;
    rebuild();
  }
}

void OrthodoxFileManagerView::pressInPane(int object, QObject* target) {
  // A press outside an open path field ends its editing.
  for (int other = 0; other < 2; ++other) {
    PaneUi& ui = ui_[static_cast<std::size_t>(other)];
    OfmPaneState& pane = *panes_[static_cast<std::size_t>(other)];
    if (pane.editingPath && target != ui.pathField) {
      // Moving the focus sends a FocusOut through eventFilter(), which clears editingPath. The
      // line below covers a field that is open without having the focus.
      if (ui.pathField->hasFocus()) setFocus(Qt::MouseFocusReason);
      pane.editingPath = false;
      rebuild();
    }
  }
  makeActive(object);
  const OfmPaneState& pane = *panes_[static_cast<std::size_t>(object)];
  // With the filter bar open the focus stays where it is, so a press on a button or the header
  // does not interrupt typing in the filter.
  if (!pane.editingPath && !pane.filterVisible) setFocus(Qt::MouseFocusReason);
}

void OrthodoxFileManagerView::startPathEditing(int object) {
  makeActive(object);
  // Only one path field is open at a time, so editing is ended in both panes before it begins in
  // this one.
  for (auto& pane : panes_) pane->editingPath = false;
  OfmPaneState& pane = *panes_[static_cast<std::size_t>(object)];
  PaneUi& ui = ui_[static_cast<std::size_t>(object)];
  pane.editingPath = true;
  ui.pathField->setText(QString::fromStdString(pane.path));
  // Brings the field's page to the front, filled with the current path, before the field is
  // selected and focused.
  rebuild();
  ui.pathField->selectAll();
  ui.pathField->setFocus(Qt::MouseFocusReason);
}

void OrthodoxFileManagerView::submitPath(int object) {
  OfmPaneState& pane = *panes_[static_cast<std::size_t>(object)];
  const std::string text = ui_[static_cast<std::size_t>(object)].pathField->text().trimmed().toStdString();
  // Cleared before the focus moves, so the FocusOut that follows finds no editing to end. A blank
  // text only closes the field and loads nothing.
  pane.editingPath = false;
  setFocus(Qt::OtherFocusReason);
  rebuild();
  if (!text.empty()) startOpenTypedPath(pane, text);
}

// Sees the events of both pane frames and the widgets in them. Returning true keeps an event from
// its widget: this happens for Enter in a path field, for presses in the list and for a left press
// on the path label; everything else goes on, so buttons and the column header work as usual.
bool OrthodoxFileManagerView::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::KeyPress) {
    // Enter submits the path field here, so that it never travels on to the view.
    const int key = static_cast<QKeyEvent*>(event)->key();
    for (int object = 0; object < 2; ++object) {
      if (watched == ui_[static_cast<std::size_t>(object)].pathField &&
          (key == Qt::Key_Return || key == Qt::Key_Enter)) {
        submitPath(object);
        return true;
      }
    }
    return false;
  }
  // Losing the focus drops what was typed without loading it; only Enter submits. After
  // submitPath() the flag is already clear and nothing happens here.
  if (type == QEvent::FocusOut) {
    for (int object = 0; object < 2; ++object) {
      PaneUi& ui = ui_[static_cast<std::size_t>(object)];
      OfmPaneState& pane = *panes_[static_cast<std::size_t>(object)];
      if (watched == ui.pathField && pane.editingPath) {
        pane.editingPath = false;
        rebuild();
      }
    }
    return false;
  }
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick) return false;
  const int object = objectContaining(watched);
  if (object < 0) return false;
  PaneUi& ui = ui_[static_cast<std::size_t>(object)];
  OfmPaneState& pane = *panes_[static_cast<std::size_t>(object)];
  auto* mouse = static_cast<QMouseEvent*>(event);

  if (watched == ui.table->viewport()) {
    // Taken before pressInPane(), which can rebuild, so the row is the one that was under the
    // pointer. Below the last entry rowAt() gives -1, and the press only makes the pane active.
    const int row = ui.table->rowAt(mouse->pos().y());
    pressInPane(object, watched);
    if (row < 0) return true;
    for (auto& each : panes_) each->editingPath = false;
    pane.cursor = row;
    // Qt sends an ordinary press before the double click, so the cursor is on the row already;
    // this event adds the opening. The row is checked against the live list, and the entry copied
    // as for the activate key.
    if (type == QEvent::MouseButtonDblClick) {
      rebuild();
      const auto& visible = pane.visibleEntries();
      if (row < static_cast<int>(visible.size())) {
        const trel::FsEntry entry = visible[static_cast<std::size_t>(row)];
        activateEntry(pane, entry);
      }
      return true;
    }
    if ((mouse->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != 0) pane.toggleTagAt(row);
    // pressInPane() leaves the focus in an open filter field; a click on a row takes it to the
    // view, so the next keys work on the list.
    setFocus(Qt::MouseFocusReason);
    rebuild();
    return true;
  }
  if (type == QEvent::MouseButtonPress) {
    pressInPane(object, watched);
    if (watched == ui.pathLabel && mouse->button() == Qt::LeftButton) {
      startPathEditing(object);
      // Returning true also keeps the press from travelling up to the header, whose pass through
      // this filter would end the editing just begun.
      return true;
    }
  }
  return false;
}

// Dialogs.

QDialog* OrthodoxFileManagerView::buildHelpDialog(QWidget* parent) {
  // The dialog belongs to its Qt parent until the caller deletes it; it is only built here, not
  // shown.
  auto* dialog = new QDialog(parent);
  dialog->setWindowTitle(QStringLiteral("Orthodox File Manager Shortcuts"));
  auto* layout = new QVBoxLayout(dialog);
  auto* title = new QHBoxLayout;
  auto* icon = new QLabel(dialog);
  icon->setPixmap(QApplication::style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(22, 22));
  title->addWidget(icon);
  auto* titleText = makePlainLabel(QStringLiteral("Orthodox File Manager Shortcuts"), dialog);
  QFont titleFont = titleText->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
  titleText->setFont(titleFont);
  title->addWidget(titleText, 1);
  layout->addLayout(title);

  auto* scroll = new QScrollArea(dialog);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* column = new QWidget(scroll);
  column->setFixedWidth(440);
  auto* rows = new QVBoxLayout(column);
  rows->setContentsMargins(0, 0, 0, 0);
  const auto& helpRows = ofmHelpRows();
  for (std::size_t i = 0; i < helpRows.size(); ++i) {
    auto* row = new QHBoxLayout;
    auto* keys = makePlainLabel(QString::fromStdString(helpRows[i].keys), column);
    // One fixed width for all key texts lines the descriptions up, although each row has a layout
    // of its own.
    keys->setFixedWidth(155);
    keys->setFont(ofmMonoFont());
    keys->setStyleSheet(QStringLiteral("color: %1;").arg(hex(theme::kPrimary)));
    auto* description = makePlainLabel(QString::fromStdString(helpRows[i].description), column);
    description->setWordWrap(true);
    row->addWidget(keys);
    row->addWidget(description, 1);
    rows->addLayout(row);
    // Puts the divider after the ninth row. The position is tied to the order of ofmHelpRows(), so
    // a row added above it means a new index here.
    if (i == 8) {
      auto* divider = new QFrame(column);
      divider->setFrameShape(QFrame::HLine);
      divider->setStyleSheet(QStringLiteral("color: %1;").arg(hex(kNeutralBorder)));
      rows->addWidget(divider);
    }
  }
  scroll->setWidget(column);
  scroll->setMinimumWidth(460);
  // Asked for after the last row is in, so the hint covers them all and the help normally needs no
  // scrolling.
  scroll->setMinimumHeight(column->sizeHint().height());
  layout->addWidget(scroll, 1);
  auto* close = new QPushButton(QStringLiteral("Close"), dialog);
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
  layout->addWidget(close, 0, Qt::AlignRight);
  return dialog;
}

QDialog* OrthodoxFileManagerView::buildQuickMenu(const std::vector<OfmMenuOption>& options, QWidget* parent) {
  auto* dialog = new QDialog(parent);
  dialog->setWindowTitle(QStringLiteral("File Manager Menu (F2)"));
  auto* layout = new QVBoxLayout(dialog);
  auto* title = makePlainLabel(QStringLiteral("File Manager Menu (F2)"), dialog);
  QFont titleFont = title->font();
  titleFont.setBold(true);
  title->setFont(titleFont);
  layout->addWidget(title);
  const std::array<QStyle::StandardPixmap, 7> icons = {
      QStyle::SP_BrowserReload,     QStyle::SP_ArrowRight,        QStyle::SP_FileDialogContentsView,
      QStyle::SP_DialogApplyButton, QStyle::SP_DialogResetButton, QStyle::SP_DialogDiscardButton,
      QStyle::SP_BrowserReload,
  };
  for (std::size_t i = 0; i < options.size(); ++i) {
    // Icons go by position and start over when there are more options than icons: the option at
    // index 7 gets icon 7 % 7 = 0. A change in the order of the options needs the same change in
    // the list above.
    auto* button = new QPushButton(QApplication::style()->standardIcon(icons[i % icons.size()]),
                                   QString::fromStdString(options[i].label), dialog);
    button->setObjectName(QStringLiteral("ofmMenu_") + QString::fromStdString(options[i].value));
    button->setFlat(true);
    button->setStyleSheet(
        QStringLiteral("text-align: left; padding: %1;").arg(theme::cssBox(theme::kComboPadding)));
    const QString value = QString::fromStdString(options[i].value);
    QObject::connect(button, &QPushButton::clicked, dialog, [dialog, value] {
      // The choice travels to showQuickMenu() as a property of the dialog. It is set before
      // accept(), because accepting ends the wait there.
      dialog->setProperty("ofmChoice", value);
      dialog->accept();
    });
    layout->addWidget(button);
  }
  return dialog;
}

void OrthodoxFileManagerView::showHelpDialog() {
  // As a child of the view the dialog dies with it, so the pointer is checked before the task
  // first uses it and again after the wait.
  QPointer<QDialog> dialog = buildHelpDialog(this);
  QPointer<OrthodoxFileManagerView> self(this);
  DialogService* service = &dialogs_;
  // A coroutine lambda keeps its captures in the lambda object and not in the coroutine frame, so
  // this relies on the runner holding the task until it ends.
  spawn([dialog, service, self]() -> asio::awaitable<void> {
    if (!dialog) co_return;
    co_await service->show(*dialog);
    if (dialog) dialog->deleteLater();
  });
}

void OrthodoxFileManagerView::showQuickMenu() {
  QPointer<QDialog> dialog = buildQuickMenu(ofmQuickMenuOptions(activePane()), this);
  QPointer<OrthodoxFileManagerView> self(this);
  DialogService* service = &dialogs_;
  spawn([dialog, service, self]() -> asio::awaitable<void> {
    if (!dialog) co_return;
    const int result = co_await service->show(*dialog);
    // Either may have gone during the wait. The dialog is checked before its property is read, and
    // the view before the choice is run.
    if (!self || !dialog) co_return;
    const std::string choice = dialog->property("ofmChoice").toString().toStdString();
    dialog->deleteLater();
    // Escape or closing the window gives another result and runs nothing. The choice applies to
    // the pane active now, as runMenuChoice() looks it up anew.
    if (result == QDialog::Accepted && !choice.empty()) self->runMenuChoice(choice);
  });
}

// The strings have to match the option values of ofmQuickMenuOptions(); a value without a branch
// here is ignored.
void OrthodoxFileManagerView::runMenuChoice(const std::string& value) {
  OfmPaneState& active = activePane();
  OfmPaneState& other = otherPane();
  if (value == "swap") {
    // Only the mapping of sides changes; states and widgets keep their object index. Flipping
    // activeIndex_ as well keeps the same pane active: with object 0 on side 0 and active, the
    // swap puts object 0 on side 1 and makes side 1 active.
    leftObject_ = 1 - leftObject_;
    activeIndex_ = 1 - activeIndex_;
    placePanes();
    rebuild();
  } else if (value == "sync") {
    // The path of one endpoint need not mean anything on another, so the inactive pane follows the
    // active one only when both are on the same.
    if (ofmSameEndpoint(active, other)) {
      startLoadDirectory(other, active.path);
    } else {
      showError("Both panes must be on the same endpoint to sync path.");
    }
  } else if (value == "hidden") {
    active.toggleHidden();
    rebuild();
  } else if (value == "select_all") {
    active.selectAll();
    rebuild();
  } else if (value == "invert") {
    active.invertSelection();
    rebuild();
  } else if (value == "clear") {
    active.clearSelection();
    rebuild();
  } else if (value == "refresh_both") {
    // Two separate tasks, so a slow endpoint in one pane does not hold up the other.
    startRefreshPane(active);
    startRefreshPane(other);
  }
}

// Parts.

QTableView* OrthodoxFileManagerView::table(int side) const {
  // These accessors take a side and look up the object on each call. A pointer kept across a swap
  // still names the same pane's widget, which is then on the other side.
  return ui_[static_cast<std::size_t>(objectAt(side))].table;
}
QLineEdit* OrthodoxFileManagerView::pathField(int side) const {
  return ui_[static_cast<std::size_t>(objectAt(side))].pathField;
}
QWidget* OrthodoxFileManagerView::pathLabel(int side) const {
  return ui_[static_cast<std::size_t>(objectAt(side))].pathLabel;
}
QLineEdit* OrthodoxFileManagerView::filterField(int side) const {
  return ui_[static_cast<std::size_t>(objectAt(side))].filterField;
}
QWidget* OrthodoxFileManagerView::filterBar(int side) const {
  return ui_[static_cast<std::size_t>(objectAt(side))].filterBar;
}
QMenu* OrthodoxFileManagerView::endpointMenu(int side) const {
  return ui_[static_cast<std::size_t>(objectAt(side))].endpointMenu;
}
QToolButton* OrthodoxFileManagerView::endpointButton(int side) const {
  return ui_[static_cast<std::size_t>(objectAt(side))].endpointButton;
}
QToolButton* OrthodoxFileManagerView::hiddenButton(int side) const {
  return ui_[static_cast<std::size_t>(objectAt(side))].hiddenButton;
}
QToolButton* OrthodoxFileManagerView::filterButton(int side) const {
  return ui_[static_cast<std::size_t>(objectAt(side))].filterButton;
}
QToolButton* OrthodoxFileManagerView::refreshButton(int side) const {
  return ui_[static_cast<std::size_t>(objectAt(side))].refreshButton;
}
QPushButton* OrthodoxFileManagerView::retryButton(int side) const {
  return ui_[static_cast<std::size_t>(objectAt(side))].retryButton;
}
QString OrthodoxFileManagerView::footerText(int side) const {
  return ui_[static_cast<std::size_t>(objectAt(side))].footerLeft->text();
}
QString OrthodoxFileManagerView::itemsText(int side) const {
  return ui_[static_cast<std::size_t>(objectAt(side))].footerRight->text();
}
QString OrthodoxFileManagerView::listMessage(int side) const {
  const PaneUi& ui = ui_[static_cast<std::size_t>(objectAt(side))];
  // The numbers are the pages in the order buildPane() adds them. The spinner page has no text, so
  // a fixed word stands for it, and the table page gives an empty string.
  switch (ui.listStack->currentIndex()) {
    case 1:
      return QStringLiteral("loading");
    case 2:
      return ui.errorLabel->text();
    case 3:
      return ui.emptyLabel->text();
    default:
      return {};
  }
}
QString OrthodoxFileManagerView::statusText() const {
  // isVisibleTo() tells whether the line would show if the view itself were shown, so the text is
  // also right while the view is hidden, in a background tab for example.
  return statusLine_->isVisibleTo(const_cast<OrthodoxFileManagerView*>(this)) ? statusLabel_->text()
                                                                              : QString();
}

}  // namespace ternova
