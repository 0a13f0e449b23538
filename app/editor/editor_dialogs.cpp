/*
 * Builds the editor's modal prompts and pickers for line number, language, indent size, colour
 * theme and multi-button questions. The three pickers share one self-painted row button: a click
 * stores the choice in `chosen_` and then accepts, while cancelling rejects and leaves `chosen_`
 * as it was. The line prompt instead parses its field when asked, and the question dialog reports
 * through its result code. Rows and buttons are made in the constructors and belong to their Qt
 * parents; the pointers kept in `rows_` and `buttons_` are for lookup only.
 */
#include "editor/editor_dialogs.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "editor/code_language_registry.h"
#include "widgets/glyphs.h"
#include "widgets/labeled_field.h"
#include "widgets/plain_text.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

const QColor& kMuted = theme::kIdle;
constexpr int kSwatchSize = 22;

/// A button the dialog's Enter handling leaves alone: the dialogs decide
/// themselves what Enter does in their fields.
QPushButton* makeButton(const QString& label, QWidget* parent) {
  auto* button = new QPushButton(label, parent);
  // Push buttons inside a QDialog are auto-default unless told otherwise, so Enter in a text field
  // would also click one of them, possibly Cancel. With both flags off, only the `returnPressed`
  // connections act on Enter.
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

QPushButton* makeFilledButton(const QString& label, QWidget* parent) {
  QPushButton* button = makeButton(label, parent);
  button->setStyleSheet(theme::filledButtonStyle(theme::kPrimary, theme::kEditorDialogButtonPadding));
  return button;
}

QLabel* makeTitle(const QString& text, QWidget* parent) {
  QLabel* title = makePlainLabel(text, parent);
  QFont font = title->font();
  // Scales the label's own font, so titles follow the application's font size.
  font.setPointSizeF(font.pointSizeF() * 1.15);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  return title;
}

// Keeps the size and weight of `base` and swaps only the family. The families are tried in list
// order; the style hint steers Qt to a fixed-pitch fallback when none of them is installed.
QFont monospaceFont(const QFont& base) {
  QFont font = base;
  font.setFamilies(editorFontFamilies());
  font.setStyleHint(QFont::Monospace);
  return font;
}

/// A column of rows that scrolls when it is taller than the dialog.
QScrollArea* makeRowArea(QWidget* parent, QVBoxLayout*& rows) {
  // `rows` is an out parameter: it receives the layout of the inner content widget, where the
  // caller adds its rows. The scroll area takes ownership of that widget, and with it of the
  // layout and the rows.
  auto* area = new QScrollArea(parent);
  area->setFrameShape(QFrame::NoFrame);
  // The content follows the viewport's width. With the horizontal bar switched off, long titles
  // have to be elided by the rows themselves.
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(area);
  content->setAutoFillBackground(false);
  rows = new QVBoxLayout(content);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  area->setWidget(content);
  area->viewport()->setAutoFillBackground(false);
  return area;
}

}  // namespace

QStringList editorFontFamilies() {
  QStringList families;
  families << QStringLiteral("SF Mono") << QStringLiteral("Menlo") << QStringLiteral("Monaco")
           << QStringLiteral("Consolas") << QStringLiteral("Liberation Mono") << QStringLiteral("Courier New")
           << QStringLiteral("monospace");
  return families;
}

// ---------------------------------------------------------------------------
// PickerRow

PickerRow::PickerRow(QString title, QString subtitle, bool current, QWidget* parent)
    : QAbstractButton(parent), title_(std::move(title)), subtitle_(std::move(subtitle)), current_(current) {
  setCursor(Qt::PointingHandCursor);
  // Clicking a row never moves the keyboard focus, so a filter field beside the list keeps it.
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The title is only painted and never set as the button's text, so assistive tools need it here.
  // It reads `title_` because the parameter has been moved from.
  setAccessibleName(title_);
}

void PickerRow::setSwatch(const QColor& background, const QColor& dot) {
  swatch_ = std::make_pair(background, dot);
  // A swatch can raise the height that `sizeHint()` gives, so the layout has to ask again;
  // `update()` alone would only repaint at the old size.
  updateGeometry();
  update();
}

