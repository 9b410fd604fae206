import QtQuick
import QtQuick.Controls.Basic
import Quillmere

// A flat button that is only its text.
AbstractButton {
    id: root

    property string title
    property color foreground: Theme.textDim
    property real size: 11

    text: title
    padding: 0
    focusPolicy: Qt.TabFocus
    opacity: pressed ? 0.7 : (enabled ? 1 : 0.5)
    // Qt 6.4 reports neither the text nor a disabled state by itself.
    Accessible.name: title
    Accessible.description: enabled ? "" : "Unavailable"
    Keys.onReturnPressed: clicked()
    // What a screen reader's "press" does; Qt 6.4 leaves it to the item.
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Text {
        text: root.title
        color: root.foreground
        font.pointSize: Theme.points(root.size)
    }
    FocusRing { radius: 4 }
}
