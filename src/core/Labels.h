#pragma once

#include "Types.h"

#include <QString>

#include <optional>

// The volume label a batch writes, from what was typed.
namespace DiskService {

// Letters, marks, numbers, "_" and "-"; first 11 grapheme clusters; "USB_DRIVE" when empty.
[[nodiscard]] QString sanitizeLabel(const QString &typed);

// The label a batch formats with: trimmed, sanitised, upper-cased for FAT32,
// then cut by whole characters to what the filesystem holds (FAT32 11 bytes,
// exFAT 11 UTF-16 units, the Apple formats 255); "USB_DRIVE" when nothing fits.
[[nodiscard]] QString finalLabel(const QString &typed, TargetFilesystem fs);

// Why `label` cannot be written as the name of a fresh `fs` volume, or nothing
// when it can: one sentence for the activity log.
[[nodiscard]] std::optional<QString> labelProblem(const QString &label, TargetFilesystem fs);

} // namespace DiskService
