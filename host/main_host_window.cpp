#include "main_host_window.h"

#include "qt_file_dialog_service.h"
#include "ternova_app.h"

namespace ternova::host {

void MainHostWindow::attachApp(TernovaApp& app) {
  QWidget* root = app.createRootView();
  QRect frame = geometry();
  setCentralWidget(root);
  setGeometry(frame);
  QtFileDialogService::registerWith(app.channels(), this,
                                    [&app]() -> DialogService& { return app.dialogs(); });
  setWindowTitle(QString::fromUtf8(kTitle));
}

}  // namespace ternova::host
