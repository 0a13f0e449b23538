/*
 * Builds the modal form for a two-pane file manager profile and runs the page's flow around it.
 * The page gathers the selectable hosts, fills the form from an existing profile if there is one,
 * and awaits the dialog's result code. It then copies the fields out, writes the profile and, on
 * request, opens it. The dialog saves nothing itself: its buttons only end it with a code, and a
 * browse click is passed to the page as a signal carrying the side. Because the page or the dialog
 * can vanish while the coroutine waits, both are held in QPointers and checked after each wait
 * that is followed by further use.
 */
#include "page/file_manager_profile_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "base/exception.h"
#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "bridge/dialog_service.h"
#include "bridge/platform_channels.h"
#include "page/file_manager_tabs.h"
#include "page/local_profile_dialog.h"
#include "page/terminal_page.h"
#include "widgets/glyphs.h"
#include "widgets/labeled_field.h"
#include "widgets/plain_text.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

QLabel* sectionTitle(const QString& text, QWidget* parent) {
  QLabel* label = makePlainLabel(text, parent);
  // Changing a copy of the label's own font keeps its family and size; only the weight differs.
  QFont font = label->font();
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(theme::css(theme::kPrimary)));
  return label;
}

}  // namespace

// Each entry of `choices` pairs the shown text with the value stored behind it. The values are
// what endpoint() returns and setEndpoint() searches for, so they have to match what the page
// later compares and saves.
FileManagerProfileDialog::FileManagerProfileDialog(bool editing,
                                                   std::vector<std::pair<QString, QString>> choices,
                                                   QWidget* parent)
    : QDialog(parent),
      name_(new LabeledField(QStringLiteral("Profile Name"), this)),
      cancel_(new QPushButton(QStringLiteral("Cancel"), this)),
      save_(new QPushButton(QStringLiteral("Save"), this)),
      saveAndLaunch_(new QPushButton(QStringLiteral("Save && Launch"), this)) {
  const QString title =
      editing ? QStringLiteral("Edit File Manager Profile") : QStringLiteral("New Orthodox File Manager");
  setObjectName(QStringLiteral("fileManagerProfileDialog"));
  setWindowTitle(title);
  setModal(true);
  setFixedWidth(kWidth);

  QHBoxLayout* headingRow = theme::dialogHeading(this, glyphIcon(Glyph::folders, theme::kPrimary, 20), title);

  name_->setObjectName(QStringLiteral("fileManagerProfileName"));
  name_->setHint(QStringLiteral("e.g. prod-deploy, local-files"));

  auto* column = new QVBoxLayout(this);
  column->setSpacing(theme::kSpacingXl);
  column->addLayout(headingRow);
  column->addWidget(name_);

  // Indexed by side, like endpoint_, path_ and browse_, so the side constants must stay 0 and 1;
  // the tab order below uses those literals too. The name also prefixes the object names, e.g.
  // "leftEndpointBox".
  const char* sideNames[] = {"left", "right"};
  for (int side = kLeft; side <= kRight; ++side) {
    const auto index = static_cast<std::size_t>(side);
    const QString sideName = QString::fromLatin1(sideNames[index]);
    column->addWidget(
        sectionTitle(side == kLeft ? QStringLiteral("Left Pane") : QStringLiteral("Right Pane"), this));

    auto* endpointLabel = makePlainLabel(QStringLiteral("Endpoint"), this);
    endpointLabel->setStyleSheet(QStringLiteral("color: %1;").arg(theme::css(theme::kDimText)));
    auto* box = new QComboBox(this);
    box->setObjectName(sideName + QStringLiteral("EndpointBox"));
    // Added first, so a fresh box starts on the local machine: a combo box selects the first item
    // it receives.
    box->addItem(QStringLiteral("Local Machine"), QString::fromLatin1(kLocalChoice));
    for (const auto& [text, value] : choices) box->addItem(text, value);
    endpointLabel->setBuddy(box);
    auto* endpointRow = new QHBoxLayout;
    endpointRow->setSpacing(theme::kSpacing);
    endpointRow->addWidget(endpointLabel);
    endpointRow->addWidget(box, 1);
    column->addLayout(endpointRow);
    endpoint_[index] = box;

    auto* path = new LabeledField(QStringLiteral("Initial Path (optional)"), this);
    path->setObjectName(sideName + QStringLiteral("PathField"));
    path->setHint(QStringLiteral("defaults to home directory (~)"));
    auto* browse = new QToolButton;
    browse->setObjectName(sideName + QStringLiteral("BrowseButton"));
    browse->setToolTip(QStringLiteral("Browse local directory"));
    browse->setIcon(glyphIcon(Glyph::folders, theme::kPrimary, 16));
    browse->setAutoRaise(true);
    browse->setCursor(Qt::PointingHandCursor);
    path->setTrailingWidget(browse);
    column->addWidget(path);
    path_[index] = path;
    browse_[index] = browse;

    connect(browse, &QToolButton::clicked, this, [this, side] { emit browseRequested(side); });
    // Connected only after the box is filled. The first addItem already changes the current index,
    // and syncBrowseButtons() walks both sides, so an earlier connection would reach widgets that
    // have not been created yet.
    connect(box, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { syncBrowseButtons(); });
  }

  cancel_->setObjectName(QStringLiteral("cancelButton"));
  save_->setObjectName(QStringLiteral("saveButton"));
  saveAndLaunch_->setObjectName(QStringLiteral("saveAndLaunchButton"));
  // Push buttons in a dialog are auto-default and would take over the Enter key when focused.
  // Switching that off here leaves "Save & Launch" as the dialog's default button.
  cancel_->setAutoDefault(false);
  save_->setAutoDefault(false);
  saveAndLaunch_->setDefault(true);
  saveAndLaunch_->setStyleSheet(
      theme::filledButtonStyle(theme::kPrimary, theme::kProfileDialogButtonPadding));
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // The code passed to done() is what the page's wait yields; LocalProfileDialog::resultFor()
  // turns it back into a result there.
  connect(save_, &QPushButton::clicked, this, [this] { done(LocalProfileDialog::kSave); });
  connect(saveAndLaunch_, &QPushButton::clicked, this, [this] { done(LocalProfileDialog::kSaveAndLaunch); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(save_);
  buttons->addWidget(saveAndLaunch_);
  column->addLayout(buttons);

  // Chained pair by pair in visual order: name, left endpoint, left path, right endpoint, right
  // path. Each call places its second widget after the first, so the order of the calls matters.
  setTabOrder(name_->lineEdit(), endpoint_[0]);
  setTabOrder(endpoint_[0], path_[0]->lineEdit());
  setTabOrder(path_[0]->lineEdit(), endpoint_[1]);
  setTabOrder(endpoint_[1], path_[1]->lineEdit());
  // Needed once by hand, because the boxes were filled before their change signals were connected.
  syncBrowseButtons();
  if (!editing) name_->lineEdit()->setFocus(Qt::OtherFocusReason);
}

// Shows a side's browse button only while its endpoint is the local machine, since the button
// picks a local directory. The path text is left alone when the endpoint changes.
void FileManagerProfileDialog::syncBrowseButtons() {
  for (int side = kLeft; side <= kRight; ++side) {
    browseButton(side)->setVisible(endpoint(side) == QLatin1String(kLocalChoice));
  }
}

QString FileManagerProfileDialog::name() const {
  return name_->lineEdit()->text();
}

void FileManagerProfileDialog::setName(const QString& name) {
  name_->lineEdit()->setText(name);
}

// Returns the value stored with the item, not its visible text, so the "SSH: " prefix never ends
// up in a saved alias.
QString FileManagerProfileDialog::endpoint(int side) const {
  return endpointBox(side)->currentData().toString();
}

void FileManagerProfileDialog::setEndpoint(int side, const QString& value) {
  // findData() gives -1 for a value that is not in the box; the selection then stays as it was.
  const int index = endpointBox(side)->findData(value);
  if (index >= 0) endpointBox(side)->setCurrentIndex(index);
  // Called explicitly because choosing the index that is already current emits no change signal.
  syncBrowseButtons();
}

QString FileManagerProfileDialog::path(int side) const {
  return pathField(side)->lineEdit()->text();
}

void FileManagerProfileDialog::setPath(int side, const QString& path) {
  pathField(side)->lineEdit()->setText(path);
}

// ---------------------------------------------------------------------------
// The page's side

void TernovaTerminalPage::startNewFileManagerProfileDialog(std::optional<FileManagerProfile> existing) {
  // The closure holds its own copy of the profile and a guarded pointer, so it does not depend on
  // this call's arguments, and it does nothing if the page is gone when it starts.
  app_.actions().run([self = QPointer<TernovaTerminalPage>(this), existing]() -> asio::awaitable<void> {
    if (!self) co_return;
    asio::awaitable<void> editing = self->newFileManagerProfileDialog(existing);
    co_await std::move(editing);
  });
}

// Shows the dialog, then validates, saves and optionally launches. Without `existing` the form
// starts blank; with it, the fields are prefilled and a changed name counts as a rename.
asio::awaitable<void> TernovaTerminalPage::newFileManagerProfileDialog(
    std::optional<FileManagerProfile> existing) {
  QPointer<TernovaTerminalPage> self(this);
  const QString local = QString::fromLatin1(FileManagerProfileDialog::kLocalChoice);
  auto choiceOf = [&local](const FileManagerPaneConfig& pane) {
    return pane.isSsh() ? QString::fromStdString(pane.sshProfileAlias) : local;
  };

  // Every configured alias, then the profile's own ones that are no
  // longer configured, so that they stay selectable.
  std::vector<std::pair<QString, QString>> choices;
  // Skips aliases already listed. With hosts "web" and "db" and a profile using "web" and "old",
  // the choices become web, db, old.
  auto addChoice = [&choices](const std::string& alias) {
    const QString value = QString::fromStdString(alias);
    const bool known = std::any_of(choices.begin(), choices.end(),
                                   [&value](const auto& choice) { return choice.second == value; });
    // Only the visible text is reduced to one line; the value keeps the alias exactly, as it is
    // compared and saved.
    if (!known) choices.emplace_back(QStringLiteral("SSH: ") + oneLineText(value), value);
  };
  for (const ConfigHostItem& host : configHosts_) addChoice(host.alias);
  if (existing) {
    if (existing->left.isSsh()) addChoice(existing->left.sshProfileAlias);
    if (existing->right.isSsh()) addChoice(existing->right.sshProfileAlias);
  }

  // Parented, so it goes with the window (which then counts as no result).
  QPointer<FileManagerProfileDialog> dialog =
      new FileManagerProfileDialog(existing.has_value(), std::move(choices), this);
  // The boxes already hold the profile's own aliases here, which matters because setEndpoint()
  // ignores values it cannot find.
  if (existing) {
    dialog->setName(QString::fromStdString(existing->name));
    dialog->setEndpoint(FileManagerProfileDialog::kLeft, choiceOf(existing->left));
    dialog->setEndpoint(FileManagerProfileDialog::kRight, choiceOf(existing->right));
    dialog->setPath(FileManagerProfileDialog::kLeft, QString::fromStdString(existing->left.initialPath));
    dialog->setPath(FileManagerProfileDialog::kRight, QString::fromStdString(existing->right.initialPath));
  }
  connect(dialog, &FileManagerProfileDialog::browseRequested, this, [self, dialog](int side) {
    if (!self) return;
    // Picking runs as an action of its own, while this coroutine stays suspended waiting for the
    // dialog.
    self->app().actions().run([self, dialog, side]() -> asio::awaitable<void> {
      if (!self) co_return;
      asio::awaitable<std::optional<QString>> picking = self->pickDirectory();
      std::optional<QString> path = co_await std::move(picking);
      // The path field keeps its text when no directory comes back, and the dialog may have closed
      // in the meantime.
      if (path && dialog) dialog->setPath(side, *path);
    });
  });
  asio::awaitable<int> showing = app_.dialogs().show(*dialog);
  const int code = co_await std::move(showing);
  if (!dialog) co_return;

  const std::optional<LocalProfileDialogResult> result = LocalProfileDialog::resultFor(code);
  const std::string name = dialog->name().trimmed().toStdString();
  const std::string leftPath = dialog->path(FileManagerProfileDialog::kLeft).trimmed().toStdString();
  const std::string rightPath = dialog->path(FileManagerProfileDialog::kRight).trimmed().toStdString();
  const QString leftChoice = dialog->endpoint(FileManagerProfileDialog::kLeft);
  const QString rightChoice = dialog->endpoint(FileManagerProfileDialog::kRight);
  // Reached for every result, cancelling included, and only after the fields have been copied out.
  dialog->deleteLater();
  // `self` is tested before `disposed_`, which is a member and can be read only while the page
  // exists.
  if (!result || !self || disposed_) co_return;

  // The name was trimmed above, so one made only of spaces is refused as well. Empty paths are
  // accepted.
  if (name.empty()) {
    appendTerminal(QStringLiteral("[Error] File manager profile needs a name."));
    co_return;
  }

  // Each pane: this machine, or a configured host.
  auto paneOf = [&local](const QString& choice, const std::string& path) {
    FileManagerPaneConfig pane;
    // A local choice keeps the pane's default type and sets no alias; only the path is filled in.
    if (choice != local) {
      pane.type = FileManagerPaneType::kSsh;
      pane.sshProfileAlias = choice.toStdString();
    }
    pane.initialPath = path;
    return pane;
  };
  FileManagerProfile profile;
  profile.name = name;
  profile.left = paneOf(leftChoice, leftPath);
  profile.right = paneOf(rightChoice, rightPath);

  // A renamed profile is written under its new name before the old entry
  // goes, so that a failed write never loses it.
  try {
    ternovaDirectory_.upsertFileManagerSync(profile);
    // Renaming "a" to "b" writes "b", then removes "a"; an unchanged name skips the removal. If
    // the removal throws, both entries remain and the error is reported.
    if (existing && existing->name != name) ternovaDirectory_.removeFileManagerSync(existing->name);
  } catch (const std::exception& e) {
    appendTerminal(QStringLiteral("[Error] Failed to save file manager profile: ") +
                   QString::fromStdString(trel::describeError(e)));
    co_return;
  }
  // Reached only when the writes above did not throw, so a failed save neither reloads the
  // profiles nor launches anything.
  loadTernovaProfiles();
  appendTerminal(QStringLiteral("[Info] Saved file manager profile \"") +
                 oneLineText(QString::fromStdString(name)) + QStringLiteral("\" (") +
                 oneLineText(QString::fromStdString(profile.summaryLabel())) +
                 QStringLiteral(") to ~/.ternova/file_managers.json"));

  // "Save & Launch" opens the profile right away.
  if (result->launch) {
    // The last step on purpose: no member of the page is touched after this wait, so no further
    // check of `self` is needed.
    asio::awaitable<void> opening = openFileManager(profile);
    co_await std::move(opening);
  }
}

}  // namespace ternova
