/*
 * Fixes the rules for volume labels, size texts and text comparison, by tables of input and
 * expected result. sanitizeLabel drops unwanted characters and cuts to 11 visible characters;
 * finalLabel also fits the label to a filesystem, whose room may be counted in bytes or UTF-16
 * units instead. labelProblem judges a finished label, so each result in the filesystem table is
 * handed to it and must pass. The functions are called directly on fixed values, without a drive
 * or a shell.
 */
#include "DiskRules.h"
#include "DiskService.h"
#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <limits>

using DiskService::finalLabel;
using DiskService::formatBytes;
using DiskService::sameText;
using DiskService::sanitizeLabel;

namespace {

QString repeat(const QString &s, int n)
{
    // Counts copies of s, not characters: 12 copies of an "e" with its combining accent are 24
    // UTF-16 units but 12 visible characters. Zero or a negative n gives an empty string.
    QString out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// The texts are QStrings so that rows can be built from pieces and can hold a NUL in the middle,
// as the controls row does; a plain C string would end there.
struct LabelCase {
    const char *name;
    QString typed;
    QString expected;
};

TEST(SanitizeLabelTest, Table)
{
    // Each of these three is one visible character but takes several UTF-16 units: two for the
    // accented e, three for the jamo syllable, two for the surrogate pair. A cut made by units
    // would split them.
    const QString eAcute = QStringLiteral("e\u0301");              // e + combining acute
    const QString hanDecomposed = QStringLiteral("\u1112\u1161\u11AB"); // 한 as three jamo
    const QString mathA = QStringLiteral("\U0001D400");            // MATHEMATICAL BOLD CAPITAL A, outside the BMP
    // Dropping comes before cutting: "My Files 2024!" loses two spaces and the "!" and is then
    // exactly 11 long. Letters, combining marks, numbers of every script shown, "_" and "-" stay.
    // An emoji goes as a whole, with its skin tone or joiners. In the mixed row ten letters and
    // one accented e make 11, so XYZ is cut. When nothing is left, the label is USB_DRIVE.
    const LabelCase cases[] = {
        {"spaces and punctuation", QStringLiteral("My Files 2024!"), QStringLiteral("MyFiles2024")},
        {"nothing left", QStringLiteral("!!!"), QStringLiteral("USB_DRIVE")},
        {"empty", QString(), QStringLiteral("USB_DRIVE")},
        {"white space only", QStringLiteral(" \t\n "), QStringLiteral("USB_DRIVE")},
        {"14 letters", QStringLiteral("ABCDEFGHIJKLMN"), QStringLiteral("ABCDEFGHIJK")},
        {"exactly 11", QStringLiteral("ABCDEFGHIJK"), QStringLiteral("ABCDEFGHIJK")},
        {"umlaut and underscore", QStringLiteral("Über_Stick"), QStringLiteral("Über_Stick")},
        {"hyphen and underscore kept", QStringLiteral("a-b_c"), QStringLiteral("a-b_c")},
        {"only kept punctuation", QStringLiteral("__--"), QStringLiteral("__--")},
        {"case unchanged", QStringLiteral("usb stick"), QStringLiteral("usbstick")},
        {"other dashes dropped", QStringLiteral("a–b—c"), QStringLiteral("abc")},
        {"dots and slashes dropped", QStringLiteral("v1.0/x"), QStringLiteral("v10x")},
        {"controls dropped", QStringLiteral("a\tb\nc\u0000d\u007F"), QStringLiteral("abcd")},
        {"emoji dropped", QStringLiteral("USB🚀Stick"), QStringLiteral("USBStick")},
        {"emoji with skin tone dropped", QStringLiteral("ok👍🏽go"), QStringLiteral("okgo")},
        {"flag dropped", QStringLiteral("🇩🇪Team"), QStringLiteral("Team")},
        {"zwj sequence dropped", QStringLiteral("a👩‍💻b"), QStringLiteral("ab")},
        {"symbols dropped", QStringLiteral("a©b®c™d€e$f+g=h<i>j|k~l^m`n"), QStringLiteral("abcdefghijk")},
        {"combining mark kept", QStringLiteral("Cafe") + eAcute, QStringLiteral("Cafe") + eAcute},
        {"11 clusters of two scalars each", repeat(eAcute, 12), repeat(eAcute, 11)},
        {"mixed clusters", QStringLiteral("ABCDEFGHIJ") + eAcute + QStringLiteral("XYZ"),
         QStringLiteral("ABCDEFGHIJ") + eAcute},
        {"decomposed hangul counts per syllable", repeat(hanDecomposed, 12), repeat(hanDecomposed, 11)},
        {"CJK", QStringLiteral("日本語ドライブ"), QStringLiteral("日本語ドライブ")},
        {"CJK cut at 11", QStringLiteral("一二三四五六七八九十百千"), QStringLiteral("一二三四五六七八九十百")},
        {"CJK punctuation dropped", QStringLiteral("写真「2024」。"), QStringLiteral("写真2024")},
        {"letters outside the BMP", repeat(mathA, 12), repeat(mathA, 11)},
        {"arabic-indic digits", QStringLiteral("USB ٣٤٥"), QStringLiteral("USB٣٤٥")},
        {"devanagari digits", QStringLiteral("१२३"), QStringLiteral("१२३")},
        {"letter numbers and fractions", QStringLiteral("Ⅻ½²"), QStringLiteral("Ⅻ½²")},
        {"greek and cyrillic", QStringLiteral("Ωμέγα Флешка"), QStringLiteral("ΩμέγαФлешка")},
        {"no-break space dropped", QStringLiteral("a\u00A0b\u2003c"), QStringLiteral("abc")},
    };
    for (const LabelCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitizeLabel(c.typed), c.expected);
    }
}

TEST(SanitizeLabelTest, ResultIsStable)
{
    // Cleaning a label a second time must change nothing. For "!!!" this means that the fallback
    // USB_DRIVE has to pass the rules itself, underscore included.
    for (const QString &typed : {QStringLiteral("My Files 2024!"), QStringLiteral("e\u0301e\u0301e\u0301"),
                                 QStringLiteral("!!!"), QStringLiteral("日本語ドライブのラベルです")}) {
        const QString once = sanitizeLabel(typed);
        EXPECT_EQ(sanitizeLabel(once), once);
    }
}

TEST(FinalLabelTest, TrimmedSanitisedAndUpperCasedForFat32Only)
{
    // Spaces go both around and inside the name, and only FAT32 changes the case.
    EXPECT_EQ(finalLabel(QStringLiteral(" My Stick "), TargetFilesystem::exFAT), QStringLiteral("MyStick"));
    EXPECT_EQ(finalLabel(QStringLiteral(" My Stick "), TargetFilesystem::fat32), QStringLiteral("MYSTICK"));
    EXPECT_EQ(finalLabel(QStringLiteral("\tüber\t"), TargetFilesystem::exFAT), QStringLiteral("über"));
    // FAT's formatter writes no "Ü": the letter keeps its base.
    EXPECT_EQ(finalLabel(QStringLiteral("\tüber\t"), TargetFilesystem::fat32), QStringLiteral("UBER"));
    EXPECT_EQ(finalLabel(QStringLiteral("mixed Case"), TargetFilesystem::apfs), QStringLiteral("mixedCase"));
    EXPECT_EQ(finalLabel(QStringLiteral("mixed Case"), TargetFilesystem::hfsPlus), QStringLiteral("mixedCase"));
    EXPECT_EQ(finalLabel(QStringLiteral("   "), TargetFilesystem::fat32), QStringLiteral("USB_DRIVE"));
}

// What the wizard previews is what the volume gets: cut by whole characters
// to the filesystem's room, after upper-casing for FAT32.
TEST(FinalLabelTest, FitsTheFilesystem)
{
    // One visible character, but two UTF-16 units, which is what makes the exFAT and FAT32 rows
    // below differ.
    const QString e = QStringLiteral("e\u0301");
    struct Case {
        const char *name;
        QString typed;
        TargetFilesystem fs;
        QString expected;
    };
    // On exFAT five decomposed é take 10 of the 11 units and a sixth would need 12, so five
    // remain. On FAT32 each é becomes one E, so 11 fit. Eleven ß turn into 22 S and are cut to 11,
    // which is why the cut must follow the upper-casing. Ł and Ø have no base letter to fall back
    // on and are left out. An "a" with 11 accents takes 12 units and cannot be split, so nothing
    // remains and USB_DRIVE steps in, as it does for CJK on FAT32.
    const Case cases[] = {
        {"decomposed é on exFAT: 11 UTF-16 units", e.repeated(11), TargetFilesystem::exFAT, e.repeated(5)},
        // FAT's formatter writes printable ASCII only, one byte a character:
        // an accented letter keeps its base letter.
        {"decomposed é on FAT32: 11 bytes", e.repeated(12), TargetFilesystem::fat32, QStringLiteral("E").repeated(11)},
        {"composed é on FAT32", QStringLiteral("é").repeated(12), TargetFilesystem::fat32, QStringLiteral("E").repeated(11)},
        {"letters without a base letter FAT can write are left out", QStringLiteral("Łódź"), TargetFilesystem::fat32,
         QStringLiteral("ODZ")},
        {"what the FAT formatter refuses never reaches the label", QStringLiteral("Été Øre"), TargetFilesystem::fat32,
         QStringLiteral("ETERE")},
        {"composed é on exFAT fits", QStringLiteral("é").repeated(11), TargetFilesystem::exFAT, QStringLiteral("é").repeated(11)},
        {"decomposed é on APFS fits", e.repeated(11), TargetFilesystem::apfs, e.repeated(11)},
        {"upper-casing lengthens ß", QStringLiteral("ß").repeated(11), TargetFilesystem::fat32, QStringLiteral("S").repeated(11)},
        {"letters outside the BMP on exFAT", QStringLiteral("\U0001D400").repeated(11), TargetFilesystem::exFAT,
         QStringLiteral("\U0001D400").repeated(5)},
        {"CJK on FAT32", QStringLiteral("日本語ドライブ"), TargetFilesystem::fat32, QStringLiteral("USB_DRIVE")},
        {"a first character too wide for exFAT", QStringLiteral("a") + QStringLiteral("\u0301").repeated(11),
         TargetFilesystem::exFAT, QStringLiteral("USB_DRIVE")},
        {"a first character too wide for APFS", QStringLiteral("a") + QStringLiteral("\u0301").repeated(300),
         TargetFilesystem::apfs, QStringLiteral("USB_DRIVE")},
        {"plain ASCII untouched", QStringLiteral("ABCDEFGHIJK"), TargetFilesystem::fat32, QStringLiteral("ABCDEFGHIJK")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString label = finalLabel(c.typed, c.fs);
        EXPECT_EQ(label, c.expected);
        // finalLabel and labelProblem have to agree: a label made by the one and refused by the
        // other could not be used.
        EXPECT_EQ(DiskService::labelProblem(label, c.fs), std::nullopt);
        // A finished label may pass through finalLabel again without being shortened or altered
        // further.
        EXPECT_EQ(finalLabel(label, c.fs), label) << "stable";
    }
}

// One rule for every place that names a volume: the wizard's preview, the
// engine's pre-flight and both backends of our disk utility.
TEST(VolumeNameTest, FatWritesPrintableAsciiOnly)
{
    // Code page 850 holds these, but the formatter refuses every byte past 0x7F.
    EXPECT_FALSE(DiskRules::fatCanWrite(U'Ó'));
    EXPECT_FALSE(DiskRules::fatCanWrite(U'É'));
    // The printable range runs from the space, 0x20, to "~", 0x7E; the next code, 0x7F, is a
    // control character and is refused.
    EXPECT_TRUE(DiskRules::fatCanWrite(U' '));
    EXPECT_TRUE(DiskRules::fatCanWrite(U'~'));
    EXPECT_FALSE(DiskRules::fatCanWrite(U'\x7F'));
    EXPECT_FALSE(DiskRules::fatCanWrite(U'Ł'));
    EXPECT_FALSE(DiskRules::fatCanWrite(U'Ź'));
    // A colon is printable ASCII and still refused, so the range alone does not decide.
    EXPECT_FALSE(DiskRules::fatCanWrite(U':'));
    EXPECT_FALSE(DiskRules::fatCanWrite(U'\U0001F600'));
    // Three of the four letters cannot be written; the message names the first. The same name is
    // fine on exFAT, so the refusal belongs to FAT32 and not to the letters.
    EXPECT_EQ(DiskRules::volumeNameProblem(QStringLiteral("ŁÓDŹ"), TargetFilesystem::fat32),
              QStringLiteral("MS-DOS (FAT32) volume names cannot hold \"Ł\""));
    EXPECT_EQ(DiskRules::volumeNameProblem(QStringLiteral("ŁÓDŹ"), TargetFilesystem::exFAT), std::nullopt);
    EXPECT_EQ(DiskRules::volumeNameProblem(QStringLiteral("ÉTÉ"), TargetFilesystem::fat32),
              QStringLiteral("MS-DOS (FAT32) volume names cannot hold \"É\""));
    // A space inside the name is accepted at this level, although labelProblem refuses one below.
    EXPECT_EQ(DiskRules::volumeNameProblem(QStringLiteral("NO NAME"), TargetFilesystem::fat32), std::nullopt);
    // Length is reported with the limit, the unit it is counted in and the size found: 12 letters
    // are 12 UTF-16 units, one too many.
    EXPECT_EQ(DiskRules::volumeNameProblem(QStringLiteral("ABCDEFGHIJKL"), TargetFilesystem::exFAT),
              QStringLiteral("ExFAT volume names hold at most 11 UTF-16 units; \"ABCDEFGHIJKL\" takes 12"));
    // The two mappings run in opposite directions: "vfat" is Linux's name for the FAT type that
    // the platform side calls "msdos".
    EXPECT_EQ(DiskRules::platformFsType(QStringLiteral("vfat")), QStringLiteral("msdos"));
    EXPECT_EQ(DiskRules::linuxFsType(QStringLiteral("msdos")), QStringLiteral("vfat"));
    EXPECT_EQ(DiskRules::fromPlatformType(QStringLiteral("hfs")), TargetFilesystem::hfsPlus);
}

TEST(LabelProblemTest, WhatCannotBeWritten)
{
    EXPECT_EQ(DiskService::labelProblem(QStringLiteral("USB_DRIVE"), TargetFilesystem::fat32), std::nullopt);
    EXPECT_EQ(DiskService::labelProblem(QStringLiteral("EEEEEEEEEEE"), TargetFilesystem::fat32), std::nullopt);
    // Five É would take only 10 bytes in UTF-8, within the 11 allowed, so it is the characters
    // that are refused here and not the length.
    EXPECT_EQ(DiskService::labelProblem(QStringLiteral("ÉÉÉÉÉ"), TargetFilesystem::fat32),
              QStringLiteral("The label 'ÉÉÉÉÉ' holds characters MS-DOS (FAT32) cannot store."));
    EXPECT_EQ(DiskService::labelProblem(QStringLiteral("EEEEEEEEEEEE"), TargetFilesystem::fat32),
              QStringLiteral("The label 'EEEEEEEEEEEE' takes 12 bytes; MS-DOS (FAT32) volume names hold at most 11."));
    EXPECT_EQ(DiskService::labelProblem(QStringLiteral("ŁÓDŹ"), TargetFilesystem::fat32),
              QStringLiteral("The label 'ŁÓDŹ' holds characters MS-DOS (FAT32) cannot store."));
    EXPECT_EQ(DiskService::labelProblem(QStringLiteral("ŁÓDŹ"), TargetFilesystem::exFAT), std::nullopt);
    EXPECT_EQ(DiskService::labelProblem(QStringLiteral("ABCDEFGHIJKL"), TargetFilesystem::exFAT),
              QStringLiteral("The label 'ABCDEFGHIJKL' takes 12 UTF-16 units; ExFAT volume names hold at most 11."));
    // An empty label is a problem of its own; the USB_DRIVE fallback belongs to sanitizeLabel and
    // finalLabel, and labelProblem does not apply it.
    EXPECT_EQ(DiskService::labelProblem(QString(), TargetFilesystem::apfs), QStringLiteral("The volume label is empty."));
    // Eight characters would fit, but the space breaks the label's own character rule, which is
    // narrower than what volumeNameProblem lets through.
    EXPECT_EQ(DiskService::labelProblem(QStringLiteral("My Stick"), TargetFilesystem::hfsPlus),
              QStringLiteral("The label 'My Stick' holds characters other than letters, digits, \"_\" and \"-\"."));
}

struct BytesCase {
    qint64 n;
    const char *text;
};

TEST(FormatBytesTest, Table)
{
    // Units step by 1024, and only GB shows a decimal. The unit is chosen before rounding, so
    // 1048575, one byte short of a megabyte, reads "1024 KB" and not "1 MB". 1535 is just under
    // 1.5 KB and gives 1; 1537 is just over and gives 2. Negative counts are printed as plain
    // bytes; the smallest qint64 has no positive counterpart, so it could not be negated first.
    // The largest is 2^63 less one, and divided by 2^30 it rounds to 8589934592.0.
    const BytesCase cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1535, "1 KB"},
        {1537, "2 KB"},
        // halves round as printf does: to the even neighbour
        {1536, "2 KB"},
        {2560, "2 KB"},
        {1048575, "1024 KB"},
        {1048576, "1 MB"},
        {1572864, "2 MB"},
        {2621440, "2 MB"},
        {1073741823, "1024 MB"},
        {1073741824, "1.0 GB"},
        {1342177280, "1.2 GB"}, // 1.25
        {1879048192, "1.8 GB"}, // 1.75
        {1073741824 + 107374182, "1.1 GB"},
        {16008609792, "14.9 GB"},
        {137438953472, "128.0 GB"},
        {-1, "-1 B"},
        {-5000, "-5000 B"},
        {-1073741824, "-1073741824 B"},
        {std::numeric_limits<qint64>::max(), "8589934592.0 GB"},
        {std::numeric_limits<qint64>::min(), "-9223372036854775808 B"},
    };
    for (const BytesCase &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(formatBytes(c.n), QString::fromUtf8(c.text));
    }
}

