// The host's main window: it places the app's root view, registers the native
// file-dialog service on the app's channel and carries the title "Ternova".
#pragma once

#include <QMainWindow>
#include <QPointer>

namespace ternova {
class TernovaApp;
}

namespace ternova::host {

/// The one window of the program.
class MainHostWindow : public QMainWindow {
  Q_OBJECT

 public:
  /// The window's title.
  static constexpr char kTitle[] = "Ternova";

  explicit MainHostWindow(QWidget* parent = nullptr) : QMainWindow(parent) {}

  /// Attaches the app, once, after the window got its size and position: the
  /// app's root view becomes the window's content without moving or resizing
  /// the window, the file-dialog service is registered on the app's channel,
  /// and the window is titled.
  void attachApp(TernovaApp& app);

 protected:
  /// Asks first when an editor tab holds unsaved changes.
  void closeEvent(QCloseEvent* event) override;

 private:
  QPointer<TernovaApp> app_;
};

}  // namespace ternova::host
