// The reference for the start-up benchmark: the smallest Qt Widgets program
// that shows a window, started the same way as the app.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("bare"));
  window.resize(1280, 820);
  window.show();
  return app.exec();
}
