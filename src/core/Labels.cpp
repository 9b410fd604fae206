/*
 * Turns typed text into a volume name and checks a finished name against what a filesystem
 * accepts. finalLabel passes the text through sanitizeLabel, narrows it further for FAT32, then
 * cuts it to the limit from DiskRules. labelProblem applies the same character test and the same
 * limits but changes nothing, so it can judge a label from another source. No state is kept
 * between calls.
 */
#include "Labels.h"

#include "DiskRules.h"
#include "Texts.h"

#include <QTextBoundaryFinder>

namespace DiskService {

namespace {

// Judges whole code points, so a letter outside the 16-bit range is classed by its own category
// and not as two surrogates.
bool isLabelCharacter(char32_t ch)
{
    if (ch == U'_' || ch == U'-')
        return true;
    switch (QChar::category(ch)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    // Marks count as label characters, so a decomposed "e" plus U+0301 keeps its accent.
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

} // namespace

QString sanitizeLabel(const QString &typed)
{
    QString kept;
    for (char32_t ch : typed.toUcs4()) {
        if (isLabelCharacter(ch))
            kept.append(QString::fromUcs4(&ch, 1));
    }
    // Cutting after the filter means dropped characters use up none of the places: "My Disk!" is
    // already "MyDisk" here.
    kept = firstCharacters(kept, 11);
    return kept.isEmpty() ? QStringLiteral("USB_DRIVE") : kept;
}

QString finalLabel(const QString &typed, TargetFilesystem fs)
{
    QString label = sanitizeLabel(typed.trimmed());
    if (fs == TargetFilesystem::fat32) {
        // Upper case may lengthen it ("ß" becomes "SS"); an accented letter
        // FAT's formatter cannot write keeps its base letter ("É" becomes "E"),
        // anything else it cannot write is left out, so the preview shows what
        // the volume gets.
        QString writable;
        // Composing first lets a letter and its accent be tested as one code point where Unicode
        // has one.
        for (char32_t ch : label.toUpper().normalized(QString::NormalizationForm_C).toUcs4()) {
            if (DiskRules::fatCanWrite(ch)) {
                writable.append(QString::fromUcs4(&ch, 1));
                continue;
            }
            // Only a writable base followed by nothing but non-spacing marks is reduced: "É"
            // splits into "E" and U+0301 and passes. A character that does not decompose has a
            // single part and is left out.
            const auto parts = QString::fromUcs4(&ch, 1).normalized(QString::NormalizationForm_D).toUcs4();
            const bool accented = parts.size() > 1 && DiskRules::fatCanWrite(parts.first())
                                  && std::all_of(parts.cbegin() + 1, parts.cend(), [](char32_t c) {
                                         return QChar::category(c) == QChar::Mark_NonSpacing;
                                     });
            if (accented)
                writable.append(QChar(char16_t(parts.first())));
        }
        label = writable;
    }
    const qsizetype limit = DiskRules::volumeNameLimit(fs);
    // FAT32 filtering can empty the label; it then falls through with `fits` at 0 and gets the
    // fallback name.
    if (!label.isEmpty() && DiskRules::volumeNameLength(label, fs) <= limit)
        return label;
    // Whole characters only, so the preview shows exactly what the volume gets.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, label);
    qsizetype fits = 0;
    // Measures the whole prefix at each boundary and keeps the last that fits. On exFAT, ten "a"
    // and a decomposed "é" are 12 units with boundaries at 10 and 12, so the cut falls at 10 and
    // the accent is never parted from its letter.
    while (finder.toNextBoundary() != -1 && DiskRules::volumeNameLength(label.left(finder.position()), fs) <= limit)
        fits = finder.position();
    return fits > 0 ? label.left(fits) : QStringLiteral("USB_DRIVE");
}

// Reports the first failing rule only; the length is measured last, on a label whose characters
// have passed.
std::optional<QString> labelProblem(const QString &label, TargetFilesystem fs)
{
    const QString quoted = QLatin1Char('\'') + label + QLatin1Char('\'');
    if (label.isEmpty())
        return QStringLiteral("The volume label is empty.");
    const auto chars = label.toUcs4();
    if (!std::all_of(chars.cbegin(), chars.cend(), isLabelCharacter))
        return QStringLiteral("The label ") + quoted
            + QStringLiteral(" holds characters other than letters, digits, \"_\" and \"-\".");
    if (fs == TargetFilesystem::fat32 && !std::all_of(chars.cbegin(), chars.cend(), DiskRules::fatCanWrite))
        return QStringLiteral("The label ") + quoted + QStringLiteral(" holds characters ") + fs.displayName()
            + QStringLiteral(" cannot store.");
    const qsizetype limit = DiskRules::volumeNameLimit(fs);
    // A name exactly at the limit passes, as in finalLabel. The character test has already refused
    // "%", so the label cannot bring in a placeholder of its own.
    if (const qsizetype n = DiskRules::volumeNameLength(label, fs); n > limit)
        return QStringLiteral("The label %1 takes %2 %3; %4 volume names hold at most %5.")
            .arg(quoted)
            .arg(n)
            .arg(DiskRules::volumeNameUnit(fs), fs.displayName())
            .arg(limit);
    return std::nullopt;
}

} // namespace DiskService
