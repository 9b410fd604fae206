import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quillmere

// Step 2: one volume label and one filesystem for every drive, with a live
// preview of the label as the drives will show it.
RowLayout {
    id: root
    objectName: "stepLabel"

    // The label as it will be written: sanitised, upper case for FAT32.
    readonly property string clean: Wizard.finalLabel
    readonly property bool running: Engine.isRunning

    // The next filesystem that can be made, up (-1) or down (1), chosen and focused.
    function moveFilesystem(step: int) {
        const list = Wizard.filesystems
        const at = list.findIndex(f => f.id === Wizard.filesystem)
        for (let i = at + step; i >= 0 && i < list.length; i += step) {
            if (list[i].available) {
                Wizard.filesystem = list[i].id
                fsRepeater.itemAt(i).forceActiveFocus(Qt.TabFocusReason)
                return
            }
        }
    }

    spacing: 14

    Component.onCompleted: Wizard.checkFilesystems()

    ColumnLayout {
        Layout.alignment: Qt.AlignTop
        Layout.fillWidth: true
        spacing: 14

        Card {
            objectName: "labelCard"
            Caption { text: "Volume label" }
            TextField {
                id: field
                objectName: "labelField"
                Layout.fillWidth: true
                text: Wizard.label
                onTextEdited: Wizard.label = text
                enabled: !root.running
                Accessible.name: "Volume label"
                Accessible.description: Format.nameInFileManager
                placeholderText: "WORKSHOP"
                placeholderTextColor: Theme.textFaint
                color: "white"
                font.pixelSize: 15
                font.family: Theme.mono
                padding: 12
                selectByMouse: true
                selectionColor: Theme.accentFill
                background: Rectangle {
                    radius: 9
                    color: Theme.inset
                    border.width: 1
                    border.color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.5)
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Text {
                    text: Format.nameInFileManager
                    color: Theme.textFaint
                    font.pixelSize: 11
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "characterCount"
                    text: Wizard.finalLabelCharacters + " characters"
                    color: Theme.textDim
                    font.pixelSize: 11
                    font.family: Theme.mono
                }
            }
        }

        Card {
            objectName: "filesystemCard"
            RowLayout {
                Layout.fillWidth: true
                Caption { text: "Filesystem" }
                Item { Layout.fillWidth: true }
                Text {
                    text: "Choose for your destination devices"
                    color: Theme.textFaint
                    font.pixelSize: 11
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    id: fsRepeater
                    model: Wizard.filesystems
                    delegate: FsRow {}
                }
            }
        }

        InfoBanner {
            title: "Formatting happens only after review"
            text: "Drives will be fully erased and reformatted before copying begins. All existing data will be permanently deleted."
        }

        PreflightBanner {}

        ActivityLog {
            tag: "LOCAL OPERATIONS"
            logText: Engine.logText
            showSave: false
        }
    }

    Rectangle {
        id: previewCard
        objectName: "previewCard"
        Layout.alignment: Qt.AlignTop
        Layout.preferredWidth: 210
        implicitHeight: preview.implicitHeight + 32
        radius: 12
        color: Theme.card
        border.width: 1
        border.color: Theme.hairline

        ColumnLayout {
            id: preview
            anchors.fill: parent
            anchors.margins: 16
            spacing: 8

            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "LIVE PREVIEW"
                color: Theme.textFaint
                font.pixelSize: 10
                font.family: Theme.mono
            }
            Icon {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                symbol: "externaldrive.fill"
                size: 40
                weight: Font.Light
                color: Theme.textDim
            }
            Text {
                objectName: "previewName"
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: preview.width
                text: root.clean
                color: "white"
                font.pixelSize: 13
                font.weight: Font.Bold
                elide: Text.ElideRight
            }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: fsPill.implicitWidth + 16
                implicitHeight: fsPill.implicitHeight + 6
                radius: 5
                color: Theme.inset
                Text {
                    id: fsPill
                    objectName: "previewFilesystem"
                    anchors.centerIn: parent
                    text: Format.filesystemName(Wizard.filesystem)
                    color: Theme.textDim
                    font.pixelSize: 10
                    font.family: Theme.mono
                }
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                implicitHeight: 1
                color: Theme.hairline
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "Same name on every drive."
                color: Theme.textDim
                font.pixelSize: 11
            }
            Text {
                Layout.fillWidth: true
                text: "Contents copied directly to the volume root."
                color: Theme.textFaint
                font.pixelSize: 11
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }

    // One selectable filesystem; a filesystem this computer cannot create is
    // dimmed, says why, and cannot be chosen.
    component FsRow: RadioButton {
        id: row
        required property var modelData
        readonly property bool selected: Wizard.filesystem === modelData.id
        readonly property bool available: modelData.available

        objectName: "fsRow_" + modelData.id
        Layout.fillWidth: true
        enabled: !root.running && available
        opacity: available ? 1 : 0.45
        padding: 12
        focusPolicy: Qt.TabFocus
        // The model holds the choice: the button shows it again after each click.
        checked: selected
        autoExclusive: false
        onClicked: {
            Wizard.filesystem = modelData.id
            checked = Qt.binding(() => row.selected)
        }
        indicator: null
        Keys.onReturnPressed: clicked()
        // What a screen reader's "press" does; Qt 6.4 leaves it to the item.
        Accessible.onPressAction: if (enabled) clicked()
        Accessible.onToggleAction: if (enabled) clicked()
        Keys.onEnterPressed: clicked()
        // Up and down move the choice, as in any group of radio buttons.
        Keys.onUpPressed: root.moveFilesystem(-1)
        Keys.onDownPressed: root.moveFilesystem(1)
        Accessible.checkable: true
        Accessible.checked: selected
        Accessible.name: modelData.displayName
        Accessible.description: available ? modelData.summary : "Unavailable: " + modelData.reason
        FocusRing {}

        background: Rectangle {
            radius: 10
            color: row.selected ? Theme.accentFill : Theme.inset
            border.width: 1
            border.color: row.selected ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.6) : Theme.hairline
        }

        contentItem: RowLayout {
            spacing: 10
            Icon {
                symbol: row.selected ? "circle.inset.filled" : "circle"
                color: row.selected ? Theme.accent : Theme.textFaint
            }
            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                RowLayout {
                    spacing: 8
                    Text {
                        text: row.modelData.displayName
                        color: "white"
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                    }
                    Rectangle {
                        objectName: "recommended"
                        visible: row.modelData.id === "exFAT"
                        implicitWidth: badge.implicitWidth + 14
                        implicitHeight: badge.implicitHeight + 4
                        radius: 5
                        color: Theme.accentFill
                        Text {
                            id: badge
                            anchors.centerIn: parent
                            text: "Recommended"
                            color: Theme.accent
                            font.pixelSize: 10
                            font.weight: Font.DemiBold
                        }
                    }
                }
                Text {
                    text: row.modelData.summary
                    color: Theme.textDim
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "unavailableReason"
                    visible: !row.available
                    text: row.modelData.reason
                    color: Theme.warn
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }
    }
}
