import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Quillmere

// Step 4: the erase plan, the last look before any disk changes, and the
// confirmation that starts the batch.
ColumnLayout {
    id: root
    objectName: "stepReview"

    // Acknowledgements: fresh each time the step is shown; nothing depends on them.
    property bool ackErase: false
    property bool ackChecked: false
    property bool ackRemeasure: false

    readonly property real largeBytes: 137438953472 // 128 * 2^30
    readonly property int count: Wizard.selectedNodes.length
    readonly property bool hasLarge: {
        const selection = Wizard.selection
        for (const d of Wizard.drives) {
            if (d.sizeBytes >= largeBytes && selection.indexOf(d.node) >= 0)
                return true
        }
        return false
    }
    // selectedNodes in order, each with its listed drive; a node without one is left out.
    readonly property var selectedDrives: {
        const drives = Wizard.drives
        const out = []
        for (const node of Wizard.selectedNodes) {
            const d = drives.find(x => x.node === node)
            if (d)
                out.push(d)
        }
        return out
    }

    function folderName(path: string): string {
        const trimmed = path.length > 1 ? path.replace(/\/+$/, "") : path
        const parts = trimmed.split("/")
        return parts[parts.length - 1] || trimmed
    }

    spacing: 14

    Component.onCompleted: if (Wizard.showingConfirm) confirmDialog.open()

    Connections {
        target: Wizard
        function onShowingConfirmChanged() {
            if (Wizard.showingConfirm)
                confirmDialog.open()
            else
                confirmDialog.close()
        }
    }

    DangerBanner {
        objectName: "eraseBanner"
        title: "All data on " + root.count + " selected drives will be permanently erased"
        text: "This cannot be undone. Disconnect any drive you do not want to overwrite."
    }

    PreflightBanner {}

    RowLayout {
        Layout.fillWidth: true
        spacing: 14

        Card {
            objectName: "sourceCard"
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 1

            CardHeader {
                caption: "Source & volume"
                editObjectName: "editSource"
                onEdit: Wizard.currentStep = 1
            }
            ReviewRow {
                objectName: "payloadRow"
                visible: Wizard.hasPayload
                label: root.folderName(Wizard.srcPath)
                value: Wizard.hasPayload ? Format.bytes(Wizard.payload.bytes) + " \u00B7 "
                                           + Theme.filesFmt(Wizard.payload.files) + " files \u00B7 hidden skipped"
                                         : ""
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Theme.hairline
            }
            ReviewRow {
                objectName: "labelRow"
                label: "Volume label"
                value: Wizard.finalLabel
            }
            ReviewRow {
                objectName: "filesystemRow"
                label: "Filesystem"
                value: Format.filesystemName(Wizard.filesystem)
            }
            ReviewRow {
                objectName: "readBackRow"
                label: "After copying"
                value: Wizard.readBack ? "Read back every file from every drive" : "No read-back"
            }
            ReviewRow {
                objectName: "probeRow"
                label: "Before erasing"
                value: Wizard.probe ? "Check each stick holds what it claims" : "No capacity check"
            }
            ReviewRow {
                objectName: "keepGoingRow"
                label: "If a drive fails"
                value: Wizard.keepGoing ? "Finish the others" : "Stop the batch"
            }
        }

        Card {
            objectName: "drivesCard"
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 1

            CardHeader {
                caption: "Drives to erase"
                editObjectName: "editDrives"
                onEdit: Wizard.currentStep = 3
            }
            Repeater {
                model: root.selectedDrives
                delegate: RowLayout {
                    required property var modelData
                    objectName: "eraseLine_" + modelData.node
                    Layout.fillWidth: true
                    Icon {
                        symbol: "externaldrive.fill"
                        size: 11
                        color: Theme.textFaint
                    }
                    Text {
                        text: modelData.display.length > 0 ? modelData.display : modelData.node
                        color: "white"
                        font.pixelSize: 12
                        font.family: Theme.mono
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    Text {
                        text: modelData.node
                        color: Theme.textFaint
                        font.pixelSize: 11
                        font.family: Theme.mono
                    }
                    Text {
                        text: Format.capacity(modelData.sizeBytes)
                        color: Theme.textFaint
                        font.pixelSize: 11
                        font.family: Theme.mono
                    }
                }
            }
            Text {
                text: "Unselected drives are not modified."
                color: Theme.textFaint
                font.pixelSize: 11
            }
        }
    }

    Card {
        objectName: "ackCard"
        CheckRow {
            objectName: "ackErase"
            checked: root.ackErase
            onToggled: root.ackErase = checked
            text: "I understand that all existing data on these " + root.count + " drives will be erased."
        }
        CheckRow {
            objectName: "ackChecked"
            checked: root.ackChecked
            onToggled: root.ackChecked = checked
            text: root.hasLarge ? "I double-checked the 128 GB+ selection. It is the correct drive."
                                : "I double-checked the selected drives. They are the correct ones."
        }
        CheckRow {
            objectName: "ackRemeasure"
            checked: root.ackRemeasure
            onToggled: root.ackRemeasure = checked
            text: "Before erase: remeasure source + check live drive sizes. If it no longer fits, Start is disabled."
        }
        // A setting of the job, not an acknowledgement: it keeps its state.
        CheckRow {
            objectName: "readBackCheck"
            checked: Wizard.readBack
            onToggled: Wizard.readBack = checked
            text: "Read back every file after copying"
        }
        CheckRow {
            objectName: "probeCheck"
            checked: Wizard.probe
            onToggled: Wizard.probe = checked
            text: "Check each stick holds what it claims (a few seconds a stick)"
        }
        CheckRow {
            objectName: "keepGoingCheck"
            checked: Wizard.keepGoing
            onToggled: Wizard.keepGoing = checked
            text: "If a drive fails, finish the others"
        }
    }

    Text {
        objectName: "pipelineText"
        text: (Wizard.probe ? "check capacity \u2192 " : "")
              + "erase \u2192 format \u2192 remount \u2192 verify \u2192 clone \u2192 sync \u2192 "
              + (Wizard.readBack ? "read back \u2192 " : "") + "eject"
        color: Theme.textFaint
        font.pixelSize: 11
        font.family: Theme.mono
    }

    WarnStrip {
        objectName: "largeWarning"
        visible: root.hasLarge
        text: "One or more selected drives are 128 GB or larger \u2014 double-check these are the right ones."
    }

    ActivityLog {
        tag: "LOCAL OPERATIONS"
        logText: Engine.logText
        showSave: false
    }

    // The last question before anything is erased. Either button, Escape
    // included, closes it and clears showingConfirm.
    Dialog {
        id: confirmDialog
        objectName: "confirmDialog"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(460, parent ? parent.width - 48 : 460)
        modal: true
        closePolicy: Popup.CloseOnEscape
        focus: true
        padding: 20
        topPadding: 20
        onClosed: Wizard.showingConfirm = false

        T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.55) }

        background: Rectangle {
            radius: 12
            color: Theme.card
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.14)
        }

        contentItem: ColumnLayout {
            // The dialog itself is no item; this is what shows while it is open.
            objectName: "confirmContent"
            Accessible.role: Accessible.Dialog
            Accessible.name: "Erase + start?"
            Accessible.description: Wizard.confirmMessage
            spacing: 12
            RowLayout {
                spacing: 10
                Icon {
                    symbol: "exclamationmark.triangle.fill"
                    size: 16
                    color: Theme.danger
                }
                Text {
                    objectName: "confirmTitle"
                    text: "Erase + start?"
                    color: "white"
                    font.pixelSize: 15
                    font.weight: Font.Bold
                }
            }
            Text {
                objectName: "confirmMessage"
                text: Wizard.confirmMessage
                color: Theme.textDim
                font.pixelSize: 12
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                Layout.fillWidth: true
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 6
                spacing: 10
                Item { Layout.fillWidth: true }
                SecondaryButton {
                    objectName: "confirmCancel"
                    title: "Cancel"
                    onClicked: confirmDialog.close()
                }
                DangerButton {
                    objectName: "confirmErase"
                    title: "Erase & start"
                    onClicked: {
                        confirmDialog.close()
                        Wizard.startJob(Engine)
                    }
                }
            }
        }
    }

    component CardHeader: RowLayout {
        id: header
        property string caption
        property string editObjectName
        signal edit()
        Layout.fillWidth: true
        Caption { text: header.caption }
        Item { Layout.fillWidth: true }
        TextButton {
            objectName: header.editObjectName
            title: "Edit"
            // Two of them on the screen: the name says which.
            Accessible.name: "Edit " + header.caption.toLowerCase()
            foreground: Theme.accent
            onClicked: header.edit()
        }
    }

    component ReviewRow: ColumnLayout {
        id: reviewRow
        property string label
        property string value
        Layout.fillWidth: true
        spacing: 2
        Text {
            text: reviewRow.label
            color: Theme.textFaint
            font.pixelSize: 11
            Layout.fillWidth: true
            elide: Text.ElideRight
        }
        Text {
            objectName: "value"
            text: reviewRow.value
            color: "white"
            font.pixelSize: 12
            font.family: Theme.mono
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    component CheckRow: CheckBox {
        id: check
        Layout.fillWidth: true
        focusPolicy: Qt.TabFocus
        Accessible.name: text
        // toggle() alone does not tell the handlers that the user changed it.
        function flip() { if (enabled) { toggle(); toggled() } }
        Keys.onReturnPressed: flip()
        Keys.onEnterPressed: flip()
        Accessible.onPressAction: flip()
        Accessible.onToggleAction: flip()
        FocusRing { radius: 6 }
        padding: 0
        spacing: 8
        indicator: Rectangle {
            x: check.leftPadding
            y: check.topPadding + (check.availableHeight - height) / 2
            implicitWidth: 16
            implicitHeight: 16
            radius: 4
            color: check.checked ? Theme.accent : Theme.inset
            border.width: 1
            border.color: check.checked ? Theme.accent : Qt.rgba(1, 1, 1, 0.25)
            Icon {
                anchors.centerIn: parent
                visible: check.checked
                symbol: "checkmark"
                size: 10
                weight: Font.Bold
                color: "white"
            }
        }
        contentItem: Text {
            leftPadding: check.indicator.width + check.spacing
            text: check.text
            color: Theme.textDim
            font.pixelSize: 12
            wrapMode: Text.Wrap
            verticalAlignment: Text.AlignVCenter
        }
    }
}
