// The program `ternova`: runs Qt's application loop with the main window that
// hosts the app, and exits with the loop's status.
#include <QApplication>

#include "app_delegate.h"
#include "main_host_window.h"
#include "ternova_app.h"

int main(int argc, char** argv) {
  // Nothing in the app draws with OpenGL: windows that are plain raster surfaces
  // spare the start the loading of the OpenGL driver (tens of milliseconds, more
  // with a software renderer) before the window can be mapped.
  QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
  QApplication application(argc, argv);
  ternova::host::AppDelegate delegate(application);
  ternova::TernovaApp app;

  // The window opens where it was closed last, on screen; the first time,
  // 1280 x 800 centred.
  ternova::host::MainHostWindow window;
  window.keepPlacementIn(ternova::host::MainHostWindow::defaultPlacementFile());
  window.attachApp(app);
  window.show();
  return application.exec();
}
