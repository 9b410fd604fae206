import QtQuick
import QtQuick.Layouts
import Quillmere

// The columns a drive row shows after its name, at widths that do not depend
// on what they hold, so the rows of a list line up: identifier, port (only
// while some drive of the list has one), size, badge.
RowLayout {
    id: root

    property string node
    property string port
    property bool showPort: false
    property real sizeBytes: 0
    // Step 3 shows the usable capacity under the raw size.
    property bool showUsable: false
    property bool highlighted: true
    property string badge

    spacing: 12
    Layout.alignment: Qt.AlignVCenter

    Text {
        objectName: "driveNode"
        Layout.preferredWidth: 96
        text: "/dev/" + root.node
        elide: Text.ElideRight
        color: Theme.textFaint
        font.pixelSize: 11
        font.family: Theme.mono
    }
    Text {
        objectName: "drivePort"
        visible: root.showPort
        Layout.preferredWidth: 120
        text: root.port
        elide: Text.ElideMiddle
        color: Theme.textFaint
        font.pixelSize: 11
        font.family: Theme.mono
    }
    ColumnLayout {
        objectName: "driveSize"
        Layout.preferredWidth: root.showUsable ? 130 : 70
        spacing: 2
        Text {
            Layout.alignment: Qt.AlignRight
            text: Format.capacity(root.sizeBytes)
            color: root.highlighted ? "white" : Theme.textDim
            font.pixelSize: root.showUsable ? 13 : 12
            font.weight: Font.DemiBold
        }
        Text {
            visible: root.showUsable
            Layout.alignment: Qt.AlignRight
            text: Format.bytes(Math.trunc(root.sizeBytes * 0.99)) + " usable"
            color: Theme.textFaint
            font.pixelSize: 11
        }
    }
    Text {
        objectName: "driveBadge"
        Layout.preferredWidth: 76
        text: root.badge
        elide: Text.ElideRight
        color: Theme.danger
        font.pixelSize: 10
        font.weight: Font.DemiBold
    }
}
