import QtQuick
import Quillmere

// A named symbol drawn from the Material Icons font. A name missing from the
// table draws a red question mark and complains, so it cannot pass unseen;
// the empty name draws nothing.
Text {
    id: root

    required property string symbol
    property real size: 13
    property int weight: Font.Normal

    readonly property bool known: symbol === "" || Symbols.has(symbol)

    text: known ? Symbols.glyph(symbol) : "?"
    color: Theme.textDim
    font.family: known ? Fonts.icons : Theme.sans
    font.pointSize: Theme.points(size * 1.25)
    font.weight: weight
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter

    onSymbolChanged: if (!known) console.warn("Icon: unknown symbol \"" + symbol + "\"")
    Component.onCompleted: if (!known) console.warn("Icon: unknown symbol \"" + symbol + "\"")

    states: State {
        when: !root.known
        PropertyChanges { target: root; color: "red" }
    }
}
