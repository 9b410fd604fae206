import QtQuick
import Quillmere

// The application's name, centred above everything.
Rectangle {
    implicitHeight: name.implicitHeight + 18
    color: Theme.bg

    Row {
        id: name
        anchors.centerIn: parent
        spacing: 6
        Icon {
            symbol: "arrow.triangle.branch"
            size: 13
            weight: Font.DemiBold
            color: Theme.accent
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: "Quillmere"
            color: "white"
            font.pixelSize: 13
            font.weight: Font.DemiBold
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
