// quorvel: the window.
#include <QApplication>

#include "ui/frm_test.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // No display name: the platform would append it to every window caption.
  QApplication::setApplicationName(QStringLiteral("Quorvel"));
  QApplication::setDesktopFileName(QStringLiteral("quorvel"));
  // The window must live until the event loop has ended, and go before the application.
  quorvel::FrmTest window;
  window.Show();
  return QApplication::exec();
}
