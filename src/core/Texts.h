#pragma once

#include <QString>

#include <optional>

// Numbers, sizes and characters as people read and type them.
namespace DiskService {

// A number with a fixed count of decimals, rounded as C's printf("%.Nf") does.
[[nodiscard]] QString formatFixed(double value, int decimals);

// A drive's capacity, the one way every list, line, screen and log words it:
// bytes / 2^30 with one decimal ("14.9 GB" for a 16 000 000 000-byte stick).
[[nodiscard]] QString driveSize(qint64 sizeBytes);

// 1023 B, 1 KB, 1024 KB, 1.0 GB.
[[nodiscard]] QString formatBytes(qint64 n);
// A size as people type it: bytes, or a number with K, M, G, T (powers of
// 1000) or KiB, MiB, GiB, TiB; nothing when it is none.
[[nodiscard]] std::optional<qint64> parseSize(const QString &text);

// The first / last n user-perceived characters (grapheme clusters) of a text.
[[nodiscard]] QString firstCharacters(const QString &text, int n);
[[nodiscard]] QString lastCharacters(const QString &text, int n);

// Equality of labels, types and mount paths: canonical equivalence (NFC), case-sensitive.
[[nodiscard]] bool sameText(const QString &a, const QString &b);

} // namespace DiskService
