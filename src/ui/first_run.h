// Readiness for the window's first press.
#pragma once

namespace quorvel {

class FrmTest;

// Readies now what the window's first press would otherwise set up itself:
// the effect's helper threads, the pixel memory of an image of Pic's picture
// (kept once the scratch image goes), and the effect's working memory at the
// scroll bars' values. Called once the window is up.
void PrepareFirstRun(FrmTest& window);

}  // namespace quorvel
