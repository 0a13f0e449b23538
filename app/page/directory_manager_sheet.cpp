/*
 * Slides a panel up over the page's window to show the aliases, known hosts and identity keys of
 * the .trel directory, and runs the actions on them. The constructor reads the files, builds the
 * widgets once, fills them through rebuild() and starts the slide; later changes of the page's
 * data come back through rebuild(). Button clicks pass through runAction(), which lets one
 * coroutine run at a time under `busy_`. Both the page and the sheet can go away while a coroutine
 * waits, so the pointers to them are tested again after each wait before they are used. dismiss()
 * reverses the slide, and its end deletes the sheet.
 */
#include "page/directory_manager_sheet.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEasingCurve>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStringListModel>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <chrono>
#include <functional>

#include "base/exception.h"
#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "bridge/dialog_service.h"
#include "bridge/platform_channels.h"
#include "core/keepalive_preset.h"
#include "page/terminal_page.h"
#include "widgets/floating_message.h"
#include "widgets/glyphs.h"
#include "widgets/plain_text.h"
#include "widgets/text_controller.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

const QColor& kGrey = theme::kIdle;
constexpr int kSlideMs = 220;

// Works on a copy of the widget's palette and changes only the text role, so the other colours
// stay as they were.
void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  widget->setPalette(palette);
}

QLabel* text(const QString& content, QWidget* parent, const char* name = nullptr, bool bold = false) {
  QLabel* label = makePlainLabel(content, parent);
  if (name != nullptr) label->setObjectName(QString::fromLatin1(name));
  setTextColor(label, theme::kText);
  if (bold) {
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
  }
  return label;
}

// The font and colour are set after text() has applied its own, so they replace them. The size is
// taken from the label before its font changes: a 10 pt label gives 9 pt monospace.
QLabel* monospaceText(const QString& content, QWidget* parent, const char* name) {
  QLabel* label = text(content, parent, name);
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(label->font().pointSizeF() * 0.9);
  label->setFont(font);
  setTextColor(label, kGrey);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  theme::fillBackground(line, theme::kDivider);
  return line;
}

QPushButton* actionButton(const QString& label, QWidget* parent) {
  auto* button = new QPushButton(label, parent);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

/// The configured aliases, one chip each: the alias with a computer icon and
/// the alias as its tooltip.
class AliasChipModel : public QStringListModel {
 public:
  AliasChipModel(QIcon icon, QObject* parent) : QStringListModel(parent), icon_(std::move(icon)) {}

  // The base model stores nothing but strings, so the icon is supplied here for each valid row,
  // and the tooltip role is answered with the row's display text.
  QVariant data(const QModelIndex& index, int role) const override {
    if (role == Qt::DecorationRole && index.isValid()) return icon_;
    if (role == Qt::ToolTipRole) return QStringListModel::data(index, Qt::DisplayRole);
    return QStringListModel::data(index, role);
  }
  // Replaces the base model's flags, which would also make a string editable and draggable.
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren
                           : Qt::NoItemFlags;
  }

 private:
  QIcon icon_;
};

/// Asks before an existing identity key pair is replaced.
class ReplaceKeyDialog : public QDialog {
 public:
  explicit ReplaceKeyDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Replace Identity Key"));
    auto* column = new QVBoxLayout(this);
    column->addWidget(makePlainLabel(QStringLiteral("~/.trel/id_ed25519 already exists.\n"
                                                    "Generate a new key? The current pair is kept as "
                                                    "id_ed25519.old and id_ed25519.pub.old."),
                                     this));
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    QPushButton* replace = buttons->addButton(QStringLiteral("Replace Key"), QDialogButtonBox::AcceptRole);
    replace->setObjectName(QStringLiteral("replaceKeyButton"));
    // Makes Cancel the button that Enter presses, so replacing the key pair takes a deliberate
    // choice.
    cancel->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);
  }
};

}  // namespace

