// quorvel.exe: the window on Windows.
#include "image/oil_fast.h"
#include "platform/forms.h"
#include "platform/output_file.h"
#include "platform/win32/wide_text.h"
#include "ui/first_run.h"
#include "ui/frm_test.h"
#include "ui/win32/window_extras.h"

#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

int main() {
  // A save in progress when the program is ended leaves no temporary file.
  quorvel::InstallTemporaryFileCleanup();
  // Picture objects, the common dialogs and drag and drop want COM on this thread.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);
  int status = 0;
  // The effect's helper threads come up while the window opens.
  quorvel::oil::StartHelperThreads();
  {
    quorvel::FrmTest window;
    quorvel::WindowExtras extras(window);
    window.Show();
    // A file named on the command line opens once the window is up, so that
    // a message about it has the window as its owner.
    extras.OpenArguments(quorvel::win32::Arguments());
    // Then what the first press needs is readied for the picture shown.
    quorvel::PrepareFirstRun(window);
    status = quorvel::forms::RunMessageLoop(
        [&extras](unsigned key, int16_t shift, bool down) { return extras.Key(key, shift, down); });
  }
  CoUninitialize();
  return status;
}
