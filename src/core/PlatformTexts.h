#pragma once

#include <QString>

// Texts that name places of the desktop (Finder, Disk Utility, "your Mac").
// Both wordings live in one table; each build shows its own column.
namespace PlatformText {

enum Id {
    OnYourMac,            // "On your Mac. No uploads."
    ChooseFromYourMac,    // "Or choose one from your Mac. …"
    NameInFileManager,    // "This is the name you'll see in Finder on every drive."
    DidNotRemountPrefix,  // " did not remount. What macOS sees:" (after "❌ /dev/" + id)
    TryReplugHint,        // "Try: unplug/replug the hub, …"
    WouldNotEjectSuffix,  // " would NOT eject — eject it in Finder before pulling it." (after "  ⚠️ /dev/" + id)
    StayedAttachedSuffix, // " drive(s) stayed attached. Eject them in Finder before removing." (after "⚠️ Copy complete, but " + n)
    StillBusySuffix,      // " still busy — close Finder windows on it and retry." (after "  ⚠️ /dev/" + id)
    DiskToolDownHint,     // what to do when the disk tool cannot list any drive
};

[[nodiscard]] QString text(Id id);

} // namespace PlatformText
