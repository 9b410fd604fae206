/*
 * Checks how property lists become Qt values and how the getters read them back. One XML fixture
 * is read as text by plistRoot and, after libplist has re-encoded it, as binary by Plist::parse;
 * both results go through expectNestedContent, so the two encodings must yield the same values.
 * Further tests fix what plistRoot refuses: anything whose top level is not a complete dictionary
 * gives nullopt. The getters are then tried on a hand-built map, without a parser, to show that
 * they do not convert between kinds.
 */
#include "DiskService.h"
#include "QtPrinters.h"
#include "Plist.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <plist/plist.h>

#include <cstdlib>
#include <limits>

using DiskService::plistRoot;

namespace {

// Shaped like "diskutil list -plist": nested arrays of dictionaries, plus one
// value of every other kind a property list can hold.
const char *kNestedXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>AllDisksAndPartitions</key>
	<array>
		<dict>
			<key>Content</key>
			<string>GUID_partition_scheme</string>
			<key>DeviceIdentifier</key>
			<string>disk4</string>
			<key>Partitions</key>
			<array>
				<dict>
					<key>DeviceIdentifier</key>
					<string>disk4s1</string>
					<key>Size</key>
					<integer>209715200</integer>
				</dict>
				<dict>
					<key>DeviceIdentifier</key>
					<string>disk4s2</string>
					<key>MountPoint</key>
					<string>/Volumes/Tom &amp; Jerry &lt;3</string>
				</dict>
			</array>
			<key>Size</key>
			<integer>16008609792</integer>
		</dict>
	</array>
	<key>Empty</key>
	<array/>
	<key>EmptyDict</key>
	<dict/>
	<key>Internal</key>
	<false/>
	<key>Ejectable</key>
	<true/>
	<key>Negative</key>
	<integer>-5</integer>
	<key>Min</key>
	<integer>-9223372036854775808</integer>
	<key>Max</key>
	<integer>9223372036854775807</integer>
	<key>Ratio</key>
	<real>0.25</real>
	<key>Blob</key>
	<data>AAEC/w==</data>
	<key>When</key>
	<date>2024-03-01T12:00:00Z</date>
	<key>Name</key>
	<string>Über Stick 日本</string>
</dict>
</plist>
)";

// A failed ASSERT leaves this function but not the test that called it. Both callers make it their
// last step, so nothing runs on with bad data.
void expectNestedContent(const QVariantMap &root)
{
    const auto disks = Plist::dicts(root, QStringLiteral("AllDisksAndPartitions"));
    ASSERT_TRUE(disks.has_value());
    // The size is checked first because at(0) must not be called on an empty list.
    ASSERT_EQ(disks->size(), 1);
    // This refers into the list held by disks, which therefore has to stay alive while disk is
    // used.
    const QVariantMap &disk = disks->at(0);
    EXPECT_EQ(Plist::string(disk, QStringLiteral("DeviceIdentifier")), QStringLiteral("disk4"));
    // Larger than 32 bits can hold (4294967295 at most), so a narrowed integer would show up here.
    EXPECT_EQ(Plist::integer(disk, QStringLiteral("Size")), 16008609792);
    const auto parts = Plist::dicts(disk, QStringLiteral("Partitions"));
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->size(), 2);
    EXPECT_EQ(Plist::string(parts->at(0), QStringLiteral("DeviceIdentifier")), QStringLiteral("disk4s1"));
    EXPECT_EQ(Plist::integer(parts->at(0), QStringLiteral("Size")), 209715200);
    EXPECT_EQ(Plist::string(parts->at(1), QStringLiteral("MountPoint")), QStringLiteral("/Volumes/Tom & Jerry <3"));

    // An empty array that is present gives an empty list, not nullopt as a missing key would.
    EXPECT_EQ(Plist::dicts(root, QStringLiteral("Empty")), QList<QVariantMap>());
    // The type is checked because toMap() would return an empty map for an invalid value as well.
    EXPECT_EQ(root.value(QStringLiteral("EmptyDict")).typeId(), QMetaType::QVariantMap);
    EXPECT_EQ(Plist::boolean(root, QStringLiteral("Internal")), false);
    EXPECT_EQ(Plist::boolean(root, QStringLiteral("Ejectable")), true);
    EXPECT_EQ(Plist::integer(root, QStringLiteral("Negative")), -5);
    // The two ends of the signed 64-bit range. A detour through double would spoil the upper one,
    // since a double carries 53 significant bits.
    EXPECT_EQ(Plist::integer(root, QStringLiteral("Min")), std::numeric_limits<qint64>::min());
    EXPECT_EQ(Plist::integer(root, QStringLiteral("Max")), std::numeric_limits<qint64>::max());
    EXPECT_EQ(root.value(QStringLiteral("Ratio")).typeId(), QMetaType::Double);
    EXPECT_DOUBLE_EQ(root.value(QStringLiteral("Ratio")).toDouble(), 0.25);
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end.
    EXPECT_EQ(root.value(QStringLiteral("Blob")).toByteArray(), QByteArray("\x00\x01\x02\xff", 4));
    EXPECT_EQ(root.value(QStringLiteral("When")).toDateTime(),
              QDateTime(QDate(2024, 3, 1), QTime(12, 0), QTimeZone::utc()));
    EXPECT_EQ(Plist::string(root, QStringLiteral("Name")), QStringLiteral("Über Stick 日本"));
}

TEST(PlistRootTest, XmlDictionaryWithNestedContainers)
{
    const auto root = plistRoot(QString::fromUtf8(kNestedXml));
    ASSERT_TRUE(root.has_value());
    expectNestedContent(*root);
}

