/*
 * Scans the arguments for a help or version request and prints the answer with plain stdio, using
 * nothing of Qt.
 */
#include "CommandLine.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kHelp =
    "Usage: quillmere [OPTION]...\n"
    "Opens the Quillmere window: a six-step wizard that erases, formats and fills\n"
    "USB drives from one source folder, then ejects them and says for each one\n"
    "whether it is safe to remove. Nothing is erased before the erase plan is\n"
    "confirmed on step 4.\n"
    "\n"
    "  -h, --help     print this help, then exit\n"
    "  --version      print the version, then exit\n"
    "\n"
    "Qt's own options, such as -platform NAME and -display DISPLAY, are taken too.\n"
    "\n"
    "Without a window, quillmere-batch runs the same job.\n";

} // namespace

namespace CommandLine {

std::optional<int> answerWithoutWindow(int argc, char *argv[])
{
    // Starts at 1 because argv[0] is the program's own name. The first match wins: "--version
    // --help" prints the version and stops there. Other arguments are passed over without
    // complaint, so Qt's options still reach the application object.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::fputs("quillmere " QM_VERSION "\n", stdout);
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace CommandLine
