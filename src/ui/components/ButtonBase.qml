import QtQuick
import QtQuick.Controls.Basic
import Quillmere

// The flat button the three wizard buttons share: an optional leading symbol
// and a title on a rounded panel; the whole label is the clickable area.
AbstractButton {
    id: root

    property string title
    property string symbol: ""
    property bool strong: false
    property color foreground: Theme.text
    property color fill: "transparent"
    property color stroke: "transparent"

    text: title
    leftPadding: 16
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8
    focusPolicy: Qt.TabFocus
    opacity: pressed ? 0.7 : 1
    // Qt 6.4 reports neither the text nor a disabled state by itself.
    Accessible.name: title
    Accessible.description: enabled ? "" : "Unavailable"
    Keys.onReturnPressed: clicked()
    // What a screen reader's "press" does; Qt 6.4 leaves it to the item.
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Row {
        spacing: 6
        Icon {
            visible: root.symbol !== ""
            symbol: root.symbol
            size: 11
            weight: Font.Bold
            color: root.foreground
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: root.title
            color: root.foreground
            font.pixelSize: 13
            font.weight: root.strong ? Font.DemiBold : Font.Normal
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    background: Rectangle {
        radius: 8
        color: root.fill
        border.width: root.stroke.a > 0 ? 1 : 0
        border.color: root.stroke
    }
    FocusRing {}
}
