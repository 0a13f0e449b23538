/*
 * Sets the application's name and quit behaviour once, on construction, as a child object of the
 * application.
 */
#include "app_delegate.h"

#include <QApplication>

namespace ternova::host {

AppDelegate::AppDelegate(QApplication& application) : QObject(&application) {
  application.setApplicationName(QStringLiteral("Ternova"));
  application.setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
}

}  // namespace ternova::host