// The same document in the binary encoding, written by libplist itself.
TEST(PlistRootTest, BinaryEncoding)
{
    plist_t xmlRoot = nullptr;
    // The length leaves out the terminating zero. On failure xmlRoot stays null, which the next
    // line catches.
    plist_from_xml(kNestedXml, static_cast<uint32_t>(strlen(kNestedXml)), &xmlRoot);
    ASSERT_NE(xmlRoot, nullptr);
    char *bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(xmlRoot, &bin, &len);
    // Freed before the assertion on bin, so that a failure there does not leak the tree.
    plist_free(xmlRoot);
    ASSERT_NE(bin, nullptr);
    // Takes a deep copy, so the buffer can be freed right after. The explicit length keeps zero
    // bytes inside the data.
    const QByteArray bytes(bin, static_cast<qsizetype>(len));
    free(bin);
    // Makes sure the binary form is what gets parsed below.
    ASSERT_TRUE(bytes.startsWith("bplist00"));

    // The bytes go to Plist::parse directly; plistRoot is given a QString, and a UTF-8 round trip
    // would damage bytes such as 0xff.
    const auto parsed = Plist::parse(bytes);
    ASSERT_TRUE(parsed.has_value());
    // parse hands back a variant, and toMap() on another kind would quietly give an empty map.
    ASSERT_EQ(parsed->typeId(), QMetaType::QVariantMap);
    expectNestedContent(parsed->toMap());
}

TEST(PlistRootTest, NothingForAnythingButADictionary)
{
    // Blank text, an error message, JSON, other top-level kinds and a torn document. The last one
    // does open a dictionary, but its partial content must not be passed on.
    const char *texts[] = {
        "",
        "   ",
        "Could not find disk: disk9\n",
        "{\"AllDisksAndPartitions\": []}",
        // top level of another kind
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><array><dict/></array></plist>)",
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><string>disk4</string></plist>)",
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><integer>4</integer></plist>)",
        // cut off half way, as a killed command leaves it
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>AllDisks</key><array><string>disk4)",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        EXPECT_EQ(plistRoot(QString::fromUtf8(t)), std::nullopt);
    }
}

TEST(PlistRootTest, EmptyDictionaryIsADictionary)
{
    const auto root = plistRoot(QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict/></plist>)"));
    // Together with the next line this separates an empty dictionary, which is a valid answer,
    // from nullopt.
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(root->isEmpty());
}

// A missing key and a value of another kind are alike: the caller's default applies.
TEST(PlistGettersTest, MissingAndOtherKindGiveTheDefault)
{
    // NumText and FlagText hold text that QVariant itself would turn into 12 and true, so a getter
    // that merely converts would be found out.
    const QVariantMap dict{
        {QStringLiteral("Str"), QStringLiteral("disk4")},
        {QStringLiteral("EmptyStr"), QString()},
        {QStringLiteral("Num"), qint64(12)},
        {QStringLiteral("NumText"), QStringLiteral("12")},
        {QStringLiteral("Flag"), true},
        {QStringLiteral("FlagText"), QStringLiteral("true")},
        {QStringLiteral("Dicts"), QVariantList{QVariantMap{{QStringLiteral("k"), 1}}}},
        {QStringLiteral("Strings"), QVariantList{QStringLiteral("disk4")}},
        {QStringLiteral("Mixed"), QVariantList{QVariantMap{}, QStringLiteral("x")}},
        {QStringLiteral("Dict"), QVariantMap{{QStringLiteral("k"), 1}}},
    };
    const QString fb = QStringLiteral("fallback");

    EXPECT_EQ(Plist::string(dict, QStringLiteral("Str"), fb), QStringLiteral("disk4"));
    EXPECT_EQ(Plist::string(dict, QStringLiteral("EmptyStr"), fb), QString()); // present, so no fallback
    // The optional has to hold a string here: nullopt does not compare equal to an empty QString.
    EXPECT_EQ(Plist::optString(dict, QStringLiteral("EmptyStr")), QString());
    for (const char *key : {"Missing", "Num", "Flag", "Dicts", "Dict"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(Plist::string(dict, QString::fromUtf8(key), fb), fb);
        EXPECT_EQ(Plist::optString(dict, QString::fromUtf8(key)), std::nullopt);
    }

    EXPECT_EQ(Plist::boolean(dict, QStringLiteral("Flag")), true);
    // QVariant's own toBool() would make true of the number 12, the text "true" and "disk4"; the
    // getter must refuse them.
    for (const char *key : {"Missing", "FlagText", "Num", "Str"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(Plist::boolean(dict, QString::fromUtf8(key)), std::nullopt);
    }

    EXPECT_EQ(Plist::integer(dict, QStringLiteral("Num")), 12);
    // Likewise toLongLong() would read "12" as 12 and the flag as 1.
    for (const char *key : {"Missing", "NumText", "Flag", "Dict"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(Plist::integer(dict, QString::fromUtf8(key)), std::nullopt);
    }

    ASSERT_TRUE(Plist::dicts(dict, QStringLiteral("Dicts")).has_value());
    EXPECT_EQ(Plist::dicts(dict, QStringLiteral("Dicts"))->size(), 1);
    // One item of another kind rejects the whole list: Mixed holds a dictionary and "x" and gives
    // nullopt, not a list of one. A lone dictionary is not wrapped into a list either.
    for (const char *key : {"Missing", "Strings", "Mixed", "Dict", "Str"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(Plist::dicts(dict, QString::fromUtf8(key)), std::nullopt);
    }
}

} // namespace
