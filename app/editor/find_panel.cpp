/*
 * Builds the widgets of the find and replace rows, turns edits, clicks and key presses into calls
 * on the shared controller, and redraws itself from the controller's state. Control runs in a
 * loop: a widget signal calls the controller, whose changed signal runs refresh, which copies
 * pattern, options, count and mode back into the widgets. The panel itself keeps just the
 * read-only flag, the colours, two icons and the widget that gets the focus back. New colours go
 * through restyle, which ends in refresh. Both functions dereference the child widgets, so they
 * can run only once the constructor has made them.
 */
#include "editor/find_panel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "editor/editor_dialogs.h"
#include "editor/find_controller.h"
#include "widgets/glyphs.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

constexpr int kFieldWidth = 240;
constexpr int kFieldHeight = 28;
constexpr int kCounterWidth = 78;
constexpr int kFindButtonSize = 26;
const QColor& kNoResults = theme::kNoResults;

// The button takes no focus, so a click leaves the cursor in the field being typed in, where
// Return and Escape keep working. The icon colour set here is a starting value: restyle and
// refresh put in icons drawn in the panel's foreground.
QToolButton* makeIconButton(Glyph glyph, const QString& tooltip, const QString& name, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  button->setFixedSize(kFindButtonSize, kFindButtonSize);
  button->setIconSize(QSize(16, 16));
  button->setIcon(glyphIcon(glyph, theme::kEditorText));
  button->setFocusPolicy(Qt::NoFocus);
  button->setAutoRaise(true);
  return button;
}

// A checkable button flips its own state on a click, before the controller hears of it; refresh
// then sets the state from the controller, which has the final say.
QToolButton* makePill(const QString& label, const QString& tooltip, const QString& name, QWidget* parent) {
  auto* pill = new QToolButton(parent);
  pill->setObjectName(name);
  pill->setText(label);
  pill->setToolTip(tooltip);
  pill->setAccessibleName(tooltip);
  pill->setCheckable(true);
  pill->setFixedSize(30, kFindButtonSize);
  pill->setFocusPolicy(Qt::NoFocus);
  return pill;
}

QToolButton* makeTextButton(const QString& label, const QString& tooltip, const QString& name,
                            QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setText(label);
  button->setToolTip(tooltip);
  button->setFixedHeight(kFindButtonSize);
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

QLineEdit* makeField(const QString& hint, const QString& name, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(name);
  field->setPlaceholderText(hint);
  field->setFixedSize(kFieldWidth, kFieldHeight);
  QFont font = field->font();
  font.setFamilies(editorFontFamilies());
  font.setStyleHint(QFont::Monospace);
  field->setFont(font);
  field->setClearButtonEnabled(false);
  return field;
}

// Needed for translucent colours, because QColor::name() without a format gives #rrggbb and drops
// the alpha. All four numbers run from 0 to 255.
QString rgba(const QColor& color) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alpha());
}

}  // namespace

