// quorvel-paint: the oil-painting effect from the command line.
//
//   quorvel-paint [options] INPUT OUTPUT
//
// The picture travels the same path as in the window (decoded, measured in
// HiMetric, drawn into a fresh image), so the result is what the window shows.
#pragma once

namespace quorvel {

// Runs the tool with the given arguments (argv[0] is the program) and returns
// its exit status: 0 done, 1 a file could not be read or written, 2 bad usage.
// Keeps nothing between calls. Needs a QCoreApplication for Qt's plugins.
int PaintCommand(int argc, char** argv);

}  // namespace quorvel
