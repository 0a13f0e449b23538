/*
 * Builds three modal dialogs, for a line of text, for opening a large file and for a confirmation,
 * and wraps each in a coroutine that shows it and returns a typed answer. The constructors lay out
 * their widgets with the shared helpers and tie the buttons to a result code. The coroutine waits
 * for that code through the dialog service, turns it into the answer and schedules the dialog's
 * deletion. A dialog that is gone by the time the wait ends counts as cancelled.
 */
#include "file_manager/ofm_dialogs.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "bridge/dialog_service.h"
#include "core/ofm_operation_rules.h"
#include "widgets/plain_text.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

QLabel* makeHeading(const QString& title, QWidget* parent) {
  QLabel* heading = makePlainLabel(title, parent);
  QFont font = heading->font();
  font.setPointSizeF(font.pointSizeF() * 1.2);
  font.setWeight(QFont::DemiBold);
  heading->setFont(font);
  heading->setWordWrap(true);
  return heading;
}

QLabel* makeGreyLabel(const QString& text, QWidget* parent) {
  QLabel* label = makePlainLabel(text, parent);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(theme::css(theme::kIdle)));
  return label;
}

/// A heading row: an icon of the style, then the title.
QHBoxLayout* makeIconHeading(QStyle* style, int icon, const QString& title, QWidget* parent) {
  auto* iconLabel = new QLabel(parent);
  iconLabel->setPixmap(style->standardIcon(static_cast<QStyle::StandardPixmap>(icon)).pixmap(28, 28));
  auto* row = new QHBoxLayout;
  // Aligned to the top, so the icon stays beside the first line when a long title wraps.
  row->addWidget(iconLabel, 0, Qt::AlignTop);
  row->addWidget(makeHeading(title, parent), 1);
  return row;
}

QPushButton* makeButton(const QString& text, const char* objectName, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QLatin1String(objectName));
  // Push buttons in a QDialog are auto-default unless told otherwise, and would take over the
  // Enter key when focused. With this off, Enter stays with the one button that
  // makePrimaryButton() marks as default.
  button->setAutoDefault(false);
  return button;
}

QPushButton* makePrimaryButton(const QString& text, const char* objectName, QWidget* parent) {
  QPushButton* button = makeButton(text, objectName, parent);
  button->setDefault(true);
  button->setStyleSheet(theme::filledButtonStyle(theme::kPrimary, theme::kDialogButtonPadding));
  return button;
}

}  // namespace

OfmTextFieldDialog::OfmTextFieldDialog(const Options& options, QWidget* parent) : QDialog(parent) {
  setWindowTitle(options.title);
  setModal(true);
  setMinimumWidth(480);
  auto* column = new QVBoxLayout(this);
  column->addWidget(makeHeading(options.title, this));
  if (!options.subtitle.isEmpty()) column->addWidget(makeGreyLabel(options.subtitle, this));

  QLabel* fieldLabel = makePlainLabel(options.fieldLabel, this);
  field_ = new QLineEdit(options.initialText, this);
  field_->setObjectName(QStringLiteral("field"));
  field_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  field_->setPlaceholderText(options.hint);
  // Ties the label to the field, so that a mnemonic in the label moves the focus there.
  fieldLabel->setBuddy(field_);
  column->addWidget(fieldLabel);
  column->addWidget(field_);
  if (!options.helpText.isEmpty()) column->addWidget(makeGreyLabel(options.helpText, this));

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  QPushButton* cancel = makeButton(QStringLiteral("Cancel"), "cancelButton", this);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel);
  // The extra button exists only if it has a text. It fills the field and leaves the dialog open,
  // so the user can still edit the value before accepting.
  if (!options.extraText.isEmpty()) {
    extra_ = makeButton(options.extraText, "extraButton", this);
    // Copied for the lambda, which runs on a click, long after the constructor's reference to
    // `options` may have ended.
    const QString fill = options.extraFillText;
    connect(extra_, &QPushButton::clicked, this, [this, fill] {
      field_->setText(fill);
      field_->setFocus();
      field_->selectAll();
    });
    buttons->addWidget(extra_);
  }
  primary_ = makePrimaryButton(options.primaryText, "primaryButton", this);
  connect(primary_, &QPushButton::clicked, this, &QDialog::accept);
  connect(field_, &QLineEdit::returnPressed, this, &QDialog::accept);
  buttons->addWidget(primary_);
  column->addLayout(buttons);

  // With the initial text selected, typing replaces it at once.
  field_->setFocus();
  field_->selectAll();
}

QString OfmTextFieldDialog::text() const {
  return field_->text();
}

void OfmTextFieldDialog::setText(const QString& text) {
  field_->setText(text);
}

// `options` is taken by value because an asio awaitable starts only when it is awaited; the
// coroutine keeps its own copy until then. `dialogs` is a reference and has to stay alive until
// the answer is there.
asio::awaitable<std::optional<QString>> askOfmText(DialogService& dialogs, QWidget* parent,
                                                   OfmTextFieldDialog::Options options) {
  // The parent owns the dialog and may be destroyed during the wait. QPointer then turns null,
  // where a plain pointer would dangle.
  QPointer<OfmTextFieldDialog> dialog = new OfmTextFieldDialog(options, parent);
  int result = co_await dialogs.show(*dialog);
  std::optional<QString> answer;
  if (dialog) {
    // Only accepting gives a value, and an accepted empty field gives an empty string. Cancelling,
    // or losing the dialog, gives nullopt, so callers can tell the two apart.
    if (result == QDialog::Accepted) answer = dialog->text();
    dialog->deleteLater();
  }
  co_return answer;
}

