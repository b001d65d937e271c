#include "ui/first_run.h"

#include "image/cimage.h"
#include "image/oil_fast.h"
#include "ui/frm_test.h"

namespace quorvel {

void PrepareFirstRun(FrmTest& window) {
  oil::StartHelperThreads();
  const StdPictureRef picture = window.Pic.Picture();
  if (!picture) return;
  Cimage scratch;
  if (!scratch.LoadPictureFromStdPicture(picture)) return;
  // The press paints with Progressing subscribed, its rows reported.
  oil::ReserveWorkingMemory(oil::Frame{scratch.Width(), scratch.Height(), scratch.Stride()}, window.Radius.Value(),
                            window.Smooth.Value(), scratch.ThreadCount(), /*watched=*/true);
}

}  // namespace quorvel
