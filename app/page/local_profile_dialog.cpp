/*
 * Builds the modal form for a new local terminal profile and runs it from the page: show it, read
 * its fields, save the profile and perhaps launch it. The dialog neither checks nor stores what
 * was typed; it closes with a result code, which resultFor() translates, and emits browseRequested
 * for the page to answer. The page's coroutines watch page and dialog through QPointers, because
 * either can be destroyed during a co_await. The texts have to be read after the dialog closes and
 * before it is deleted.
 */
#include "page/local_profile_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "base/exception.h"
#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "bridge/dialog_service.h"
#include "bridge/file_dialogs.h"
#include "bridge/platform_channels.h"
#include "page/terminal_page.h"
#include "widgets/floating_message.h"
#include "widgets/glyphs.h"
#include "widgets/labeled_field.h"
#include "widgets/plain_text.h"
#include "widgets/theme.h"

namespace ternova {
LocalProfileDialog::LocalProfileDialog(const QString& defaultShell, QWidget* parent)
    : QDialog(parent),
      name_(new LabeledField(QStringLiteral("Profile Name"), this)),
      shell_(new LabeledField(QStringLiteral("Shell"), this)),
      workingDirectory_(new LabeledField(QStringLiteral("Working Directory (optional)"), this)),
      browse_(new QToolButton),
      cancel_(new QPushButton(QStringLiteral("Cancel"), this)),
      save_(new QPushButton(QStringLiteral("Save"), this)),
      saveAndLaunch_(new QPushButton(QStringLiteral("Save && Launch"), this)) {
  setObjectName(QStringLiteral("localProfileDialog"));
  setWindowTitle(QStringLiteral("New Local Terminal"));
  setModal(true);
  setFixedWidth(kWidth);

  // The title: a terminal icon and the dialog's name.
  QHBoxLayout* headingRow = theme::dialogHeading(this, glyphIcon(Glyph::terminal, theme::kSecondary, 20),
                                                 QStringLiteral("New Local Terminal"));

  name_->setObjectName(QStringLiteral("localProfileName"));
  name_->setHint(QStringLiteral("e.g. project-shell"));
  shell_->setObjectName(QStringLiteral("localProfileShell"));
  shell_->lineEdit()->setText(defaultShell);
  shell_->setHint(defaultShell);
  workingDirectory_->setObjectName(QStringLiteral("localProfileWorkingDirectory"));
  workingDirectory_->setHint(QStringLiteral("defaults to home"));
  browse_->setObjectName(QStringLiteral("browseDirectoryButton"));
  browse_->setToolTip(QStringLiteral("Browse for directory"));
  browse_->setIcon(glyphIcon(Glyph::folders, theme::kPrimary, 16));
  browse_->setAutoRaise(true);
  browse_->setCursor(Qt::PointingHandCursor);
  workingDirectory_->setTrailingWidget(browse_);
  connect(browse_, &QToolButton::clicked, this, &LocalProfileDialog::browseRequested);

  cancel_->setObjectName(QStringLiteral("cancelButton"));
  save_->setObjectName(QStringLiteral("saveButton"));
  saveAndLaunch_->setObjectName(QStringLiteral("saveAndLaunchButton"));
  // Push buttons in a QDialog are auto-default and would take over Enter once focused; switching
  // that off for these two leaves "Save && Launch" as the default button.
  cancel_->setAutoDefault(false);
  save_->setAutoDefault(false);
  saveAndLaunch_->setDefault(true);
  saveAndLaunch_->setStyleSheet(
      theme::filledButtonStyle(theme::kPrimary, theme::kProfileDialogButtonPadding));
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // done() closes the dialog with the given code. The codes 2 and 3 stay clear of QDialog's own
  // Rejected (0) and Accepted (1), so the three ways of closing can be told apart.
  connect(save_, &QPushButton::clicked, this, [this] { done(kSave); });
  connect(saveAndLaunch_, &QPushButton::clicked, this, [this] { done(kSaveAndLaunch); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(save_);
  buttons->addWidget(saveAndLaunch_);

  auto* column = new QVBoxLayout(this);
  column->setSpacing(theme::kSpacingXl);
  column->addLayout(headingRow);
  column->addWidget(name_);
  column->addWidget(shell_);
  column->addWidget(workingDirectory_);
  column->addLayout(buttons);

  // The name comes first.
  setTabOrder(name_->lineEdit(), shell_->lineEdit());
  setTabOrder(shell_->lineEdit(), workingDirectory_->lineEdit());
  name_->lineEdit()->setFocus(Qt::OtherFocusReason);
}

// Code 2 gives launch = false and code 3 gives launch = true. The 0 left by reject() falls through
// to nullopt, so a cancelled dialog is not taken for a save.
std::optional<LocalProfileDialogResult> LocalProfileDialog::resultFor(int resultCode) {
  if (resultCode == kSave) return LocalProfileDialogResult{false};
  if (resultCode == kSaveAndLaunch) return LocalProfileDialogResult{true};
  return std::nullopt;
}

QString LocalProfileDialog::name() const {
  return name_->lineEdit()->text();
}

QString LocalProfileDialog::shell() const {
  return shell_->lineEdit()->text();
}

QString LocalProfileDialog::workingDirectory() const {
  return workingDirectory_->lineEdit()->text();
}

void LocalProfileDialog::setWorkingDirectory(const QString& path) {
  workingDirectory_->lineEdit()->setText(path);
}

// Waits for the platform's directory picker and returns its answer. An exception from it does not
// reach the caller: it becomes a console line and a nullopt result, so the browse handler needs no
// error handling for it.
asio::awaitable<std::optional<QString>> TernovaTerminalPage::pickDirectory() {
  QPointer<TernovaTerminalPage> self(this);
  std::optional<QString> chosen;
  std::optional<QString> failure;
  try {
    FileDialogs dialogs(app_.channels());
    asio::awaitable<std::optional<QString>> picking = dialogs.getDirectoryPath();
    chosen = co_await std::move(picking);
  } catch (...) {
    // The text has to be made inside the handler, because std::current_exception() is null once
    // the handler has been left.
    failure = QString::fromStdString(trel::describeError(std::current_exception()));
  }
  if (failure) {
    // self is tested before disposed_, since disposed_ is a member and must not be read once the
    // page is destroyed. With the page gone the failure is dropped silently.
    if (self && !disposed_)
      appendTerminal(QStringLiteral("[Error] Could not open directory picker: ") + *failure);
    co_return std::nullopt;
  }
  co_return chosen;
}

// Takes a new profile from the dialog to the store. Each early return leaves the store as it was:
// no session manager, a dialog that was destroyed or cancelled, a missing name or shell. Failures
// the user can act on are written to the console.
asio::awaitable<void> TernovaTerminalPage::newLocalProfileDialog() {
  QPointer<TernovaTerminalPage> self(this);

  // Without the session manager there is nothing to launch into.
  if (!muxManager_) {
    appendTerminal(
        QStringLiteral("[Error] Local terminals are only available on desktop (macOS, Linux, Windows)."));
    FloatingMessage::showFailure(this, QStringLiteral("Local terminals are only available on desktop."), 360);
    co_return;
  }

  // Parented, so it goes with the window (which then counts as no result).
  QPointer<LocalProfileDialog> dialog = new LocalProfileDialog(QString::fromStdString(defaultShell()), this);
  // A signal handler cannot wait, so the picker runs as an action of its own while the dialog
  // stays open. The user may close the dialog before the picker answers, which is why the dialog
  // pointer is captured as a QPointer and tested again before the path is filled in.
  connect(dialog, &LocalProfileDialog::browseRequested, this, [self, dialog] {
    if (!self) return;
    self->app().actions().run([self, dialog]() -> asio::awaitable<void> {
      if (!self) co_return;
      asio::awaitable<std::optional<QString>> picking = self->pickDirectory();
      std::optional<QString> path = co_await std::move(picking);
      if (path && dialog) dialog->setWorkingDirectory(*path);
    });
  });
  asio::awaitable<int> showing = app_.dialogs().show(*dialog);
  const int code = co_await std::move(showing);
  // The dialog is a child of the page, so destroying the page destroys it too. This test therefore
  // has to come before the fields are read.
  if (!dialog) co_return;
  const std::optional<LocalProfileDialogResult> result = LocalProfileDialog::resultFor(code);
  // The texts are copied while the dialog still exists. Trimming turns a name of nothing but
  // spaces into an empty one, which is refused below.
  const std::string name = dialog->name().trimmed().toStdString();
  const std::string shell = dialog->shell().trimmed().toStdString();
  const std::string workingDirectory = dialog->workingDirectory().trimmed().toStdString();
  // The page is the dialog's parent and would otherwise keep each closed dialog until the page
  // itself is destroyed.
  dialog->deleteLater();

  // Cancelled, or the page went while the dialog was open.
  if (!result || !self || disposed_) co_return;

  // The working directory may stay empty; planLocalTerminal() reads an empty one as none.
  if (name.empty() || shell.empty()) {
    appendTerminal(QStringLiteral("[Error] Local profile needs a name and a shell."));
    FloatingMessage::showFailure(this, QStringLiteral("Local profile needs a name and a shell."), 360);
    co_return;
  }

  LocalTerminalProfile profile;
  profile.name = name;
  profile.shell = shell;
  profile.workingDirectory = workingDirectory;
  try {
    // A failed save returns from the handler, so a profile that was not stored is neither
    // announced nor launched.
    ternovaDirectory_.upsertProfileSync(profile);
  } catch (const std::exception& e) {
    appendTerminal(QStringLiteral("[Error] Failed to save local profile: ") +
                   QString::fromStdString(trel::describeError(e)));
    co_return;
  }
  loadTernovaProfiles();
  appendTerminal(QStringLiteral("[Info] Saved local profile \"") + QString::fromStdString(name) +
                 QStringLiteral("\" to ~/.ternova/profiles.json"));

  // "Save & Launch" opens the terminal right away.
  if (result->launch) {
    // The terminal opens from the same trimmed values that were just saved.
    asio::awaitable<void> opening = openLocalTerminal(profile);
    co_await std::move(opening);
  }
}

}  // namespace ternova