// The vertical policy is Fixed, so this height is the row's real height, while the width of 200 is
// only a starting point. With a font height of 16, a plain row is 30 high, one with a subtitle 46,
// and one with a swatch but no subtitle max(30, 34) = 34.
QSize PickerRow::sizeHint() const {
  const QFontMetrics metrics(font());
  int height = metrics.height() + 14;
  if (!subtitle_.isEmpty()) height += metrics.height();
  if (swatch_) height = std::max(height, kSwatchSize + 12);
  return {200, height};
}

void PickerRow::enterEvent(QEvent* event) {
  // The row paints itself entirely, so it has to track hovering and ask for a repaint on its own.
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void PickerRow::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void PickerRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (current_ || hovered_) {
    QColor fill = theme::kPrimary;
    // Being current wins over being hovered, so the chosen row keeps its stronger tint under the
    // pointer.
    fill.setAlphaF(current_ ? 0.18 : 0.08);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()).adjusted(2, 1, -2, -1), 4, 4);
  }
  // `x` is the left edge of the text. It stays at 12 without a swatch and becomes 12 + 22 + 10 =
  // 44 with one.
  int x = 12;
  if (swatch_) {
    const QRectF box(x, (height() - kSwatchSize) / 2.0, kSwatchSize, kSwatchSize);
    painter.setPen(QPen(theme::withAlpha(theme::kWhite, 60), 1));
    painter.setBrush(swatch_->first);
    painter.drawRoundedRect(box, 4, 4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(swatch_->second);
    painter.drawEllipse(box.center(), 4.5, 4.5);
    x += kSwatchSize + 10;
  }
  // The check mark's column is reserved in rows without a mark too, so titles elide at the same
  // width whether or not the row is current. The 16-pixel glyph at its left edge leaves 12 pixels
  // on the right, matching the left margin. A 300-pixel row with a swatch has 300 - 44 - 28 = 228
  // pixels for text.
  const int checkWidth = 28;
  const QRect textBox(x, 0, width() - x - checkWidth, height());
  const QFontMetrics metrics(font());
  painter.setPen(palette().color(QPalette::WindowText));
  painter.setFont(font());
  if (subtitle_.isEmpty()) {
    painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     metrics.elidedText(title_, Qt::ElideRight, textBox.width()));
  } else {
    // Centres the two lines as one block. With a row height of 46 and a font height of 16, the
    // title starts at 7 and the subtitle at 23.
    const int top = (height() - 2 * metrics.height()) / 2;
    painter.drawText(QRect(textBox.left(), top, textBox.width(), metrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     metrics.elidedText(title_, Qt::ElideRight, textBox.width()));
    // The subtitle is elided with the metrics of this smaller monospace font, since the title
    // font's widths would cut it at the wrong place. Its line box still uses the title font's
    // height, as `sizeHint()` does.
    QFont mono = monospaceFont(font());
    mono.setPointSizeF(font().pointSizeF() * 0.85);
    painter.setFont(mono);
    painter.setPen(kMuted);
    painter.drawText(QRect(textBox.left(), top + metrics.height(), textBox.width(), metrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QFontMetrics(mono).elidedText(subtitle_, Qt::ElideRight, textBox.width()));
  }
  if (current_) {
    paintGlyph(painter, QRectF(width() - checkWidth, (height() - 16) / 2.0, 16, 16), Glyph::check,
               theme::kPrimary);
  }
}

// ---------------------------------------------------------------------------
// GoToLineDialog

GoToLineDialog::GoToLineDialog(int currentLine, int lineCount, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Go to Line"));
  setModal(true);

  // `lineCount` is used for this label only; the field has no validator, and the dialog does not
  // keep the count.
  field_ = new LabeledField(QStringLiteral("Line number (1 \u2013 %1)").arg(lineCount), this);
  field_->setObjectName(QStringLiteral("goToLineField"));
  field_->setFixedWidth(320);
  QLineEdit* edit = field_->lineEdit();
  edit->setFont(monospaceFont(edit->font()));
  edit->setInputMethodHints(Qt::ImhDigitsOnly);
  edit->setText(QString::number(currentLine));
  // The current line starts out selected, so the first digit typed replaces it.
  edit->selectAll();

  QPushButton* cancel = makeButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  go_ = makeFilledButton(QStringLiteral("Go"), this);
  go_->setObjectName(QStringLiteral("goButton"));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(go_, &QPushButton::clicked, this, &QDialog::accept);
  // Enter does the same as Go. Neither looks at the text, so an accepted dialog can still yield no
  // number from `line()`.
  connect(edit, &QLineEdit::returnPressed, this, &QDialog::accept);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(go_);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(theme::kEditorDialogMargins);
  column->setSpacing(theme::kSpacing2Xl);
  column->addWidget(makeTitle(windowTitle(), this));
  column->addWidget(field_);
  column->addLayout(buttons);
  edit->setFocus();
}

QLineEdit* GoToLineDialog::lineEdit() const {
  return field_->lineEdit();
}

// Parses the field as it stands, whether the dialog was accepted or rejected, so callers have to
// check the result first. Empty text, non-numbers and values too large for an int give nullopt.
// Range is not checked: in a file of 50 lines, " 900 " gives 900.
std::optional<int> GoToLineDialog::line() const {
  bool ok = false;
  const int value = lineEdit()->text().trimmed().toInt(&ok);
  if (!ok) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------
// LanguagePickerDialog

LanguagePickerDialog::LanguagePickerDialog(const std::string& currentId, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Select Language Mode"));
  setModal(true);
  setFixedSize(380, 420);

  const std::vector<CodeLanguageInfo>& languages = CodeLanguageRegistry::allLanguages();
  filter_ = new QLineEdit(this);
  filter_->setObjectName(QStringLiteral("languageFilter"));
  filter_->setPlaceholderText(QStringLiteral("Filter %1 languages (e.g. python, rust, yaml)...")
                                  .arg(static_cast<int>(languages.size())));
  filter_->setClearButtonEnabled(true);

  QVBoxLayout* rowsLayout = nullptr;
  QScrollArea* area = makeRowArea(this, rowsLayout);
  PickerRow* currentRow = nullptr;
  for (const CodeLanguageInfo& info : languages) {
    // The row's parent is the scrolled content widget, not the dialog, so the row moves with the
    // list. The language id doubles as the subtitle.
    auto* row = new PickerRow(QString::fromStdString(info.displayName), QString::fromStdString(info.id),
                              info.id == currentId, rowsLayout->parentWidget());
    row->setObjectName(QStringLiteral("languageRow_") + QString::fromStdString(info.id));
    // The handler captures its own copy of the id and so does not depend on the loop's reference.
    const std::string id = info.id;
    connect(row, &PickerRow::clicked, this, [this, id] { choose(id); });
    rowsLayout->addWidget(row);
    // Keeps the list's order, which `listedIds()` relies on to name the topmost row first.
    rows_.emplace_back(info.id, row);
    if (info.id == currentId) currentRow = row;
  }
  // Takes up the spare height, so the few rows left by a filter stay together at the top.
  rowsLayout->addStretch(1);

  QPushButton* cancel = makeButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(filter_, &QLineEdit::textChanged, this, &LanguagePickerDialog::applyFilter);
  connect(filter_, &QLineEdit::returnPressed, this, [this] {
    // Enter picks the topmost row that passes the filter and does nothing when none does. With an
    // empty filter that is the first language in the list, whichever one is current.
    const std::vector<std::string> ids = listedIds();
    if (!ids.empty()) choose(ids.front());
  });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(theme::kSpacing3Xl, theme::kSpacing2Xl, theme::kSpacing3Xl, theme::kSpacingXl);
  column->setSpacing(theme::kSpacingL);
  column->addWidget(makeTitle(windowTitle(), this));
  column->addWidget(filter_);
  column->addWidget(area, 1);
  column->addLayout(buttons);
  filter_->setFocus();
  if (currentRow != nullptr) area->ensureWidgetVisible(currentRow);
}

// Case-insensitive substring search over display name and id, ignoring spaces around the filter;
// the input order is kept and an empty filter matches everything. `applyFilter()` makes the same
// test on the rows, so a change to the rule belongs in both.
std::vector<CodeLanguageInfo> LanguagePickerDialog::matching(const std::vector<CodeLanguageInfo>& languages,
                                                             const QString& filter) {
  const QString needle = filter.trimmed().toLower();
  std::vector<CodeLanguageInfo> result;
  for (const CodeLanguageInfo& info : languages) {
    if (needle.isEmpty() || QString::fromStdString(info.displayName).toLower().contains(needle) ||
        QString::fromStdString(info.id).toLower().contains(needle)) {
      result.push_back(info);
    }
  }
  return result;
}

void LanguagePickerDialog::applyFilter() {
  const QString needle = filter_->text().trimmed().toLower();
  for (auto& [id, row] : rows_) {
    const bool shown = needle.isEmpty() || row->title().toLower().contains(needle) ||
                       QString::fromStdString(id).toLower().contains(needle);
    // Rows are hidden, not removed, so the pointers in `rows_` stay valid and clearing the filter
    // brings them back in their old order.
    row->setHidden(!shown);
  }
}

std::vector<std::string> LanguagePickerDialog::listedIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, row] : rows_) {
    // `isHidden()` reports only the row's own flag. `isVisible()` would also be false for all rows
    // while the dialog is not on screen, which would make the list look empty.
    if (!row->isHidden()) ids.push_back(id);
  }
  return ids;
}

