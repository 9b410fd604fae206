/*
 * Looks up symbol names in a constant table and turns the stored code point into a one-character
 * text. glyph() does the search and has() builds on it, so the two cannot disagree about a name.
 * names() lists the same table in its own order.
 */
#include "Symbols.h"

#include <array>
#include <utility>

namespace {

// Symbol name → Material Icons code point (the font's own name in the comment).
constexpr std::array<std::pair<const char *, char32_t>, 19> kTable{{
    {"arrow.clockwise", 0xe5d5},                          // refresh
    {"arrow.triangle.2.circlepath.circle.fill", 0xe2e7},  // change_circle
    {"arrow.triangle.branch", 0xe0b6},                    // call_split
    {"checkmark", 0xe5ca},                                // check
    {"checkmark.circle.fill", 0xe86c},                    // check_circle
    {"checkmark.shield.fill", 0xe8e8},                    // verified_user
    {"checkmark.square.fill", 0xe834},                    // check_box
    {"chevron.down", 0xe5cf},                             // expand_more
    {"chevron.right", 0xe5cc},                            // chevron_right
    {"circle", 0xe836},                                   // radio_button_unchecked
    {"circle.inset.filled", 0xe837},                      // radio_button_checked
    {"exclamationmark.triangle", 0xf083},                 // warning_amber
    {"exclamationmark.triangle.fill", 0xe002},            // warning
    {"externaldrive.fill", 0xe1e0},                       // usb
    {"folder.badge.plus", 0xe2cc},                        // create_new_folder
    {"folder.fill", 0xe2c7},                              // folder
    {"lock.fill", 0xe897},                                // lock
    {"square", 0xe835},                                   // check_box_outline_blank
    {"xmark", 0xe5cd},                                    // close
}};

} // namespace

QString Symbols::glyph(const QString &name)
{
    // A linear search is enough for 19 entries. The comparison is exact and case-sensitive:
    // "checkmark" does not match "checkmark.circle.fill".
    for (const auto &[symbol, code] : kTable) {
        if (name == QLatin1String(symbol)) {
            // fromUcs4() gets an explicit length of 1 because the array has no terminating zero.
            // For "checkmark" the result is the single character U+E5CA.
            const char32_t cp[1] = {code};
            return QString::fromUcs4(cp, 1);
        }
    }
    return {};
}

// An empty glyph can stand for "unknown" because every table entry has a nonzero code point.
bool Symbols::has(const QString &name) { return !glyph(name).isEmpty(); }

QStringList Symbols::names()
{
    QStringList list;
    for (const auto &entry : kTable)
        list.append(QString::fromLatin1(entry.first));
    return list;
}