// The order matters: `identities_` must be read before buildContent(), which makes one label for
// each key, and the widgets must exist before rebuild() fills them. A file that can't be read
// costs only an error line in the terminal; the sheet still opens with what it has.
DirectoryManagerSheet::DirectoryManagerSheet(TernovaTerminalPage& page, QWidget* window)
    : QWidget(window), page_(&page), panel_(new QFrame(this)), slide_(new QVariantAnimation(this)) {
  setObjectName(QStringLiteral("directoryManagerSheet"));
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::StrongFocus);
  panel_->setObjectName(QStringLiteral("directoryManagerPanel"));
  panel_->setAutoFillBackground(true);
  theme::fillBackground(panel_, theme::kSurface);
  panelLayout_ = new QVBoxLayout(panel_);
  panelLayout_->setContentsMargins(theme::kSheetMargins);
  // The panel's layout requests reach eventFilter() this way, so the panel is resized when its
  // content changes height.
  panel_->installEventFilter(this);

  // Read once; kept until the sheet closes.
  try {
    knownHosts_ = page.trelDirectory().loadKnownHostsSync();
  } catch (const std::exception& e) {
    page.appendTerminal(QStringLiteral("[Error] Failed to read ~/.trel/known_hosts: ") +
                        QString::fromStdString(trel::describeError(e)));
  }
  try {
    identities_ = page.trelDirectory().listIdentityFiles();
  } catch (const std::exception& e) {
    page.appendTerminal(QStringLiteral("[Error] Failed to list identity keys: ") +
                        QString::fromStdString(trel::describeError(e)));
  }
  connect(&page, &TernovaTerminalPage::trelDataChanged, this, &DirectoryManagerSheet::rebuild);
  // The sheet is a plain child of the window and no layout sizes it, so it has to watch the
  // window's resize events to keep covering it.
  window->installEventFilter(this);
  buildContent();
  rebuild();

  slide_->setEasingCurve(QEasingCurve::OutCubic);
  slide_->setDuration(kSlideMs);
  connect(slide_, &QVariantAnimation::valueChanged, this, [this] { place(); });
  // `finished` is emitted at the end of the opening slide too, so `closing_` tells the two apart.
  // Stopping the slide halfway, as dismiss() may do, doesn't emit it.
  connect(slide_, &QVariantAnimation::finished, this, [this] {
    if (closing_) deleteLater();
  });
  setGeometry(window->rect());
  place();
  show();
  raise();
  // The sheet needs the focus for Escape to reach keyPressEvent().
  setFocus(Qt::PopupFocusReason);
  // The animated value is the hidden share of the panel: 1.0 puts it wholly below the window's
  // bottom edge, 0.0 shows it in full.
  slide_->setStartValue(1.0);
  slide_->setEndValue(0.0);
  slide_->start();
}

DirectoryManagerSheet::~DirectoryManagerSheet() = default;

// Creates `content_` first because the section builders use it as the parent of their widgets. The
// style sheet is set on it, so it applies to the push buttons of all sections. Its nine values go
// into one arg() call, where the position in the list decides the marker: the radius is eighth and
// fills %8, the padding ninth and fills %9.
void DirectoryManagerSheet::buildContent() {
  content_ = new QWidget(panel_);
  content_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px "
                                         "solid %3; border-radius: %8;"
                                         " padding: %9; }"
                                         "QPushButton:hover { background: %4; border-color: %5; }"
                                         "QPushButton:pressed { background: %6; }"
                                         "QPushButton:disabled { color: %7; }")
                              .arg(theme::css(theme::kDivider), theme::css(theme::kText),
                                   theme::css(theme::kOutline), theme::css(theme::kPanelHover),
                                   theme::css(theme::kPrimary), theme::css(theme::kPanelPressed),
                                   theme::css(theme::kPanelDisabledText), theme::px(theme::kRadius),
                                   theme::cssBox(theme::kSheetButtonPadding)));
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(theme::kSpacing);
  column->addLayout(buildTitleRow());
  column->addWidget(monospaceText(
      QStringLiteral("Directory: ") + QString::fromStdString(page_->trelDirectory().path().string()),
      content_, "directoryPath"));
  buildHostsSection(column);
  buildCountsSection(column);
  buildKeepAliveSection(column);
  panelLayout_->addWidget(content_);
}

