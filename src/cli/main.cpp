#include <QCoreApplication>
#include <QtGlobal>

#include "cli/paint_command.h"
#include "platform/output_file.h"

int main(int argc, char** argv) {
  quorvel::InstallTemporaryFileCleanup();
  // Decoder warnings (such as a JPEG's missing end marker) are not ours to print:
  // the tool reports in one line of its own or not at all.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  QCoreApplication app(argc, argv);
  return quorvel::PaintCommand(argc, argv);
}
