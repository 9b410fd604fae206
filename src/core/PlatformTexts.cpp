/*
 * Looks up a sentence for the user by its Id in a fixed table, where the platform of the build
 * decides which of the two wordings is returned.
 */
#include "PlatformTexts.h"

namespace {

// Both wordings are needed in every row. Texts that follow a drive name or a count begin with a
// space, so the caller can append them directly.
struct Row {
    const char *mac;
    const char *others;
};

// Indexed by PlatformText::Id.
constexpr Row kTexts[] = {
    {"On your Mac. No uploads.", "On this computer. No uploads."},
    {"Or choose one from your Mac. Replace it at any time.",
     "Or choose one from this computer. Replace it at any time."},
    {"This is the name you'll see in Finder on every drive.",
     "This is the name you'll see in your file manager on every drive."},
    {" did not remount. What macOS sees:", " did not remount. What the system sees:"},
    {"Try: unplug/replug the hub, then run again — or mount the missing drive(s) in Disk Utility and re-run "
     "(already-formatted drives are reused).",
     "Try: unplug/replug the hub, then run again — or mount the missing drive(s) in your disk manager and re-run "
     "(already-formatted drives are reused)."},
    {" would NOT eject — eject it in Finder before pulling it.",
     " would NOT eject — eject it in your file manager before pulling it."},
    {" drive(s) stayed attached. Eject them in Finder before removing.",
     " drive(s) stayed attached. Eject them in your file manager before removing."},
    {" still busy — close Finder windows on it and retry.",
     " still busy — close file manager windows on it and retry."},
    {"Open Disk Utility to check that it lists the drives, then hit Refresh.",
     "Check that the udisks2 service is running (systemctl status udisks2), then hit Refresh."},
};

} // namespace

namespace PlatformText {

QString text(Id id)
{
    // The Id is the index, with no range check: DidNotRemountPrefix is 3 and picks the fourth row.
    // A new Id needs its row at the same position, or every later text shifts.
    const Row &row = kTexts[id];
#ifdef Q_OS_MACOS
    // The literals hold dashes outside ASCII, hence the decoding as UTF-8.
    return QString::fromUtf8(row.mac);
#else
    return QString::fromUtf8(row.others);
#endif
}

} // namespace PlatformText
