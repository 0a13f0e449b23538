// The reference for the start-up benchmark: the smallest Qt Widgets program
// that shows a window, started the same way as the app.
#include <QApplication>
#include <QWidget>
#include <string_view>

int main(int argc, char** argv) {
  // "--raster": plain raster surfaces, as the app's windows are (no OpenGL driver loaded).
  if (argc > 1 && std::string_view(argv[1]) == "--raster")
    QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("bare"));
  window.resize(1280, 820);
  window.show();
  return app.exec();
}
