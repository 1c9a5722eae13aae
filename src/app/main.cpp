// Entry point of the tray application.
#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  return 0;
}
