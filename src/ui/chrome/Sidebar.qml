import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quillmere

// The left column: a new batch, the six steps, and the chosen source.
Rectangle {
    id: root

    readonly property var steps: [
        { title: "Source folder", sub: "Choose what to copy" },
        { title: "Label & filesystem", sub: "Prepare each volume" },
        { title: "Target drives", sub: "Select external USB drives" },
        { title: "Review & start", sub: "Confirm the erase plan" },
        { title: "Copying", sub: "Watch the batch" },
        { title: "Finished", sub: "Check before removing" }
    ]

    // The folder's own name while it is a usable folder.
    readonly property string srcName: {
        if (!Wizard.srcValid)
            return "No source"
        const parts = Wizard.srcPath.split("/").filter(part => part.length > 0)
        return parts.length > 0 ? parts[parts.length - 1] : "/"
    }

    implicitWidth: 232
    color: Theme.sidebar

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        AbstractButton {
            objectName: "newBatchButton"
            enabled: !Engine.isRunning
            text: "NEW BATCH"
            leftPadding: 14
            rightPadding: 14
            topPadding: 12
            bottomPadding: 8
            focusPolicy: Qt.TabFocus
            opacity: pressed ? 0.7 : (enabled ? 1 : 0.5)
            onClicked: Wizard.resetForNewBatch()
            Keys.onReturnPressed: clicked()
            // What a screen reader's "press" does; Qt 6.4 leaves it to the item.
            Accessible.onPressAction: if (enabled) clicked()
            Keys.onEnterPressed: clicked()
            Accessible.name: "New batch"
            Accessible.description: enabled ? "" : "Unavailable"
            FocusRing { radius: 4 }
            contentItem: Text {
                text: "NEW BATCH"
                color: Theme.textFaint
                font.pixelSize: 10
                font.weight: Font.DemiBold
                font.family: Theme.mono
            }
        }

        Repeater {
            model: root.steps
            delegate: StepRow {
                required property int index
                required property var modelData
                objectName: "stepRow" + step
                step: index + 1
                title: modelData.title
                sub: modelData.sub
                Layout.fillWidth: true
            }
        }

        Item { Layout.fillHeight: true }

        Rectangle {
            objectName: "sourceCard"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            implicitHeight: card.implicitHeight + 20
            radius: 10
            color: Theme.card
            border.width: 1
            border.color: Theme.hairline

            RowLayout {
                id: card
                anchors.fill: parent
                anchors.margins: 10
                spacing: 8
                Icon {
                    symbol: "folder.fill"
                    color: Theme.textDim
                }
                ColumnLayout {
                    spacing: 1
                    Layout.fillWidth: true
                    Text {
                        objectName: "srcName"
                        text: root.srcName
                        color: "white"
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        Layout.fillWidth: true
                    }
                    Text {
                        objectName: "srcDetail"
                        text: Wizard.hasPayload
                              ? Format.bytes(Wizard.payload.bytes) + " \u00B7 " + Theme.filesFmt(Wizard.payload.files) + " files"
                              : "No source selected"
                        color: Wizard.hasPayload ? Theme.textDim : Theme.textFaint
                        font.pointSize: Theme.points(10.5)
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                }
            }
        }

        Text {
            text: "Illustrative batch \u00B7 not a benchmark"
            color: Theme.textFaint
            font.pixelSize: 10
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 8
        }

        Row {
            spacing: 5
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 4
            Layout.bottomMargin: 12
            Icon {
                symbol: "lock.fill"
                size: 10
                color: Theme.textFaint
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: Format.onThisComputer
                color: Theme.textFaint
                font.pixelSize: 10
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
