#pragma once

#include <optional>

// The window's command line, read before any application object exists, so
// that --help and --version answer on a terminal without a display.
namespace CommandLine {

// The exit status when the arguments ask for the help or the version (printed
// on standard output); nothing when the window is to open.
std::optional<int> answerWithoutWindow(int argc, char *argv[]);

} // namespace CommandLine
