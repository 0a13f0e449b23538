// The host's main window: it places the app's root view, registers the native
// file-dialog service on the app's channel, carries the title "Ternova" and
// keeps its size and position between starts.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <optional>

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

  /// The size a window opens at when it has none kept.
  static constexpr QSize kDefaultSize{1280, 800};

  /// Where the program keeps the window's size and position: "Ternova/window.ini"
  /// in the user's configuration directory.
  static QString defaultPlacementFile();

  /// Gives the window the size and position kept in `settingsFile`, moved onto
  /// an available screen (none kept, or off every screen: the default size
  /// centred on the primary screen); closing the window keeps them there again.
  void keepPlacementIn(const QString& settingsFile);

  /// `saved` shrunk to fit and moved within the screen it overlaps most;
  /// when it overlaps none (or there is none saved), `fallback` centred on the
  /// first screen, shrunk to fit it. `screens` are available areas, primary first.
  static QRect placeOnScreens(std::optional<QRect> saved, const QList<QRect>& screens, QSize fallback);

 protected:
  /// Asks first when an editor tab holds unsaved changes.
  void closeEvent(QCloseEvent* event) override;

 private:
  /// Writes the window's size and position (outside maximised or full-screen
  /// state) into the settings file given to keepPlacementIn, if any.
  void savePlacement();

  QPointer<TernovaApp> app_;
  QString placementFile_;
};

}  // namespace ternova::host
