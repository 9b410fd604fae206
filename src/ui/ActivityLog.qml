import QtQuick
import QtQuick.Layouts
import Quillmere

// The activity log in a card: the newest four lines, or all of them when
// expanded, each coloured by its markers; optionally saved to a file.
Rectangle {
    id: root

    property string tag
    property string logText
    property bool showSave: false
    // The last batch's report can be saved too.
    property bool showSaveReport: false
    property bool expanded: false

    // Empty lines never show and never count; a line of spaces does.
    readonly property var visibleLines: {
        const lines = root.logText.split("\n").filter(line => line.length > 0)
        return root.expanded || lines.length <= 4 ? lines : lines.slice(lines.length - 4)
    }
    readonly property bool isEmpty: root.logText.trim().length === 0

    function saveLog(text: string) {
        LogFile.save(text)
    }

    Layout.fillWidth: true
    implicitWidth: column.implicitWidth + 28
    implicitHeight: column.implicitHeight + 28
    radius: 12
    color: Theme.card
    border.width: 1
    border.color: Theme.hairline

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 8

        Item {
            objectName: "headerRow"
            Layout.fillWidth: true
            implicitWidth: header.implicitWidth
            implicitHeight: header.implicitHeight

            // Under the buttons, so a click on them is theirs alone.
            MouseArea {
                objectName: "headerArea"
                anchors.fill: parent
                onClicked: root.expanded = !root.expanded
            }

            RowLayout {
                id: header
                anchors.fill: parent
                spacing: 8

                Icon {
                    symbol: root.expanded ? "chevron.down" : "chevron.right"
                    size: 11
                    weight: Font.DemiBold
                    color: Theme.textDim
                    Layout.preferredWidth: 14
                }
                Text {
                    text: "Activity log"
                    color: "white"
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }
                Text {
                    text: root.tag
                    color: Theme.textFaint
                    font.pixelSize: 9
                    font.family: Theme.mono
                }
                Item { Layout.fillWidth: true }
                TextButton {
                    objectName: "saveButton"
                    visible: root.showSave
                    title: "Save log\u2026"
                    onClicked: root.saveLog(root.logText)
                }
                TextButton {
                    objectName: "saveReportButton"
                    visible: root.showSaveReport
                    title: "Save report\u2026"
                    onClicked: LogFile.saveReport()
                }
                TextButton {
                    objectName: "toggleButton"
                    title: root.expanded ? "Show less" : "Show full log"
                    onClicked: root.expanded = !root.expanded
                }
            }
        }

        Rectangle {
            objectName: "logBody"
            // The newest line, so a screen reader following it hears each one arrive.
            Accessible.role: Accessible.StatusBar
            Accessible.name: {
                const t = root.logText.replace(/\s+$/, "")
                return t.slice(t.lastIndexOf("\n") + 1)
            }
            Layout.fillWidth: true
            implicitHeight: lines.implicitHeight + 24
            radius: 8
            color: Qt.rgba(0, 0, 0, 0.45)

            Column {
                id: lines
                objectName: "lines"
                x: 12
                y: 12
                width: parent.width - 24
                spacing: 3

                Text {
                    objectName: "emptyLine"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text

                    visible: root.isEmpty
                    text: "No operations yet."
                    color: Theme.textFaint
                    font.pixelSize: 11
                    font.family: Theme.mono
                }
                Repeater {
                    objectName: "lineRepeater"
                    model: root.isEmpty ? [] : root.visibleLines
                    delegate: TextEdit {
                        required property string modelData
                        width: lines.width
                        text: modelData
                        color: LogColors.color(modelData)
                        font.pixelSize: 11
                        font.family: Theme.mono
                        wrapMode: TextEdit.Wrap
                        readOnly: true
                        selectByMouse: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: modelData
                        selectionColor: Theme.accentFill
                        textFormat: TextEdit.PlainText
                    }
                }
            }
        }
    }
}