FindPanel::FindPanel(FindController& controller, bool readOnly, QWidget* parent)
    : QWidget(parent),
      controller_(&controller),
      readOnly_(readOnly),
      background_(theme::kFindBackground),
      foreground_(theme::kEditorText),
      border_(theme::kFindBorder) {
  setObjectName(QStringLiteral("findPanel"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

  auto* findRow = new QWidget(this);
  findRow->setObjectName(QStringLiteral("findRow"));
  findRow->setFixedHeight(kFindRowHeight);
  auto* find = new QHBoxLayout(findRow);
  find->setContentsMargins(theme::kFindRowMargins);
  find->setSpacing(theme::kSpacingS);
  modeButton_ = makeIconButton(Glyph::chevronRight, QStringLiteral("Show Replace"),
                               QStringLiteral("findModeButton"), findRow);
  findField_ = makeField(QStringLiteral("Find"), QStringLiteral("findField"), findRow);
  caseButton_ = makePill(QStringLiteral("Aa"), QStringLiteral("Match Case"),
                         QStringLiteral("matchCaseButton"), findRow);
  regexButton_ = makePill(QStringLiteral(".*"), QStringLiteral("Use Regular Expression"),
                          QStringLiteral("regexButton"), findRow);
  counter_ = new QLabel(findRow);
  counter_->setObjectName(QStringLiteral("findCounter"));
  counter_->setTextFormat(Qt::PlainText);
  counter_->setFixedWidth(kCounterWidth);
  counter_->setAlignment(Qt::AlignCenter);
  previous_ = makeIconButton(Glyph::arrowUp, QStringLiteral("Previous Match"),
                             QStringLiteral("previousMatchButton"), findRow);
  next_ = makeIconButton(Glyph::arrowDown, QStringLiteral("Next Match"), QStringLiteral("nextMatchButton"),
                         findRow);
  close_ = makeIconButton(Glyph::close, QStringLiteral("Close Find (Esc)"), QStringLiteral("closeFindButton"),
                          findRow);
  find->addWidget(modeButton_);
  find->addWidget(findField_);
  find->addWidget(caseButton_);
  find->addWidget(regexButton_);
  find->addWidget(counter_);
  find->addWidget(previous_);
  find->addWidget(next_);
  // The stretch takes up the spare width and so pushes the close button to the right edge.
  find->addStretch(1);
  find->addWidget(close_);

  replaceRow_ = new QWidget(this);
  replaceRow_->setObjectName(QStringLiteral("replaceRow"));
  // The two rows have to add up to the panel's full height: 78 - 42 leaves 36 pixels for this one.
  replaceRow_->setFixedHeight(kBothRowsHeight - kFindRowHeight);
  auto* replace = new QHBoxLayout(replaceRow_);
  // The left margin is the find row's margin plus the mode button's width and one spacing, so the
  // replace field starts exactly under the find field. A change to what stands before the find
  // field has to be made here too.
  replace->setContentsMargins(theme::kFindRowMargins.left() + kFindButtonSize + theme::kSpacingS, 0,
                              theme::kFindRowMargins.right(), theme::kSpacing);
  replace->setSpacing(theme::kSpacingS);
  replaceField_ = makeField(QStringLiteral("Replace"), QStringLiteral("replaceField"), replaceRow_);
  replace_ = makeTextButton(QStringLiteral("Replace"), QStringLiteral("Replace Current Match"),
                            QStringLiteral("replaceButton"), replaceRow_);
  replaceAll_ = makeTextButton(QStringLiteral("Replace All"), QStringLiteral("Replace All Matches"),
                               QStringLiteral("replaceAllButton"), replaceRow_);
  replace->addWidget(replaceField_);
  replace->addWidget(replace_);
  replace->addWidget(replaceAll_);
  replace->addStretch(1);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(findRow);
  column->addWidget(replaceRow_);

  // The lambdas here test controller_ because it is a QPointer, which turns null when the
  // controller is destroyed.
  connect(modeButton_, &QToolButton::clicked, this, [this] {
    if (controller_) controller_->toggleMode();
  });
  // textEdited fires for the user's typing but not for setText, so the text that refresh writes
  // into the field is not sent back to the controller as a new pattern.
  connect(findField_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (controller_) controller_->setPattern(text);
  });
  // Return works even while the next button is disabled for lack of matches: next() then counts to
  // the end before it moves.
  connect(findField_, &QLineEdit::returnPressed, this, [this] {
    if (controller_) controller_->next();
  });
  connect(caseButton_, &QToolButton::clicked, this, [this] {
    if (controller_) controller_->toggleCaseSensitive();
  });
  connect(regexButton_, &QToolButton::clicked, this, [this] {
    if (controller_) controller_->toggleRegex();
  });
  connect(previous_, &QToolButton::clicked, this, [this] {
    if (controller_) controller_->previous();
  });
  connect(next_, &QToolButton::clicked, this, [this] {
    if (controller_) controller_->next();
  });
  connect(close_, &QToolButton::clicked, this, &FindPanel::closePanel);
  connect(replaceField_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (controller_) controller_->setReplacement(text);
  });
  // The replace handlers test readOnly_ themselves and do not rely on the row being hidden, so no
  // edit reaches a read-only document this way.
  connect(replaceField_, &QLineEdit::returnPressed, this, [this] {
    if (controller_ && !readOnly_) controller_->replaceCurrent();
  });
  connect(replace_, &QToolButton::clicked, this, [this] {
    if (controller_ && !readOnly_) controller_->replaceCurrent();
  });
  connect(replaceAll_, &QToolButton::clicked, this, [this] {
    if (controller_ && !readOnly_) controller_->replaceAll();
  });
  findField_->installEventFilter(this);
  replaceField_->installEventFilter(this);

  connect(&controller, &FindController::changed, this, &FindPanel::refresh);
  restyle();
  refresh();
}

