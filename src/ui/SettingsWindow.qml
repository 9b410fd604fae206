import QtQuick
import QtQuick.Layouts
import Quillmere

// The settings window offers no settings: two lines about the batches.
Window {
    id: root

    title: "Quillmere Settings"
    color: Theme.bg
    width: Math.max(column.implicitWidth + 40, 420)
    height: column.implicitHeight + 40
    flags: Qt.Dialog

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        spacing: 6
        Text {
            text: "Quillmere"
            color: "white"
            font.pixelSize: 13
            font.weight: Font.DemiBold
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            text: "GPT  \u2022  ExFAT / FAT32 / APFS / HFS+  \u2022  128 GB+ drives show a warning"
            color: Theme.textDim
            font.pixelSize: 12
            Layout.alignment: Qt.AlignHCenter
        }
    }
}