QLayout* DirectoryManagerSheet::buildTitleRow() {
  auto* titleRow = new QHBoxLayout;
  auto* folder = new QLabel(content_);
  folder->setPixmap(glyphIcon(Glyph::folders, theme::kPrimary, 20).pixmap(20, 20));
  titleRow->addWidget(folder);
  QLabel* title = text(QStringLiteral(".trel Configuration Manager"), content_, "sheetTitle", true);
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
  title->setFont(titleFont);
  titleRow->addWidget(title, 1);
  closeButton_ = new QToolButton(content_);
  closeButton_->setObjectName(QStringLiteral("closeSheetButton"));
  closeButton_->setToolTip(QStringLiteral("Close"));
  closeButton_->setAutoRaise(true);
  closeButton_->setIcon(glyphIcon(Glyph::close, kGrey, 18));
  closeButton_->setIconSize(QSize(18, 18));
  connect(closeButton_, &QToolButton::clicked, this, &DirectoryManagerSheet::dismiss);
  titleRow->addWidget(closeButton_);
  return titleRow;
}

// Creates both the "no profiles" label and the chip list; rebuild() later shows one and hides the
// other, depending on whether there are aliases.
void DirectoryManagerSheet::buildHostsSection(QVBoxLayout* column) {
  column->addWidget(divider(content_));
  column->addWidget(text(QStringLiteral("Configured Hosts (config):"), content_, nullptr, true));
  noHosts_ =
      text(QStringLiteral("No specific host profiles defined in config"), content_, "noConfiguredHosts");
  column->addWidget(noHosts_);
  chipModel_ = new AliasChipModel(glyphIcon(Glyph::terminal, theme::kPrimary, 14), this);
  chips_ = new QListView(content_);
  chips_->setObjectName(QStringLiteral("aliasChips"));
  chips_->setModel(chipModel_);
  chips_->setFlow(QListView::LeftToRight);
  chips_->setWrapping(true);
  chips_->setResizeMode(QListView::Adjust);
  chips_->setSpacing(theme::kSpacingXs);
  chips_->setFrameShape(QFrame::NoFrame);
  chips_->setSelectionMode(QAbstractItemView::NoSelection);
  chips_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The chips wrap to the list's width, so only vertical scrolling is wanted; fitChips() sets the
  // height at which it begins.
  chips_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  chips_->setStyleSheet(
      QStringLiteral("QListView { background: transparent; color: %1; }"
                     "QListView::item { border: 1px solid %2; border-radius: %4; padding: %5; }"
                     "QListView::item:hover { background: %3; }")
          .arg(theme::css(theme::kText), theme::css(theme::kOutline), theme::css(theme::kPrimary, 0.18),
               theme::px(theme::kRadiusL), theme::cssBox(theme::kAliasChipPadding)));
  connect(chips_, &QListView::clicked, this, [this](const QModelIndex& index) {
    // The alias is copied out now because the model index may no longer be valid when the queued
    // call runs. With `this` as its context, that call is dropped if the sheet is destroyed first.
    QString alias = index.data().toString();
    // The sheet closes: finish with the click first.
    QMetaObject::invokeMethod(
        this, [this, alias] { pickAlias(alias); }, Qt::QueuedConnection);
  });
  column->addWidget(chips_);
}

// The two count labels start empty, and rebuild() writes their text. The list of key files below
// them is made here once and isn't touched by rebuild().
void DirectoryManagerSheet::buildCountsSection(QVBoxLayout* column) {
  column->addWidget(divider(content_));
  auto* knownRow = new QHBoxLayout;
  knownHostsCount_ = text({}, content_, "knownHostsCount");
  knownRow->addWidget(knownHostsCount_, 1);
  knownRow->addWidget(addActionButton(QStringLiteral("Hash All Hosts"), "hashAllHostsButton",
                                      [](DirectoryManagerSheet& sheet) { return sheet.hashAllHosts(); }));
  column->addLayout(knownRow);

  auto* identityRow = new QHBoxLayout;
  identitiesCount_ = text({}, content_, "identitiesCount");
  identityRow->addWidget(identitiesCount_, 1);
  identityRow->addWidget(addActionButton(QStringLiteral("Generate Ed25519 Key"), "generateKeyButton",
                                         [](DirectoryManagerSheet& sheet) { return sheet.generateKey(); }));
  column->addLayout(identityRow);
  // The identities are read once, when the sheet opens.
  for (const std::filesystem::path& file : identities_) {
    column->addWidget(
        monospaceText(QStringLiteral("\u2022 ") + QString::fromStdString(file.filename().string()), content_,
                      "identityFile"));
  }
}

