#include "cli/paint_command.h"
#include "platform/output_file.h"

#if defined(_WIN32)
#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/wide_text.h"

// The arguments come from the wide command line as UTF-8, so no name turns
// into question marks. The shell does not expand wildcards here: the tool
// does, for the pictures of a batch.
int main() {
  SetConsoleOutputCP(CP_UTF8);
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
