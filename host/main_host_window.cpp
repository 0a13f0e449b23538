/*
 * Restores the window's placement, hosts the app's root view and saves the placement on closing. A
 * rectangle read from the settings file is fitted to the screens present now, so one kept from a
 * screen since removed still ends up visible. keepPlacementIn comes before attachApp, which
 * preserves the geometry it finds, and it also records the file path without which closing saves
 * nothing. A close goes to the app for approval first, and only an approved one writes the
 * placement.
 */
#include "main_host_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <algorithm>

#include "qt_file_dialog_service.h"
#include "ternova_app.h"

namespace ternova::host {
namespace {

constexpr char kGeometryKey[] = "window/geometry";

/// The available areas of the screens, primary first.
QList<QRect> availableScreens() {
  QList<QRect> areas;
  if (QScreen* primary = QGuiApplication::primaryScreen()) areas.append(primary->availableGeometry());
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen != QGuiApplication::primaryScreen()) areas.append(screen->availableGeometry());
  }
  return areas;
}

/// `size` no larger than `area`, and its top-left corner where it keeps the
/// rectangle inside `area` and as close as possible to `topLeft`.
QRect fitInto(const QRect& area, QPoint topLeft, QSize size) {
  size = size.boundedTo(area.size());
  // Bounding the size first keeps the upper limit from falling below the lower one, which
  // std::clamp requires. With an area from 0 to 1920 wide and a window 1280 wide, a saved left
  // edge of 1000 becomes 640.
  int x = std::clamp(topLeft.x(), area.left(), area.left() + area.width() - size.width());
  int y = std::clamp(topLeft.y(), area.top(), area.top() + area.height() - size.height());
  return {QPoint(x, y), size};
}

}  // namespace

QString MainHostWindow::defaultPlacementFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Ternova/window.ini");
}

QRect MainHostWindow::placeOnScreens(std::optional<QRect> saved, const QList<QRect>& screens,
                                     QSize fallback) {
  if (screens.isEmpty()) return saved && saved->isValid() ? *saved : QRect(QPoint(0, 0), fallback);
  const QRect* best = nullptr;
  qint64 bestArea = 0;
  if (saved && saved->isValid()) {
    for (const QRect& screen : screens) {
      QRect shared = screen.intersected(*saved);
      qint64 area = shared.isEmpty() ? 0 : qint64(shared.width()) * shared.height();
      // The strict comparison leaves `best` null when nothing overlaps, and lets the earlier
      // screen win a tie, so the primary is preferred.
      if (area > bestArea) {
        bestArea = area;
        best = &screen;
      }
    }
  }
  if (best != nullptr) return fitInto(*best, saved->topLeft(), saved->size());
  const QRect& primary = screens.first();
  // For example, 1280 x 800 on a 1920 x 1080 area at the origin is placed at (320, 140).
  QSize size = fallback.boundedTo(primary.size());
  return fitInto(primary,
                 QPoint(primary.x() + (primary.width() - size.width()) / 2,
                        primary.y() + (primary.height() - size.height()) / 2),
                 size);
}

void MainHostWindow::keepPlacementIn(const QString& settingsFile) {
  placementFile_ = settingsFile;
  QSettings settings(settingsFile, QSettings::IniFormat);
  QVariant kept = settings.value(kGeometryKey);
  std::optional<QRect> saved;
  // A missing key gives an invalid QVariant, which does not convert, so `saved` stays empty and
  // the default placement is used.
  if (kept.canConvert<QRect>() && kept.toRect().isValid()) saved = kept.toRect();
  setGeometry(placeOnScreens(saved, availableScreens(), kDefaultSize));
}

void MainHostWindow::savePlacement() {
  if (placementFile_.isEmpty()) return;
  QSettings settings(placementFile_, QSettings::IniFormat);
  settings.setValue(kGeometryKey, isMaximized() || isFullScreen() ? normalGeometry() : geometry());
  settings.sync();
}

void MainHostWindow::attachApp(TernovaApp& app) {
  app_ = &app;
  QWidget* root = app.createRootView();
  QRect frame = geometry();
  setCentralWidget(root);
  // Taking in the root view can change the window's size, so the geometry read before it is set
  // again.
  setGeometry(frame);
  QtFileDialogService::registerWith(app.channels(), this,
                                    [&app]() -> DialogService& { return app.dialogs(); });
  setWindowTitle(QString::fromUtf8(kTitle));
}

void MainHostWindow::closeEvent(QCloseEvent* event) {
  // The app may call this after the window is gone, hence the QPointer. The queued call runs
  // close() from the event loop instead of inside the app's callback, and it passes through
  // closeEvent and the approval again.
  auto closeAgain = [window = QPointer<MainHostWindow>(this)] {
    if (window) QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
  };
  if (app_ && !app_->approveWindowClose(closeAgain)) {
    event->ignore();
    return;
  }
  savePlacement();
  QMainWindow::closeEvent(event);
}

}  // namespace ternova::host