void DirectoryManagerSheet::buildKeepAliveSection(QVBoxLayout* column) {
  column->addWidget(divider(content_));
  column->addWidget(text(QStringLiteral("Global KeepAlive (Host *):"), content_, nullptr, true));
  QLabel* note = text(QStringLiteral("Applies to all sessions unless overridden per host"), content_);
  setTextColor(note, kGrey);
  column->addWidget(note);
  auto* keepAliveRow = new QHBoxLayout;
  for (int seconds : {30, 60}) {
    // The byte array has to be a named variable: addActionButton() gets a bare pointer into it and
    // reads it during the call. For 30 the name is "keepAlive30Button".
    const QByteArray name = QStringLiteral("keepAlive%1Button").arg(seconds).toLatin1();
    keepAliveRow->addWidget(addActionButton(
        QStringLiteral("%1s (max 3)").arg(seconds), name.constData(),
        [seconds](DirectoryManagerSheet& sheet) { return sheet.setGlobalKeepAlive(seconds); }));
  }
  keepAliveRow->addStretch(1);
  column->addLayout(keepAliveRow);
}

// The action is kept inside the click connection and so lives as long as the button. Recording the
// button in `actionButtons_` is what lets rebuild() disable it while an action runs; a button made
// any other way would stay enabled.
QPushButton* DirectoryManagerSheet::addActionButton(
    const QString& label, const char* name,
    std::function<asio::awaitable<void>(DirectoryManagerSheet&)> action) {
  QPushButton* button = actionButton(label, content_);
  button->setObjectName(QString::fromLatin1(name));
  connect(button, &QPushButton::clicked, this, [this, action = std::move(action)] { runAction(action); });
  actionButtons_.push_back(button);
  return button;
}

// Brings the widgets in line with the page's aliases, the sheet's own lists and `busy_`. It needs
// the widgets from buildContent() and does nothing once the page is gone. `rebuilt` comes last,
// when the new state is already in place.
void DirectoryManagerSheet::rebuild() {
  if (!page_) return;
  QStringList aliases;
  for (const std::string& alias : page_->hostAliases()) aliases << QString::fromStdString(alias);
  // Setting the list resets the model, which would lose the scroll position, so an unchanged list
  // is left alone.
  if (aliases != chipModel_->stringList()) chipModel_->setStringList(aliases);
  noHosts_->setVisible(aliases.isEmpty());
  chips_->setVisible(!aliases.isEmpty());
  fitChips();
  knownHostsCount_->setText(QStringLiteral("Known Hosts: %1 hosts saved").arg(knownHostsCount()));
  identitiesCount_->setText(QStringLiteral("Identities: %1 keys in directory").arg(identities_.size()));
  for (QPushButton* button : actionButtons_) button->setEnabled(!busy_);
  place();
  emit rebuilt();
}

// Estimates how the list view will wrap by adding up chip widths, then fixes the list's height to
// match. With no chips there is no row to measure, so the height stays as it was.
void DirectoryManagerSheet::fitChips() {
  if (chipModel_->rowCount() == 0) return;
  // As many rows as the chips need, up to four; more scroll.
  const int available = std::max(200, (parentWidget() ? parentWidget()->width() : 800) - 60);
  int rows = 1;
  int used = 0;
  for (int i = 0; i < chipModel_->rowCount(); ++i) {
    int width = chips_->sizeHintForIndex(chipModel_->index(i, 0)).width() + 2 * chips_->spacing();
    // Testing `used > 0` keeps a chip wider than the whole row from being counted as an empty row
    // followed by its own.
    if (used > 0 && used + width > available) {
      ++rows;
      used = 0;
    }
    used += width;
  }
  const int rowHeight = chips_->sizeHintForRow(0) + 2 * chips_->spacing();
  chips_->setFixedHeight(std::min(rows, 4) * rowHeight + 4);
}

