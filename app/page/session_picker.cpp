/*
 * Builds the two modal dialogs of the session flow and the page coroutines that show them and
 * return the answer. In the picker, a row or the "New Session" button stores a choice and then
 * closes the dialog with its own result code; pickSessionDialog reads the choice only for those
 * two codes. The restart dialog stores nothing, as its accept or reject code is the whole answer.
 * Both coroutines hold the page and the dialog through QPointers, because either may be destroyed
 * during the wait.
 */
#include "page/session_picker.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <utility>

#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "bridge/dialog_service.h"
#include "bridge/platform_channels.h"
#include "core/session_texts.h"
#include "page/terminal_page.h"
#include "widgets/glyphs.h"
#include "widgets/plain_text.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

// Keeps the top byte as alpha, which the QColor constructor taking a QRgb would ignore: 0x80FFFFFF
// becomes white with alpha 128.
QColor argb(std::uint32_t value) {
  return QColor::fromRgba(value);
}

/// A session's row: chosen by a click, or by Enter or Space while it has the focus.
class SessionRow : public QFrame {
 public:
  SessionRow(std::function<void()> onChosen, QWidget* parent)
      : QFrame(parent), onChosen_(std::move(onChosen)) {
    // The style sheet below selects by this name. A bare QFrame selector would also match the
    // labels inside the row, since QLabel derives from QFrame, and would draw the border around
    // each of them.
    setObjectName(QStringLiteral("sessionRow"));
    setCursor(Qt::PointingHandCursor);
    // Lets the row take the focus by Tab as well as by click; without focus it would get no key
    // presses.
    setFocusPolicy(Qt::StrongFocus);
    setStyleSheet(
        QStringLiteral("QFrame#sessionRow { background: %1; border: 1px solid %2; border-radius: %5; }"
                       "QFrame#sessionRow:hover, QFrame#sessionRow:focus { background: %3;"
                       " border: 1px solid %4; }")
            .arg(theme::css(theme::kWhite, 0.04), theme::css(theme::kWhite, 0.10),
                 theme::css(theme::kWhite, 0.09), theme::css(theme::kPrimary, 0.55),
                 theme::px(theme::kRadiusL)));
  }

 protected:
  // A release outside the row does not choose it, so the user can press, drag away and let go
  // without effect.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->pos())) {
      choose();
      return;
    }
    QFrame::mouseReleaseEvent(event);
  }
  // Enter stops here and does not go on to the dialog. Other keys go to the base class, which
  // leaves them to the dialog, so Escape still cancels.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
      choose();
      return;
    }
    QFrame::keyPressEvent(event);
  }

 private:
  // Choosing closes the dialog while this row's event handler is still running, so the dialog must
  // not be deleted directly from the callback; pickSessionDialog uses deleteLater.
  void choose() {
    if (onChosen_) onChosen_();
  }
  std::function<void()> onChosen_;
};

QString filledButtonStyle() {
  return QStringLiteral(
             "QPushButton { background: %1; color: %4; border: none; border-radius: %5; padding: %6;"
             " font-weight: 600; }"
             "QPushButton:hover { background: %2; }"
             "QPushButton:pressed { background: %3; }")
      .arg(theme::css(theme::kPrimary), theme::css(theme::kPrimaryHover), theme::css(theme::kPrimaryPressed),
           theme::css(theme::kBlack), theme::px(theme::kRadius), theme::cssBox(theme::kPickerButtonPadding));
}

QString plainButtonStyle() {
  return QStringLiteral(
             "QPushButton { background: transparent; color: %1; border: none; border-radius: %3; "
             "padding: %4; }"
             "QPushButton:hover { background: %2; }")
      .arg(theme::css(theme::kPrimary), theme::css(theme::kPrimary, 0.12), theme::px(theme::kRadius),
           theme::cssBox(theme::kPickerButtonPadding));
}

}  // namespace

PickerIconView::PickerIconView(PickerIcon icon, const QColor& color, int size, QWidget* parent)
    : QWidget(parent), icon_(icon), color_(color), size_(size) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TranslucentBackground);
}

void PickerIconView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The starting value covers an icon that no case lists. Leaving out a default case lets the
  // compiler warn when a new PickerIcon is not handled.
  Glyph glyph = Glyph::terminal;
  switch (icon_) {
    case PickerIcon::terminal:
      glyph = Glyph::terminal;
      break;
    case PickerIcon::layers:
      glyph = Glyph::layers;
      break;
    case PickerIcon::openInNew:
      glyph = Glyph::openInNew;
      break;
    case PickerIcon::logIn:
      glyph = Glyph::logIn;
      break;
    case PickerIcon::plus:
      glyph = Glyph::plus;
      break;
  }
  paintGlyph(painter, QRectF(rect()), glyph, color_);
}

