import QtQuick
import QtQuick.Layouts
import Quillmere

// The frame banners and strips share: a symbol, an optional title over a body
// text that wraps as far as it needs, filling the width available.
Rectangle {
    id: root

    property string symbol
    property color symbolColor
    property bool hasTitle: true
    property string title
    property color titleColor: "white"
    property string text
    property color textColor
    property color fill
    property color stroke

    Layout.fillWidth: true
    implicitWidth: row.implicitWidth + 28
    implicitHeight: row.implicitHeight + 28
    radius: 12
    color: fill
    border.width: 1
    border.color: stroke
    // Read as one piece of text, title first.
    Accessible.role: Accessible.StaticText
    Accessible.name: (hasTitle && title.length > 0 ? title + " " : "") + text

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10

        Icon {
            symbol: root.symbol
            color: root.symbolColor
            Layout.alignment: Qt.AlignTop
        }
        ColumnLayout {
            spacing: 2
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            Text {
                visible: root.hasTitle
                text: root.title
                color: root.titleColor
                font.pixelSize: 13
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Text {
                objectName: "bodyText"
                text: root.text
                color: root.textColor
                font.pixelSize: 12
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }
}
