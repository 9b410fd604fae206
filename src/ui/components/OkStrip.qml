import QtQuick
import QtQuick.Layouts
import Quillmere

// Success with a progress bar; `fraction` is clamped to 0…1, and anything not
// above 0 (not a number included) draws no bar.
Rectangle {
    id: root

    property string title
    property string sub
    property real fraction: 0

    readonly property real shownFraction: root.fraction > 0 ? Math.min(root.fraction, 1) : 0

    Layout.fillWidth: true
    implicitWidth: column.implicitWidth + 28
    implicitHeight: column.implicitHeight + 28
    radius: 12
    color: Theme.okFill
    border.width: 1
    border.color: Qt.rgba(Theme.ok.r, Theme.ok.g, Theme.ok.b, 0.3)

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 8

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            Icon {
                symbol: "checkmark.circle.fill"
                color: Theme.ok
            }
            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: root.title
                    color: Theme.ok
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                }
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: root.sub
                    color: Theme.textDim
                    font.pointSize: Theme.points(11.5)
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                }
            }
        }

        Rectangle {
            objectName: "track"
            Layout.fillWidth: true
            implicitHeight: 5
            radius: 3
            color: Qt.rgba(1, 1, 1, 0.1)
            Rectangle {
                objectName: "bar"
                width: parent.width * root.shownFraction
                height: parent.height
                radius: 3
                color: Theme.ok
                visible: width > 0
            }
        }
    }
}
