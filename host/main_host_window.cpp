#include "main_host_window.h"

#include <QCloseEvent>

#include "qt_file_dialog_service.h"
#include "ternova_app.h"

namespace ternova::host {

void MainHostWindow::attachApp(TernovaApp& app) {
  app_ = &app;
  QWidget* root = app.createRootView();
  QRect frame = geometry();
  setCentralWidget(root);
  setGeometry(frame);
  QtFileDialogService::registerWith(app.channels(), this,
                                    [&app]() -> DialogService& { return app.dialogs(); });
  setWindowTitle(QString::fromUtf8(kTitle));
}

void MainHostWindow::closeEvent(QCloseEvent* event) {
  auto closeAgain = [window = QPointer<MainHostWindow>(this)] {
    if (window) QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
  };
  if (app_ && !app_->approveWindowClose(closeAgain)) {
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

}  // namespace ternova::host
