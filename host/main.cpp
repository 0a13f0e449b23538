// The program `ternova`: runs Qt's application loop with the main window that
// hosts the app, and exits with the loop's status.
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include "app_delegate.h"
#include "main_host_window.h"
#include "ternova_app.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  ternova::host::AppDelegate delegate(application);
  ternova::TernovaApp app;

  // The window's initial size and place: 1280 x 800 centred, within the screen.
  ternova::host::MainHostWindow window;
  QRect screen = QGuiApplication::primaryScreen() != nullptr
                     ? QGuiApplication::primaryScreen()->availableGeometry()
                     : QRect(0, 0, 1280, 800);
  QSize size(std::min(1280, screen.width()), std::min(800, screen.height()));
  window.setGeometry(QRect(screen.x() + (screen.width() - size.width()) / 2,
                           screen.y() + (screen.height() - size.height()) / 2, size.width(), size.height()));
  window.attachApp(app);
  window.show();
  return application.exec();
}
