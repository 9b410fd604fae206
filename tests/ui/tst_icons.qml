import QtQuick
import QtTest
import Quillmere
import QuillmereTest

TestCase {
    id: tc
    name: "Icons"
    when: windowShown
    visible: true

    Component { id: icon; Icon { symbol: "checkmark" } }

    function test_fontLoaded() {
        verify(Fonts.iconsLoaded, "Material Icons font (fonts-material-design-icons-iconfont) not found")
    }

    // A symbol named anywhere in the module's sources must be in the table.
    function test_everyNamedSymbolIsKnown() {
        const names = Kit.symbolNamesInSources()
        verify(names.length >= 10, "found only " + names)
        const unknown = names.filter(n => !Symbols.has(n))
        compare(unknown, [])
    }

    function test_drawsAGlyph() {
        const i = createTemporaryObject(icon, tc)
        compare(i.font.family, Fonts.icons)
        compare(i.text.length, 1)
        verify(i.implicitWidth > 0)
    }

    function test_unknownNameShows() {
        ignoreWarning(/Icon: unknown symbol "no.such.symbol"/)
        const i = createTemporaryObject(icon, tc, { symbol: "no.such.symbol" })
        compare(i.text, "?")
        compare(i.color, Qt.color("red"))
    }
}
