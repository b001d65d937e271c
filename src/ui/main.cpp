// quorvel: the window.
#include <QApplication>
#include <QSettings>
#include <QTimer>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

#include "image/oil_fast.h"
#include "platform/output_file.h"
#include "ui/first_run.h"
#include "ui/frm_test.h"
#include "ui/window_extras.h"

namespace {

// While the application starts, Qt ends the process with abort() when it finds
// no display; the user gets one line instead, and exit status 1.
void StartupMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg) return;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  QString why;
  if (std::getenv("QT_QPA_PLATFORM")) {
    why = message.section(QLatin1Char('\n'), 0, 0);
  } else if (!x11 && !wayland) {
    why = QStringLiteral("no display (DISPLAY and WAYLAND_DISPLAY are not set)");
  } else {
    why = QStringLiteral("cannot connect to the display (%1=%2)")
              .arg(wayland ? "WAYLAND_DISPLAY" : "DISPLAY", QString::fromLocal8Bit(wayland ? wayland : x11));
  }
  why.replace(QLatin1Char('\n'), QLatin1Char(' '));
  std::fprintf(stderr, "quorvel: cannot open the window: %s (quorvel-paint paints pictures without one)\n",
               qPrintable(why));
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // A save in progress when the program is ended leaves no temporary file.
  quorvel::InstallTemporaryFileCleanup();
  const QtMessageHandler previous = qInstallMessageHandler(StartupMessages);
  QApplication app(argc, argv);
  qInstallMessageHandler(previous);
  // No display name: the platform would append it to every window caption.
  QApplication::setApplicationName(QStringLiteral("Quorvel"));
  QApplication::setDesktopFileName(QStringLiteral("quorvel"));
  QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("quorvel"), QStringLiteral("quorvel"));
  // The window must live until the event loop has ended, and go before the application.
  // The effect's helper threads come up while the window opens.
  quorvel::oil::StartHelperThreads();
  quorvel::FrmTest window;
  quorvel::WindowExtras extras(window, settings);
  window.Show();
  // A file named on the command line (its bytes as given) opens once the
  // window is up, so that a message about it has the window as its owner.
  // Then what the first press needs is readied for the picture shown.
  QTimer::singleShot(0, &app, [&] {
    extras.OpenArguments(argc, argv);
    quorvel::PrepareFirstRun(window);
  });
  return QApplication::exec();
}
