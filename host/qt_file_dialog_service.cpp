/*
 * Turns a call on the file-dialog channel into one Qt dialog and the user's choice into the reply.
 * The registered handler starts a coroutine for the call, which sets up the dialog, suspends while
 * it is shown and then returns the first selected path. Cancelling or selecting nothing gives a
 * null QVariant, while an unknown method throws PlatformChannelException.
 */
#include "qt_file_dialog_service.h"

#include <QFileDialog>
#include <memory>

#include "bridge/file_dialogs.h"

namespace ternova::host {

void QtFileDialogService::registerWith(PlatformChannels& channels, QWidget* window, Dialogs dialogs) {
  auto service = std::make_shared<QtFileDialogService>(window, std::move(dialogs));
  // The handler's shared pointer keeps the service alive for as long as the channel holds the
  // handler.
  channels.setHandler(file_dialog_channel::kName,
                      [service](const QString& method, const QVariantMap& arguments) {
                        return service->handle(method, arguments);
                      });
}

asio::awaitable<QVariant> QtFileDialogService::handle(QString method, QVariantMap arguments) {
  bool directory = method == QLatin1String(file_dialog_channel::kGetDirectoryPath);
  if (!directory && method != QLatin1String(file_dialog_channel::kOpenFile)) {
    throw PlatformChannelException(
        ("No implementation found for method " + method + " on channel " + file_dialog_channel::kName)
            .toStdString());
  }
  // If the window has been destroyed, the QPointer is null and the dialog has no parent. The
  // coroutine frame owns the dialog, so its selection can still be read after the wait.
  auto dialog = std::make_unique<QFileDialog>(window_.data());
  dialog->setFileMode(directory ? QFileDialog::Directory : QFileDialog::ExistingFile);
  if (directory) dialog->setOption(QFileDialog::ShowDirsOnly, true);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  QString title = arguments.value(file_dialog_channel::kTitle).toString();
  dialog->setWindowTitle(!title.isEmpty() ? title
                         : directory      ? QStringLiteral("Choose Directory")
                                          : QStringLiteral("Open File"));
  QString start = arguments.value(file_dialog_channel::kInitialDirectory).toString();
  if (!start.isEmpty()) dialog->setDirectory(start);

  int result = co_await dialogs_().show(*dialog);
  if (result != QDialog::Accepted) co_return QVariant();
  QStringList chosen = dialog->selectedFiles();
  if (chosen.isEmpty()) co_return QVariant();
  co_return QVariant(chosen.first());
}

}  // namespace ternova::host
