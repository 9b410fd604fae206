import QtQuick
import QtQuick.Layouts
import Quillmere

// The top bar over the sidebar and the main panel.
Rectangle {
    color: Theme.bg

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TopBar {
            objectName: "topBar"
            Layout.fillWidth: true
        }
        RowLayout {
            spacing: 0
            Layout.fillWidth: true
            Layout.fillHeight: true

            Sidebar {
                objectName: "sidebar"
                Layout.preferredWidth: 232
                Layout.fillHeight: true
            }
            Rectangle {
                implicitWidth: 1
                color: Theme.hairline
                Layout.fillHeight: true
            }
            MainPanel {
                objectName: "mainPanel"
                Layout.fillWidth: true
                Layout.fillHeight: true
            }
        }
    }
}
