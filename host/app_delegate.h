// The application delegate: how the application behaves as a whole.
#pragma once

#include <QObject>

class QApplication;

namespace ternova::host {

/// Configures the application: it quits when its last window closes.
class AppDelegate : public QObject {
  Q_OBJECT

 public:
  /// Applies the delegate's answers to `application`.
  explicit AppDelegate(QApplication& application);

  /// True: closing the last window ends the process.
  static constexpr bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
};

}  // namespace ternova::host