// Puts the sheet over the whole window and the panel at its bottom edge, moved down by the hidden
// share. It runs at each step of the slide, on window resizes, on layout changes and from
// rebuild(), so it works everything out afresh and can be called at any time.
void DirectoryManagerSheet::place() {
  QWidget* window = parentWidget();
  if (window == nullptr) return;
  if (geometry() != window->rect()) setGeometry(window->rect());
  // Runs pending layout work first; otherwise the size hint below could still describe the old
  // content.
  panelLayout_->activate();
  // The panel takes the height it asks for, up to 85% of the window, but at least 120 pixels or
  // the whole window if that is smaller. In a window 600 high, a wish for 700 becomes 510; half
  // hidden, the top edge is at 600 - 510 + 255 = 345.
  int height = std::min(panel_->sizeHint().height(), window->height() * 85 / 100);
  height = std::max(height, std::min(window->height(), 120));
  // Outside a running slide the animation's value isn't used: the panel is fully hidden if the
  // sheet is closing and fully shown otherwise.
  double hidden = slide_->state() == QAbstractAnimation::Running ? slide_->currentValue().toDouble()
                                                                 : (closing_ ? 1.0 : 0.0);
  int top = window->height() - height + static_cast<int>(hidden * height);
  panel_->setGeometry(0, top, window->width(), height);
  // The backdrop's strength depends on the slide too, so the sheet is repainted even where the
  // panel hasn't moved.
  update();
}

void DirectoryManagerSheet::paintEvent(QPaintEvent*) {
  // The dim backdrop, fading with the slide.
  double hidden = slide_->state() == QAbstractAnimation::Running ? slide_->currentValue().toDouble()
                                                                 : (closing_ ? 1.0 : 0.0);
  QPainter painter(this);
  // The black is strongest at alpha 140 with the panel open; half hidden gives 70, and fully
  // hidden gives 0.
  painter.fillRect(rect(), theme::withAlpha(theme::kBlack, static_cast<int>(140 * (1.0 - hidden))));
}

// Only watches and passes on what the base class returns, so the window and the panel still handle
// their own events.
bool DirectoryManagerSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  // The content's size is known once its layout ran.
  if (watched == panel_ && event->type() == QEvent::LayoutRequest) {
    bool handled = QWidget::eventFilter(watched, event);
    // Queued because the filter sees the request before the panel does; placing the panel at once
    // would use a layout that hasn't run yet.
    QMetaObject::invokeMethod(this, &DirectoryManagerSheet::place, Qt::QueuedConnection);
    return handled;
  }
  return QWidget::eventFilter(watched, event);
}