FindPanel::~FindPanel() = default;

// The controller knows nothing of this flag and sends no signal for it, hence the direct refresh.
// Its replace mode is left as it was, so the replace row comes back if the file becomes writable
// again.
void FindPanel::setReadOnly(bool readOnly) {
  if (readOnly == readOnly_) return;
  readOnly_ = readOnly;
  refresh();
}

void FindPanel::setColors(const QColor& background, const QColor& foreground, const QColor& border) {
  if (background == background_ && foreground == foreground_ && border == border_) return;
  background_ = background;
  foreground_ = foreground;
  border_ = border;
  restyle();
}

void FindPanel::restyle() {
  QColor hover = foreground_;
  hover.setAlphaF(0.12);
  // The field is set off from the panel: a background of lightness above 128 gets slightly
  // lighter, any other gets darker. darker(125) divides the brightness by 1.25, so a grey of 40
  // becomes 32.
  QColor fieldBackground = background_.lightness() > 128 ? background_.lighter(104) : background_.darker(125);
  // The arguments fill %1 to %9 by position, and several places are used more than once, so a new
  // argument in the middle renumbers the whole sheet.
  setStyleSheet(
      QStringLiteral(
          "QToolButton { color: %1; border: 1px solid transparent; border-radius: %8; padding: %9; }"
          "QToolButton:hover { background: %2; }"
          "QToolButton:checked { background: %6; border-color: %7; }"
          "QToolButton:disabled { color: %4; }"
          "QLineEdit { color: %1; background: %3; border: 1px solid %5; border-radius: %8;"
          " padding: %9; }"
          "QLineEdit:focus { border-color: %7; }")
          .arg(foreground_.name(), rgba(hover), fieldBackground.name(),
               rgba(theme::withAlpha(foreground_, 90)), border_.name(), theme::css(theme::kPrimary, 0.28),
               theme::css(theme::kPrimary), theme::px(theme::kRadiusS),
               theme::cssBox(theme::kToolButtonPadding)));
  // Both arrows are drawn once per colour change and kept; refresh only picks one. It must
  // therefore run after this, or the mode button would keep an icon in the old colour.
  expandedIcon_ = glyphIcon(Glyph::chevronDown, foreground_);
  collapsedIcon_ = glyphIcon(Glyph::chevronRight, foreground_);
  previous_->setIcon(glyphIcon(Glyph::arrowUp, foreground_));
  next_->setIcon(glyphIcon(Glyph::arrowDown, foreground_));
  close_->setIcon(glyphIcon(Glyph::close, foreground_));
  update();
  refresh();
}

void FindPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), background_);
  painter.setPen(border_);
  painter.drawLine(0, 0, width(), 0);
}

// Read-only wins over the controller's mode. Whether the panel is open plays no part, so this can
// be true while the panel is hidden.
bool FindPanel::replaceRowShown() const {
  return controller_ && controller_->replaceMode() && !readOnly_;
}

// With no match yet, the text stays empty while the scan runs, so "No results" appears only when
// that is final. The index is 0-based and shown from 1: index 0 of 12 matches gives "1 of 12", and
// matches without a current one give "? of 12".
QString FindPanel::counterText(const FindController& controller) {
  if (controller.pattern().isEmpty()) return {};
  const int count = controller.matchCount();
  if (count == 0) return controller.counting() ? QString() : QStringLiteral("No results");
  const std::optional<int> current = controller.currentIndex();
  const QString of = QStringLiteral(" of ") + QString::number(count);
  if (!current) return QStringLiteral("?") + of;
  return QString::number(*current + 1) + of;
}