TEST(SameTextTest, CanonicalEquivalenceCaseSensitive)
{
    // A composed é and an "e" with a combining accent are the same text in Unicode. Paths can
    // arrive in either form, since HFS+ stores names decomposed, so comparing code units would
    // miss a match.
    EXPECT_TRUE(sameText(QStringLiteral("Café"), QStringLiteral("Cafe\u0301")));
    EXPECT_TRUE(sameText(QStringLiteral("/Volumes/Über"), QStringLiteral("/Volumes/U\u0308ber")));
    EXPECT_TRUE(sameText(QStringLiteral("\uAC00"), QStringLiteral("\u1100\u1161"))); // 가 composed and as jamo
    EXPECT_TRUE(sameText(QString(), QString()));
    EXPECT_TRUE(sameText(QStringLiteral("exfat"), QStringLiteral("exfat")));
    EXPECT_FALSE(sameText(QStringLiteral("exfat"), QStringLiteral("ExFAT")));
    EXPECT_FALSE(sameText(QStringLiteral("Café"), QStringLiteral("CAFÉ")));
    // Nothing is trimmed before comparing: a space at the end makes a different text.
    EXPECT_FALSE(sameText(QStringLiteral("STICK"), QStringLiteral("STICK ")));
    // compatibility equivalents are different texts
    EXPECT_FALSE(sameText(QStringLiteral("ﬁle"), QStringLiteral("file")));
    // The Roman numeral is a single character that only compatibility normalization would spell
    // out as XII, just as it would split the ligature above.
    EXPECT_FALSE(sameText(QStringLiteral("Ⅻ"), QStringLiteral("XII")));
}

} // namespace