// The list is moved into sessions_ first, so the body must read sessions_, as the parameter is
// empty by then. The target decides the title icon and is also the key under which the store is
// asked for pinned sessions. All rows measure their times against the same now.
SessionPickerDialog::SessionPickerDialog(const QString& label, OpenInTabTest isOpenInTab,
                                         std::vector<trel::MuxSessionInfo> sessions,
                                         const std::string& target,
                                         const std::optional<trel::MuxSessionStore>& store, QWidget* parent,
                                         trel::TimePoint now)
    : QDialog(parent), sessions_(std::move(sessions)) {
  const QString title = QStringLiteral("Sessions \u2014 ") + label;
  setWindowTitle(title);
  setModal(true);
  setObjectName(QStringLiteral("sessionPicker"));

  // The title: a terminal for local sessions, layers for a host's.
  const bool local = target == trel::MuxSessionStore::kLocalScope;
  titleIcon_ = local ? new PickerIconView(PickerIcon::terminal, argb(session_colors::kGreen), 22, this)
                     : new PickerIconView(PickerIcon::layers, argb(session_colors::kBlue), 22, this);
  titleIcon_->setObjectName(QStringLiteral("pickerTitleIcon"));
  QLabel* heading = makePlainLabel(title, this);
  heading->setObjectName(QStringLiteral("pickerTitle"));
  QFont headingFont = heading->font();
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.2);
  headingFont.setWeight(QFont::DemiBold);
  heading->setFont(headingFont);
  auto* headingRow = new QHBoxLayout;
  headingRow->setSpacing(theme::kSpacingL);
  headingRow->addWidget(titleIcon_, 0, Qt::AlignVCenter);
  headingRow->addWidget(heading, 1);

  auto* content = new QWidget(this);
  content->setFixedWidth(kContentWidth);
  auto* contentColumn = new QVBoxLayout(content);
  contentColumn->setContentsMargins(0, 0, 0, 0);
  contentColumn->setSpacing(theme::kSpacingXl);
  QLabel* intro = makePlainLabel(
      QStringLiteral("Choose an existing background session to re-attach, or start a new session."), content);
  intro->setObjectName(QStringLiteral("pickerIntro"));
  intro->setWordWrap(true);
  QFont introFont = intro->font();
  introFont.setPointSizeF(theme::kLargePointSize);
  intro->setFont(introFont);
  intro->setStyleSheet(QStringLiteral("color: %1;").arg(theme::css(theme::kIdle)));
  contentColumn->addWidget(intro);

  // The sessions in the order given, in a list of limited height.
  auto* list = new QWidget;
  list->setObjectName(QStringLiteral("sessionList"));
  auto* listColumn = new QVBoxLayout(list);
  listColumn->setContentsMargins(0, 0, 0, 0);
  listColumn->setSpacing(theme::kSpacingL);
  QFont nameFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  nameFont.setPointSizeF(theme::kHeadlinePointSize);
  nameFont.setBold(true);
  QFont timesFont = font();
  timesFont.setPointSizeF(theme::kDetailPointSize);
  for (const trel::MuxSessionInfo& session : sessions_) {
    const std::string name = session.name;
    // An empty test function is allowed and makes each session count as not open in a tab.
    const bool open = isOpenInTab && isOpenInTab(name);
    // Pinned means that the store holds an entry for this target and name; without a store no
    // session is pinned.
    const bool pinned = store && store->getSync(target, name).has_value();
    // The row keeps its own copy of the name exactly as listed, so the choice carries that name
    // and not the text prepared for display.
    auto* row = new SessionRow([this, name] { chooseSession(name); }, list);
    // The name as the host listed it, shown but never obeyed.
    const QString shownName = QString::fromStdString(plainListingText(name));
    // The property and the accessible name hold the display text, which may differ from the real
    // name. rowFor therefore searches rows_ and not this property.
    row->setProperty("sessionName", shownName);
    row->setAccessibleName(shownName);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(theme::kSpacingXl, theme::kSpacingL, theme::kSpacingXl, theme::kSpacingL);
    rowLayout->setSpacing(theme::kSpacingXl);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(theme::kSpacingM);

    // Blue marks a session already open in a tab and green one that is not; the icon at the end of
    // the row uses the same colour.
    const QColor nameColor = argb(open ? session_colors::kBlue : session_colors::kGreen);
    auto* topLine = new QHBoxLayout;
    topLine->setSpacing(theme::kSpacingM);
    QLabel* nameBox = makePlainLabel(shownName, row);
    nameBox->setObjectName(QStringLiteral("sessionName"));
    nameBox->setFont(nameFont);
    nameBox->setStyleSheet(
        QStringLiteral("QLabel { color: %1; border: 1px solid %1; border-radius: %2; "
                       "padding: %3; background: transparent; }")
            .arg(nameColor.name(), theme::px(theme::kRadiusBadge), theme::cssBox(theme::kBadgePadding)));
    topLine->addWidget(nameBox);
    for (const SessionBadge& badge : sessionBadges(session, open, pinned)) {
      QWidget* tag = TernovaTerminalPage::badge(QString::fromStdString(badge.text), argb(badge.color), row);
      topLine->addWidget(tag, 0, Qt::AlignVCenter);
    }
    topLine->addStretch(1);
    texts->addLayout(topLine);

    QLabel* times = makePlainLabel(QString::fromStdString(sessionTimesLine(session, now)), row);
    times->setObjectName(QStringLiteral("sessionTimes"));
    times->setFont(timesFont);
    times->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;")
                             .arg(theme::css(theme::kWhite, 0.7)));
    texts->addWidget(times);
    rowLayout->addLayout(texts, 1);

    auto* action = new PickerIconView(open ? PickerIcon::openInNew : PickerIcon::logIn, nameColor, 18, row);
    action->setObjectName(QStringLiteral("sessionAction"));
    rowLayout->addWidget(action, 0, Qt::AlignVCenter);

    listColumn->addWidget(row);
    // Pairs the name as listed with its row for rowFor; the row itself belongs to the list widget.
    rows_.emplace_back(name, row);
  }
  // Takes up spare height, so that a few rows stay at the top instead of spreading out.
  listColumn->addStretch(1);
  auto* scroll = new QScrollArea(content);
  scroll->setObjectName(QStringLiteral("sessionScroll"));
  // The list was made without a parent; the scroll area takes ownership of it here.
  scroll->setWidget(list);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMaximumHeight(kListMaxHeight);
  // Has to come after the rows are added, as it uses their total height. If the limit were 300,
  // rows needing 180 would give a minimum of 180 and no scrolling, while rows needing 500 would
  // give 300 and scroll.
  scroll->setMinimumHeight(std::min(kListMaxHeight, list->sizeHint().height()));
  contentColumn->addWidget(scroll);

  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setObjectName(QStringLiteral("cancelButton"));
  // A dialog's push buttons are auto-default unless told otherwise, and Enter could then press one
  // of them. With this off for both buttons, Enter is left to the focused session row.
  cancel_->setAutoDefault(false);
  cancel_->setStyleSheet(plainButtonStyle());
  newSession_ = new QPushButton(QStringLiteral("New Session"), this);
  newSession_->setObjectName(QStringLiteral("newSessionButton"));
  newSession_->setIcon(glyphIcon(Glyph::plus, theme::kBlack, 32));
  newSession_->setIconSize(QSize(14, 14));
  newSession_->setAutoDefault(false);
  newSession_->setStyleSheet(filledButtonStyle());
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(newSession_, &QPushButton::clicked, this, [this] { chooseNew(); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(newSession_);

  auto* column = new QVBoxLayout(this);
  // Keeps the dialog from being made smaller than its contents need.
  column->setSizeConstraint(QLayout::SetMinimumSize);
  column->setContentsMargins(theme::kPickerMargins);
  column->setSpacing(theme::kSpacing2Xl);
  column->addLayout(headingRow);
  column->addWidget(content);
  column->addLayout(buttons);
}

// Expects the name as listed, not the display text, and returns null when no row has it.
QWidget* SessionPickerDialog::rowFor(const std::string& name) const {
  for (const auto& [rowName, row] : rows_) {
    if (rowName == name) return row;
  }
  return nullptr;
}

void SessionPickerDialog::chooseSession(const std::string& name) {
  // Must be set before done(), because that ends the wait in pickSessionDialog, which then reads
  // the choice. An existing session has a name and false; chooseNew stores no name and true.
  choice_ = RemoteSessionChoice{name, false};
  done(kChoseSession);
}

void SessionPickerDialog::chooseNew() {
  choice_ = RemoteSessionChoice{std::nullopt, true};
  done(kNewSession);
}

RestartSessionDialog::RestartSessionDialog(const QString& tabTitle, QWidget* parent) : QDialog(parent) {
  const QString title = QStringLiteral("Restart session?");
  setWindowTitle(title);
  setModal(true);
  setObjectName(QStringLiteral("restartSessionDialog"));
  setMinimumWidth(420);

  QLabel* heading = makePlainLabel(title, this);
  QFont headingFont = heading->font();
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.2);
  headingFont.setWeight(QFont::DemiBold);
  heading->setFont(headingFont);
  QLabel* text =
      makePlainLabel(QStringLiteral("This ends the shell in \"") + tabTitle +
                         QStringLiteral("\" and everything running in it, then starts a new session."),
                     this);
  text->setObjectName(QStringLiteral("restartText"));
  text->setWordWrap(true);

  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setObjectName(QStringLiteral("cancelButton"));
  cancel_->setStyleSheet(plainButtonStyle());
  restart_ = new QPushButton(QStringLiteral("Restart"), this);
  restart_->setObjectName(QStringLiteral("restartButton"));
  restart_->setStyleSheet(filledButtonStyle());
  // Enter and Escape keep the session: ending it takes a deliberate click.
  restart_->setAutoDefault(false);
  // An auto-default button becomes the default one when it gets the focus, which is why that is
  // off for Restart. Cancel is the default and also has the focus, so Space presses it too.
  cancel_->setDefault(true);
  cancel_->setFocus(Qt::OtherFocusReason);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // Accepting is the one result that confirmRestart takes as a yes.
  connect(restart_, &QPushButton::clicked, this, &QDialog::accept);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(restart_);
  auto* column = new QVBoxLayout(this);
  column->setSizeConstraint(QLayout::SetMinimumSize);
  column->setContentsMargins(theme::kPickerMargins);
  column->setSpacing(theme::kSpacingXl);
  column->addWidget(heading);
  column->addWidget(text);
  column->addLayout(buttons);
}

