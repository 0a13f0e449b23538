/*
 * Asks the user whether an unlisted host key should be trusted and turns the answer into a bool
 * for a coroutine. confirmHostKey creates the dialog, waits while DialogService shows it, and
 * compares the result code with kTrust. The constructor wires the two buttons to those codes, so
 * any outcome other than a click on the trust button, including the dialog's destruction during
 * the wait, comes back as false.
 */
#include "widgets/host_key_dialog.h"

#include <QFontDatabase>
#include <QGridLayout>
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

HostKeyDialog::HostKeyDialog(const HostKeyQuestion& question, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Unknown host key"));
  setModal(true);
  setMinimumWidth(560);

  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(28, 28));
  QLabel* heading = makePlainLabel(QStringLiteral("Unknown host key"), this);
  QFont headingFont = heading->font();
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.2);
  headingFont.setWeight(QFont::DemiBold);
  heading->setFont(headingFont);
  auto* headingRow = new QHBoxLayout;
  headingRow->addWidget(icon, 0, Qt::AlignTop);
  headingRow->addWidget(heading, 1);

  // Used in both the sentence and the Host row, so the two cannot differ. Host "alpha" with port
  // 22 reads "alpha:22".
  const QString target = question.host + QLatin1Char(':') + QString::number(question.port);
  QLabel* text = makePlainLabel(QStringLiteral("The authenticity of ") + target +
                                    QStringLiteral(" cannot be established: known_hosts has no key for it. "
                                                   "Compare the fingerprint with the one the host's "
                                                   "administrator gave you before trusting it."),
                                this);
  text->setWordWrap(true);

  const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Makes the right-hand cells: fixed-width text that can be selected with the mouse for copying,
  // under an object name by which findChild can reach it. It captures by reference, so it must not
  // outlive the constructor.
  auto value = [&](const QString& shown, const char* name) {
    QLabel* label = makePlainLabel(shown, this);
    label->setObjectName(QString::fromLatin1(name));
    label->setFont(mono);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
  };
  auto* facts = new QGridLayout;
  facts->setHorizontalSpacing(12);
  facts->addWidget(makePlainLabel(QStringLiteral("Host"), this), 0, 0);
  facts->addWidget(value(target, "hostKeyTarget"), 0, 1);
  facts->addWidget(makePlainLabel(QStringLiteral("Key type"), this), 1, 0);
  facts->addWidget(value(question.keyType, "hostKeyType"), 1, 1);
  facts->addWidget(makePlainLabel(QStringLiteral("Fingerprint"), this), 2, 0);
  facts->addWidget(value(question.fingerprint, "hostKeyFingerprint"), 2, 1);
  facts->setColumnStretch(1, 1);

  QLabel* ask = makePlainLabel(QStringLiteral("Trust this key and add it to known_hosts?"), this);

  refuse_ = new QPushButton(QStringLiteral("Don't Trust"), this);
  refuse_->setObjectName(QStringLiteral("refuseHostKeyButton"));
  trust_ = new QPushButton(QStringLiteral("Trust Host"), this);
  trust_->setObjectName(QStringLiteral("trustHostKeyButton"));
  // Buttons in a dialog are auto-default unless told otherwise and become the default when they
  // get focus. Turning this off keeps Enter's default on the refusing button.
  trust_->setAutoDefault(false);
  trust_->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(theme::css(theme::kError)));
  // Enter refuses: trusting takes a deliberate click.
  refuse_->setDefault(true);
  // Space presses the focused button, so focus starts on the refusing one as well.
  refuse_->setFocus(Qt::OtherFocusReason);
  // reject ends the dialog with QDialog::Rejected, the same code Escape gives, which differs from
  // kTrust.
  connect(refuse_, &QPushButton::clicked, this, &QDialog::reject);
  connect(trust_, &QPushButton::clicked, this, [this] { done(kTrust); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(trust_);
  buttons->addWidget(refuse_);

  auto* column = new QVBoxLayout(this);
  // Wrapped text gets the height it needs at the dialog's width.
  column->setSizeConstraint(QLayout::SetMinimumSize);
  // The rows were created without a parent; adding them here hands their ownership to the column.
  column->addLayout(headingRow);
  column->addWidget(text);
  column->addLayout(facts);
  column->addWidget(ask);
  column->addLayout(buttons);
}

// The question is taken by value because the coroutine starts running only when awaited, when a
// caller's temporary could be gone. The service is held by reference and has to outlive the wait.
asio::awaitable<bool> confirmHostKey(DialogService& dialogs, QWidget* parent, HostKeyQuestion question) {
  // Parented, so it goes with the window; the question then counts as refused.
  QPointer<HostKeyDialog> dialog = new HostKeyDialog(question, parent);
  int result = co_await dialogs.show(*dialog);
  // The parent may have deleted the dialog during the wait. The QPointer is then null, so this
  // check must come before any further use of the dialog, and the result is ignored.
  if (!dialog) co_return false;
  // Deletion is left to the event loop, so dialog code that is still on the call stack can finish
  // first.
  dialog->deleteLater();
  co_return result == HostKeyDialog::kTrust;
}

}  // namespace ternova