// Finds rows the filter has hidden as well; null when the id is not in the list.
PickerRow* LanguagePickerDialog::rowFor(const std::string& id) const {
  for (const auto& [rowId, row] : rows_) {
    if (rowId == id) return row;
  }
  return nullptr;
}

void LanguagePickerDialog::choose(const std::string& id) {
  // Stored before `accept()`, because accepting ends the dialog and signals its listeners, who may
  // read the choice at once.
  chosen_ = id;
  accept();
}

// ---------------------------------------------------------------------------
// TabSizeDialog

TabSizeDialog::TabSizeDialog(int current, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Indent Size (Spaces)"));
  setModal(true);
  setMinimumWidth(260);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(theme::kEditorPopupMargins);
  column->setSpacing(theme::kSpacing2Xs);
  QLabel* title = makeTitle(windowTitle(), this);
  title->setContentsMargins(theme::kSpacing, 0, 0, theme::kSpacingM);
  column->addWidget(title);
  // A current size outside 2, 4 and 8, such as 3, leaves all rows unmarked. There is no cancel
  // button; Escape rejects the dialog as in any QDialog.
  for (int size : sizes()) {
    auto* row = new PickerRow(QStringLiteral("%1 Spaces").arg(size), QString(), size == current, this);
    row->setObjectName(QStringLiteral("tabSizeRow_%1").arg(size));
    connect(row, &PickerRow::clicked, this, [this, size] {
      chosen_ = size;
      accept();
    });
    column->addWidget(row);
    rows_.emplace_back(size, row);
  }
}

