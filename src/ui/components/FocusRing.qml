import QtQuick
import Quillmere

// The ring around whatever has the keyboard's focus. Controls take focus only
// from the keyboard, so the ring never shows after a click.
Rectangle {
    property real inset: -3

    anchors.fill: parent
    anchors.margins: inset
    radius: 10
    color: "transparent"
    border.width: 2
    border.color: Theme.accent
    visible: !!parent && parent.activeFocus
    z: 100
}