OfmLargeFileDialog::OfmLargeFileDialog(const QString& name, std::int64_t size, QWidget* parent)
    : QDialog(parent) {
  const QString title = QString::fromStdString(ofmLargeFileTitle(size));
  setWindowTitle(title);
  setModal(true);
  setMinimumWidth(440);
  // The size alone decides whether the whole file may be opened. If the plan is preview only, the
  // button for the full file is not created, and the user can preview or cancel.
  const bool tooLarge = ofmOpenPlan(size) == OfmOpenPlan::askPreviewOnly;
  auto* column = new QVBoxLayout(this);
  column->addLayout(makeIconHeading(style(), QStyle::SP_MessageBoxWarning, title, this));
  QLabel* text = makePlainLabel(QString::fromStdString(ofmLargeFileText(name.toStdString(), size)), this);
  text->setObjectName(QStringLiteral("text"));
  text->setWordWrap(true);
  column->addWidget(text);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  QPushButton* cancel = makeButton(QStringLiteral("Cancel"), "cancelButton", this);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel);
  if (!tooLarge) {
    full_ = makeButton(QStringLiteral("Open Full File"), "fullButton", this);
    // done() closes the dialog with its own result code, as accept() could not tell the two ways
    // of opening apart. answerFor() translates the code back.
    connect(full_, &QPushButton::clicked, this, [this] { done(kFull); });
    buttons->addWidget(full_);
  }
  preview_ = makePrimaryButton(QStringLiteral("Open First 5 MB (Read-Only)"), "previewButton", this);
  connect(preview_, &QPushButton::clicked, this, [this] { done(kPreview); });
  buttons->addWidget(preview_);
  column->addLayout(buttons);
  // The preview has the focus and is the default button, so Enter picks it over the full file.
  preview_->setFocus();
}

// Every other code means cancel, including the QDialog::Rejected that Escape or closing the window
// gives. kFull and kPreview must therefore differ from it and from each other.
OfmLargeFileAnswer OfmLargeFileDialog::answerFor(int resultCode) {
  if (resultCode == kFull) return OfmLargeFileAnswer::full;
  if (resultCode == kPreview) return OfmLargeFileAnswer::preview;
  return OfmLargeFileAnswer::cancel;
}

asio::awaitable<OfmLargeFileAnswer> askOfmLargeFile(DialogService& dialogs, QWidget* parent, QString name,
                                                    std::int64_t size) {
  QPointer<OfmLargeFileDialog> dialog = new OfmLargeFileDialog(name, size, parent);
  int result = co_await dialogs.show(*dialog);
  // Without a dialog the code is not looked at, and the file is not opened.
  if (!dialog) co_return OfmLargeFileAnswer::cancel;
  dialog->deleteLater();
  co_return OfmLargeFileDialog::answerFor(result);
}

// `icon` must be a QStyle::StandardPixmap value, as makeIconHeading() casts it back to that type
// without a check.
OfmConfirmDialog::OfmConfirmDialog(const QString& title, const QString& text, const QString& confirmText,
                                   int icon, QWidget* parent)
    : QDialog(parent), text_(text) {
  setWindowTitle(title);
  setModal(true);
  setMinimumWidth(420);
  auto* column = new QVBoxLayout(this);
  column->addLayout(makeIconHeading(style(), icon, title, this));
  QLabel* body = makePlainLabel(text, this);
  body->setObjectName(QStringLiteral("text"));
  body->setWordWrap(true);
  column->addWidget(body);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  QPushButton* cancel = makeButton(QStringLiteral("Cancel"), "cancelButton", this);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel);
  confirm_ = makePrimaryButton(confirmText, "confirmButton", this);
  // Replaces the whole style sheet that makePrimaryButton() set, so the button is filled in the
  // error colour but is still the dialog's default.
  confirm_->setStyleSheet(theme::filledButtonStyle(theme::kError, theme::kDialogButtonPadding));
  connect(confirm_, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(confirm_);
  column->addLayout(buttons);
  // The confirming button has the focus from the start, so Enter confirms and Escape cancels.
  confirm_->setFocus();
}

// The strings are values for the same reason as in askOfmText(): the body may run after the
// caller's own are gone.
asio::awaitable<bool> askOfmConfirm(DialogService& dialogs, QWidget* parent, QString title, QString text,
                                    QString confirmText, int icon) {
  QPointer<OfmConfirmDialog> dialog = new OfmConfirmDialog(title, text, confirmText, icon, parent);
  int result = co_await dialogs.show(*dialog);
  if (!dialog) co_return false;
  dialog->deleteLater();
  // `result` is a plain copy, so it can still be read after the deletion was scheduled.
  co_return result == QDialog::Accepted;
}

}  // namespace ternova