void FindPanel::focusFindField() {
  findField_->setFocus(Qt::ShortcutFocusReason);
  findField_->selectAll();
}

// The focus is handed over last, so the target gets it even if hiding the panel has already moved
// it elsewhere. Without a target, or after its deletion, this step is skipped.
void FindPanel::closePanel() {
  if (controller_) controller_->close();
  if (focusReturn_) focusReturn_->setFocus(Qt::OtherFocusReason);
}

bool FindPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == findField_ || watched == replaceField_) {
    // Qt sends ShortcutOverride before it looks for a matching shortcut. Accepting it makes the
    // key arrive as an ordinary KeyPress, so a window-wide Escape shortcut does not take it first.
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
        // Escape belongs to the panel while a field has the focus.
        event->accept();
        // One press can bring both events, so the panel closes on the second kind only. Escape
        // with a modifier such as Shift is not handled here and goes on to the field.
        if (event->type() == QEvent::KeyPress) closePanel();
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Safe to call repeatedly, since it derives everything from the current state. Without a
// controller it hides the panel and leaves the widgets as they are.
void FindPanel::refresh() {
  const bool open = controller_ && controller_->isOpen();
  setVisible(open);
  if (!controller_) return;
  const FindController& c = *controller_;
  const bool both = replaceRowShown();

  modeButton_->setVisible(!readOnly_);
  modeButton_->setIcon(both ? expandedIcon_ : collapsedIcon_);
  modeButton_->setToolTip(both ? QStringLiteral("Hide Replace") : QStringLiteral("Show Replace"));
  // setText moves the cursor to the end and clears the undo history, so it is called only when the
  // texts differ. While the user types in the middle of a pattern they are equal, and the cursor
  // stays put.
  if (findField_->text() != c.pattern()) findField_->setText(c.pattern());
  caseButton_->setChecked(c.caseSensitive());
  regexButton_->setChecked(c.regex());

  const QString count = counterText(c);
  counter_->setText(count);
  // Wide enough for "<n> of <n>" at the number of matches, so that the text
  // is never cut and the arrows keep their place while stepping through them.
  const QString widest =
      QString::number(c.matchCount()) + QStringLiteral(" of ") + QString::number(c.matchCount());
  // Polishing first makes sure the metrics come from the font the label is really drawn with, even
  // before it is first shown.
  counter_->ensurePolished();
  const QFontMetrics metrics = counter_->fontMetrics();
  // The actual text is measured as well, since "No results" or a "?" can be wider than the count
  // pattern. kCounterWidth is the lower limit, so short counts do not move the arrows.
  counter_->setFixedWidth(std::max({kCounterWidth, metrics.horizontalAdvance(widest) + 2 * theme::kSpacingS,
                                    metrics.horizontalAdvance(count) + 2 * theme::kSpacingS}));
  // The same condition under which counterText gives "No results"; the two must stay in step, or
  // the warning colour would mark another text.
  const bool none = !c.pattern().isEmpty() && c.matchCount() == 0 && !c.counting();
  QPalette palette = counter_->palette();
  palette.setColor(QPalette::WindowText, none ? kNoResults : foreground_);
  counter_->setPalette(palette);

  // A partial count is enough: the buttons come alive with the first match found, while the scan
  // goes on.
  const bool matches = c.matchCount() > 0;
  previous_->setEnabled(matches);
  next_->setEnabled(matches);

  replaceRow_->setVisible(both);
  if (replaceField_->text() != c.replacement()) replaceField_->setText(c.replacement());
  replace_->setEnabled(matches);
  replaceAll_->setEnabled(matches);
  // The height is fixed, so it has to follow the replace row's visibility: 78 with both rows, 42
  // with the find row alone.
  setFixedHeight(both ? kBothRowsHeight : kFindRowHeight);
}

}  // namespace ternova