// A press that the panel and its children leave unhandled also arrives here, with its position in
// the sheet's coordinates, so the panel's rectangle must be tested before the press is taken as a
// click on the backdrop.
void DirectoryManagerSheet::mousePressEvent(QMouseEvent* event) {
  // The backdrop: everything outside the panel.
  if (!panel_->geometry().contains(event->pos())) {
    dismiss();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void DirectoryManagerSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    dismiss();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Starts the closing slide and returns at once; the sheet is deleted when that slide finishes, so
// callers such as pickAlias() may go on using it until they return. Further calls while it is
// closing do nothing.
void DirectoryManagerSheet::dismiss() {
  if (closing_) return;
  closing_ = true;
  // From here on, clicks go through to the page below while the panel is still sliding out.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // A sheet closed while still opening continues from where it is instead of jumping to fully
  // open.
  double from = slide_->state() == QAbstractAnimation::Running ? slide_->currentValue().toDouble() : 0.0;
  slide_->stop();
  slide_->setStartValue(from);
  slide_->setEndValue(1.0);
  // Only the remaining distance is timed: from 0.25 it takes 220 * 0.75 + 1 = 166 ms. The added
  // millisecond keeps the duration above zero when the panel is already fully hidden.
  slide_->setDuration(static_cast<int>(kSlideMs * (1.0 - from)) + 1);
  slide_->start();
}

// Returns null while there are no aliases, when rebuild() keeps the list hidden.
QListView* DirectoryManagerSheet::aliasChips() const {
  return chipModel_->rowCount() > 0 ? chips_ : nullptr;
}

// Matches the exact button text and returns null if nothing fits. The close button isn't found
// this way, since it is a tool button.
QPushButton* DirectoryManagerSheet::button(const QString& label) const {
  if (content_ == nullptr) return nullptr;
  for (QPushButton* candidate : content_->findChildren<QPushButton*>()) {
    if (candidate->text() == label) return candidate;
  }
  return nullptr;
}

QLabel* DirectoryManagerSheet::label(const QString& objectName) const {
  return content_ ? content_->findChild<QLabel*>(objectName) : nullptr;
}

// Sends the same message to the page's terminal and to a floating message, and drops it if the
// page is gone.
void DirectoryManagerSheet::reportFailure(const QString& what, const std::exception_ptr& error) {
  QString message = what + QStringLiteral(": ") + ActionRunner::describe(error);
  if (page_) {
    page_->appendTerminal(QStringLiteral("[Error] ") + message);
    FloatingMessage::showFailure(page_, message);
  }
}

// A click is ignored while another action runs, while the sheet is closing or after the page is
// gone. `busy_` is set before rebuild() so that the buttons are already disabled when the action
// starts, and a second rebuild() enables them once it is done.
void DirectoryManagerSheet::runAction(std::function<asio::awaitable<void>(DirectoryManagerSheet&)> action) {
  if (!page_ || busy_ || closing_) return;
  busy_ = true;
  rebuild();
  // The coroutine holds this guarded pointer instead of `this`, because the sheet may be dismissed
  // and deleted while the action waits. Closing the sheet doesn't stop the action; only the reset
  // of `busy_` is then skipped.
  QPointer<DirectoryManagerSheet> self(this);
  page_->app().actions().run([self, action = std::move(action)]() -> asio::awaitable<void> {
    if (!self) co_return;
    asio::awaitable<void> work = action(*self);
    co_await std::move(work);
    if (!self) co_return;
    self->busy_ = false;
    self->rebuild();
  });
}

// Resolves the alias before touching any field, so a failed read leaves the form unchanged and the
// sheet open. Password and identity fields aren't touched.
void DirectoryManagerSheet::pickAlias(const QString& alias) {
  if (!page_) return;
  TernovaTerminalPage& page = *page_;
  trel::ResolvedHostConfig resolved;
  try {
    resolved = page.trelDirectory().resolveHost(alias.toStdString());
  } catch (...) {
    reportFailure(QStringLiteral("Failed to read profile \"%1\"").arg(alias), std::current_exception());
    return;
  }
  // Plain field edits: the form's change tracking sees them, the selected
  // profile stays.
  page.aliasController().setText(alias);
  page.hostController().setText(QString::fromStdString(resolved.hostName));
  page.portController().setText(QString::number(resolved.port));
  // With no user resolved for the alias, the name already in the form stays.
  if (resolved.user) page.userController().setText(QString::fromStdString(*resolved.user));
  dismiss();
  // All three values go into one arg() call, so a "%2" inside an alias is kept as text and not
  // taken for a marker.
  page.appendTerminal(
      QStringLiteral("[Info] Selected profile \"%1\" (%2:%3)")
          .arg(alias, QString::fromStdString(resolved.hostName), QString::number(resolved.port)));
}

// Does the file work on a copy of the directory object, so the worker thread doesn't touch the
// page or the sheet. If the sheet is gone when the work ends, the file has been written but
// nothing is reported or reloaded.
asio::awaitable<void> DirectoryManagerSheet::hashAllHosts() {
  QPointer<DirectoryManagerSheet> self(this);
  QPointer<TernovaTerminalPage> page = page_;
  if (!page) co_return;
  // The exception is kept until after the try block, so success and failure alike first check that
  // the sheet and the page still exist.
  std::exception_ptr failure;
  trel::KnownHostsFile hashed;
  try {
    // Read again: hosts added since the sheet opened must not be lost. Hashing
    // thousands of entries runs off the UI thread.
    std::function<trel::KnownHostsFile()> work = [directory = page->trelDirectory()] {
      trel::KnownHostsFile file = directory.loadKnownHostsSync();
      file.hashAllHosts();
      file.saveSync(directory.knownHostsFile());
      return file;
    };
    asio::awaitable<trel::KnownHostsFile> job = page->app().runBlocking(std::move(work));
    hashed = co_await std::move(job);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !page) co_return;
  if (failure) {
    reportFailure(QStringLiteral("Failed to hash ~/.trel/known_hosts"), failure);
    co_return;
  }
  // The count shown comes from the file just written, including hosts added after the sheet was
  // opened.
  knownHosts_ = std::move(hashed);
  rebuild();
  asio::awaitable<void> reload = page->loadTrelData();
  co_await std::move(reload);
  // Only the page is checked, since nothing after the reload uses the sheet.
  if (!page) co_return;
  page->appendTerminal(QStringLiteral("[Info] Hashed all hostnames in ~/.trel/known_hosts (backup created)"));
}

// Asks first if a key is there, then generates the pair off the UI thread and reports its
// fingerprint. Only the fingerprint comes back from the worker; the key pair object is gone when
// the work function returns.
asio::awaitable<void> DirectoryManagerSheet::generateKey() {
  QPointer<DirectoryManagerSheet> self(this);
  QPointer<TernovaTerminalPage> page = page_;
  if (!page) co_return;
  const trel::TrelDirectory& directory = page->trelDirectory();
  std::error_code ignored;
  // Either half of the pair is enough to ask, so a lone public key isn't replaced without a
  // question. The error code overload reports a failed check as "not there" instead of throwing.
  bool exists = std::filesystem::exists(directory.identityPrivateKeyFile("id_ed25519"), ignored) ||
                std::filesystem::exists(directory.identityPublicKeyFile("id_ed25519"), ignored);
  if (exists) {
    ReplaceKeyDialog dialog(page);
    asio::awaitable<int> asking = page->app().dialogs().show(dialog);
    int answer = co_await std::move(asking);
    // Anything but Accepted ends the action, so closing the dialog counts as Cancel. The sheet and
    // the page are tested as well, because the question may have stayed open for long.
    if (!self || !page || answer != QDialog::Accepted) co_return;
  }
  auto now = std::chrono::system_clock::now();
  // The time in milliseconds sets the comments of successive keys apart, as in
  // "trel-key-1700000000000".
  std::string comment =
      "trel-key-" +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  std::exception_ptr failure;
  std::string fingerprint;
  try {
    std::function<std::string()> work = [directory = page->trelDirectory(), comment] {
      trel::Ed25519KeyPair pair = directory.generateDefaultIdentitySync(comment);
      return pair.publicKey()->fingerprint();
    };
    asio::awaitable<std::string> job = page->app().runBlocking(std::move(work));
    fingerprint = co_await std::move(job);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !page) co_return;
  if (failure) {
    reportFailure(QStringLiteral("Failed to generate Ed25519 identity key"), failure);
    co_return;
  }
  rebuild();
  asio::awaitable<void> reload = page->loadTrelData();
  co_await std::move(reload);
  if (!page) co_return;
  page->appendTerminal(QStringLiteral("[Info] Generated new Ed25519 identity key: ") +
                       QString::fromStdString(fingerprint));
}

// Reads and writes the config directly, before the first wait, so the sheet still exists in the
// catch block and can report there. After the reload only the page is used.
asio::awaitable<void> DirectoryManagerSheet::setGlobalKeepAlive(int seconds) {
  QPointer<DirectoryManagerSheet> self(this);
  QPointer<TernovaTerminalPage> page = page_;
  if (!page) co_return;
  try {
    const trel::TrelDirectory& directory = page->trelDirectory();
    // Host * keeps its own HostName, Port and User.
    trel::HostConfigFields fields = catchAllSectionFields(directory.loadConfigSync());
    // The count comes before the interval, as in the page's own save: the 30 s button passes 3,
    // then 30.
    directory.upsertHostConfigSync("*", 3, seconds, fields);
  } catch (...) {
    reportFailure(QStringLiteral("Failed to set global keepalive"), std::current_exception());
    co_return;
  }
  if (self) rebuild();
  asio::awaitable<void> reload = page->loadTrelData();
  co_await std::move(reload);
  if (!page) co_return;
  page->appendTerminal(QStringLiteral("[Info] Configured global keepalive: %1s "
                                      "/ 3 tries (Host *) in ~/.trel/config")
                           .arg(seconds));
  FloatingMessage::Options options;
  options.kind = FloatingMessage::Kind::kSuccess;
  options.duration = std::chrono::milliseconds(2000);
  FloatingMessage::show(page, QStringLiteral("Global keepalive set to %1s in ~/.trel/config").arg(seconds),
                        options);
}

// ---------------------------------------------------------------------------
// The page's side.

DirectoryManagerSheet* TernovaTerminalPage::trelManager() const {
  return trelManager_;
}

// Keeps to one usable sheet: an open one is only raised. One that is already sliding out can't be
// brought back, so a new sheet takes its place in `trelManager_` while the old one finishes and
// deletes itself.
void TernovaTerminalPage::openTrelManager() {
  if (trelManager_ && !trelManager_->isClosing()) {
    trelManager_->raise();
    return;
  }
  // The top-level window becomes the parent, so the sheet covers all of it and not just the page's
  // area.
  QWidget* host = window() != nullptr ? window() : this;
  trelManager_ = new DirectoryManagerSheet(*this, host);
}

}  // namespace ternova
