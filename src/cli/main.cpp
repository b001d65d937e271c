#include "cli/paint_command.h"
#include "platform/output_file.h"

int main(int argc, char** argv) {
  quorvel::InstallTemporaryFileCleanup();
  return quorvel::PaintCommand(argc, argv);
}