// Shows the picker and waits for it. The answer is empty when the user cancels, when the dialog is
// destroyed first, and when the page is disposed or gone before or after the wait.
asio::awaitable<std::optional<RemoteSessionChoice>> TernovaTerminalPage::pickSessionDialog(
    QString label, SessionPickerDialog::OpenInTabTest isOpenInTab, std::vector<trel::MuxSessionInfo> sessions,
    std::string target) {
  // Taken before the wait, because afterwards this may point to a destroyed page and could not be
  // tested itself.
  QPointer<TernovaTerminalPage> self(this);
  if (disposed_) co_return std::nullopt;
  // Parented, so it goes with the window; then nothing was chosen.
  QPointer<SessionPickerDialog> dialog = new SessionPickerDialog(
      label, std::move(isOpenInTab), std::move(sessions), target, muxSessionStore_, this);
  DialogService& dialogs = app_.dialogs();
  const int result = co_await dialogs.show(*dialog);
  std::optional<RemoteSessionChoice> choice;
  // The dialog is a child of the page and may have been destroyed during the wait. If it still
  // exists, its choice is copied out before it is scheduled for deletion; with any other result
  // code the choice stays empty.
  if (dialog) {
    if (result == SessionPickerDialog::kChoseSession || result == SessionPickerDialog::kNewSession)
      choice = dialog->choice();
    dialog->deleteLater();
  }
  // The order matters: disposed_ is read through this, so self has to be tested first.
  if (!self || disposed_) co_return std::nullopt;
  co_return choice;
}

// Asks before a restart and answers true only for a click on Restart. A missing tab, a disposed
// page, or a page lost during the wait all count as no, so in doubt the session goes on.
asio::awaitable<bool> TernovaTerminalPage::confirmRestart(std::shared_ptr<ConsoleTab> tab) {
  QPointer<TernovaTerminalPage> self(this);
  if (disposed_ || !tab) co_return false;
  QPointer<RestartSessionDialog> dialog = new RestartSessionDialog(tab->title, this);
  DialogService& dialogs = app_.dialogs();
  const int result = co_await dialogs.show(*dialog);
  // The result is already in a local variable, so the answer does not depend on the dialog still
  // existing.
  if (dialog) dialog->deleteLater();
  if (!self || disposed_) co_return false;
  co_return result == QDialog::Accepted;
}

}  // namespace ternova