std::vector<int> TabSizeDialog::sizes() {
  std::vector<int> result;
  result.push_back(2);
  result.push_back(4);
  result.push_back(8);
  return result;
}

PickerRow* TabSizeDialog::rowFor(int size) const {
  for (const auto& [rowSize, row] : rows_) {
    if (rowSize == size) return row;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// ThemePickerDialog

ThemePickerDialog::ThemePickerDialog(const std::string& currentId, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Color Theme"));
  setModal(true);
  setFixedWidth(340);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(theme::kEditorPopupMargins);
  column->setSpacing(theme::kSpacing2Xs);
  QLabel* title = makeTitle(windowTitle(), this);
  title->setContentsMargins(theme::kSpacing, 0, 0, theme::kSpacingM);
  column->addWidget(title);
  for (const CodeEditorThemePreset& preset : CodeLanguageRegistry::themes()) {
    auto* row = new PickerRow(QString::fromStdString(preset.name), QString(), preset.id == currentId, this);
    row->setObjectName(QStringLiteral("themeRow_") + QString::fromStdString(preset.id));
    // Previews the theme as a dot in its keyword colour on its own background.
    row->setSwatch(preset.background, dotColorOf(preset));
    const std::string id = preset.id;
    connect(row, &PickerRow::clicked, this, [this, id] {
      chosen_ = id;
      accept();
    });
    column->addWidget(row);
    rows_.emplace_back(preset.id, row);
  }
  close_ = makeButton(QStringLiteral("Close"), this);
  close_->setObjectName(QStringLiteral("closeButton"));
  // Closing counts as a rejection; a theme is chosen only by clicking its row.
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(close_);
  column->addSpacing(8);
  column->addLayout(buttons);
}

// Falls back to the plain text colour both when the preset has no "keyword" style and when that
// style sets no colour of its own.
QColor ThemePickerDialog::dotColorOf(const CodeEditorThemePreset& preset) {
  auto keyword = preset.highlightStyles.find("keyword");
  if (keyword != preset.highlightStyles.end() && keyword->second.color) return *keyword->second.color;
  return preset.foreground;
}

PickerRow* ThemePickerDialog::rowFor(const std::string& id) const {
  for (const auto& [rowId, row] : rows_) {
    if (rowId == id) return row;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// EditorQuestionDialog

EditorQuestionDialog::EditorQuestionDialog(const QString& title, const QString& text,
                                           const std::vector<QString>& buttons, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(title);
  setModal(true);
  setMinimumWidth(420);

  auto* icon = new QLabel(this);
  icon->setPixmap(glyphIcon(Glyph::warning, theme::kWarning, 28).pixmap(28, 28));
  auto* headingRow = new QHBoxLayout;
  // Aligned to the top so the icon stays beside the first line when a long heading wraps.
  headingRow->addWidget(icon, 0, Qt::AlignTop);
  QLabel* heading = makeTitle(title, this);
  heading->setWordWrap(true);
  headingRow->addWidget(heading, 1);

  QLabel* body = makePlainLabel(text, this);
  body->setObjectName(QStringLiteral("questionText"));
  body->setWordWrap(true);

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const bool last = i + 1 == buttons.size();
    // The last button is the emphasised one, so the order of `buttons` decides which answer stands
    // out. A single button is filled too.
    QPushButton* button = last ? makeFilledButton(buttons[i], this) : makeButton(buttons[i], this);
    // Codes start at 1 because 0 is QDialog::Rejected, the result when the dialog is dismissed
    // with Escape. For three buttons the codes are 1, 2 and 3. Code 1 equals QDialog::Accepted, so
    // `accepted()` fires for the first button only; callers should go by the result code instead.
    const int code = static_cast<int>(i) + 1;
    connect(button, &QPushButton::clicked, this, [this, code] { done(code); });
    row->addWidget(button);
    buttons_.push_back(button);
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(theme::kEditorDialogMargins);
  column->setSpacing(theme::kSpacingXl);
  column->addLayout(headingRow);
  column->addWidget(body);
  column->addLayout(row);
}

// Compares the whole label, case included. The first match wins when labels repeat, and an unknown
// label gives null.
QPushButton* EditorQuestionDialog::button(const QString& label) const {
  for (QPushButton* button : buttons_) {
    if (button->text() == label) return button;
  }
  return nullptr;
}

// Gives the same code that clicking the button passes to `done()`. An unknown label gives
// QDialog::Rejected, as if the dialog had been dismissed.
int EditorQuestionDialog::codeFor(const QString& label) const {
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    if (buttons_[i]->text() == label) return static_cast<int>(i) + 1;
  }
  return QDialog::Rejected;
}

QString EditorQuestionDialog::labelFor(int code) const {
  // The inverse of `codeFor()`: with three buttons, code 3 reads index 2, while 0 and 4 give an
  // empty string. The check has to come before the unsigned subtraction, where code 0 would wrap
  // to a huge index.
  if (code < 1 || code > static_cast<int>(buttons_.size())) return {};
  return buttons_[static_cast<std::size_t>(code) - 1]->text();
}

}  // namespace ternova
