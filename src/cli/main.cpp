#include "cli/paint_command.h"
#include "platform/output_file.h"

#if defined(_WIN32)
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/wide_text.h"

namespace {
// The console's output code page belongs to the console, not the program:
// the one it had is put back when the program ends.
UINT consoleCodePage = 0;
void RestoreConsoleCodePage() {
  if (consoleCodePage != 0) SetConsoleOutputCP(consoleCodePage);
}
}  // namespace

// The arguments come from the wide command line as UTF-8, so no name turns
// into question marks. The shell does not expand wildcards here: the tool
// does, for the pictures it reads.
int main() {
  consoleCodePage = GetConsoleOutputCP();
  SetConsoleOutputCP(CP_UTF8);
  std::atexit(RestoreConsoleCodePage);
  quorvel::InstallTemporaryFileCleanup();
  std::vector<std::string> args = quorvel::win32::Arguments();
  std::string program = "quorvel-paint";
  std::vector<char*> argv{program.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return quorvel::PaintCommand(static_cast<int>(argv.size() - 1), argv.data());
}
#else
int main(int argc, char** argv) {
  quorvel::InstallTemporaryFileCleanup();
  return quorvel::PaintCommand(argc, argv);
}
#endif
