/*
 * Asks whether to save a file's unsaved text and turns the way the dialog ends into one of three
 * choices. The coroutine creates the dialog, waits for its result code through the dialog service,
 * and maps that code with a static function. The buttons only end the dialog with a code; saving
 * or discarding is left to the caller.
 */
#include "widgets/unsaved_changes_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "bridge/dialog_service.h"
#include "widgets/plain_text.h"
#include "widgets/theme.h"

namespace ternova {

UnsavedChangesDialog::UnsavedChangesDialog(const QString& fileName, const QString& actionLabel,
                                           QWidget* parent)
    : QDialog(parent) {
  const QString title = QStringLiteral("Save changes to ") + fileName + QStringLiteral("?");
  setWindowTitle(title);
  setModal(true);

  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(28, 28));
  QLabel* heading = makePlainLabel(title, this);
  QFont headingFont = heading->font();
  // Scales the label's own size, so a 10-point font gives a 12-point heading.
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.2);
  headingFont.setWeight(QFont::DemiBold);
  heading->setFont(headingFont);
  heading->setWordWrap(true);
  auto* headingRow = new QHBoxLayout;
  headingRow->addWidget(icon, 0, Qt::AlignTop);
  headingRow->addWidget(heading, 1);

  QLabel* text = makePlainLabel(QStringLiteral("Your changes will be lost if you don't save them before ") +
                                    actionLabel + QStringLiteral("."),
                                this);
  text->setWordWrap(true);

  auto* dontSave = new QPushButton(QStringLiteral("Don't Save"), this);
  dontSave->setObjectName(QStringLiteral("dontSaveButton"));
  dontSave->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(theme::css(theme::kError)));
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  auto* save =
      new QPushButton(style()->standardIcon(QStyle::SP_DialogSaveButton), QStringLiteral("Save"), this);
  save->setObjectName(QStringLiteral("saveButton"));
  // Enter presses Save unless another button has the focus.
  save->setDefault(true);
  save->setStyleSheet(theme::filledButtonStyle(theme::kPrimary, theme::kDialogButtonPadding));
  // Ends with 2, distinct from QDialog's own codes: 1 for accepted, which is kSave, and 0 for
  // rejected, which Cancel gives.
  connect(dontSave, &QPushButton::clicked, this, [this] { done(kDiscard); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(save, &QPushButton::clicked, this, [this] { done(kSave); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(dontSave);
  buttons->addWidget(cancel);
  buttons->addWidget(save);

  auto* column = new QVBoxLayout(this);
  column->addLayout(headingRow);
  column->addWidget(text);
  column->addLayout(buttons);
}

// Codes without a match, such as 0 from Escape, fall through to cancel, so an unexpected code
// can't discard text. Being static, it works after the dialog is gone.
UnsavedChangesChoice UnsavedChangesDialog::choiceFor(int resultCode) {
  if (resultCode == kSave) return UnsavedChangesChoice::save;
  if (resultCode == kDiscard) return UnsavedChangesChoice::discard;
  return UnsavedChangesChoice::cancel;
}

// The strings are taken by value because the coroutine's frame must own them once the caller's are
// gone.
asio::awaitable<UnsavedChangesChoice> confirmUnsavedChanges(DialogService& dialogs, QWidget* parent,
                                                            QString fileName, QString actionLabel) {
  // Parented, so it goes with the window; then the question counts as cancelled.
  QPointer<UnsavedChangesDialog> dialog = new UnsavedChangesDialog(fileName, actionLabel, parent);
  int result = co_await dialogs.show(*dialog);
  // The pointer is null if the parent deleted the dialog during the wait. Otherwise deletion is
  // left to the event loop, as a call of the dialog's own may still be running.
  if (dialog) dialog->deleteLater();
  co_return UnsavedChangesDialog::choiceFor(result);
}

}  // namespace ternova
