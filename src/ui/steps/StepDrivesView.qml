import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quillmere

// Step 3: tick the external drives to erase; whether the payload fits and
// whether a large drive is among them shows at once.
ColumnLayout {
    id: root
    objectName: "stepDrives"

    readonly property real largeBytes: 137438953472 // 128 * 2^30
    readonly property bool running: Engine.isRunning
    readonly property var drives: Wizard.drives
    readonly property var selection: Wizard.selection
    readonly property string headerTitle: drives.length === 0 ? "No drives detected"
                                                              : drives.length + " USB drives detected"

    // Fit of the measured payload on the smallest selected drive.
    readonly property var smallest: Wizard.smallestSelected
    readonly property bool showFit: Wizard.hasPayload && !!smallest && Wizard.selectedNodes.length > 0
    readonly property real payloadBytes: Wizard.hasPayload ? Wizard.payload.bytes : 0
    readonly property bool fits: showFit && Wizard.payloadFits
    readonly property real usable: showFit ? Math.trunc(smallest.sizeBytes * 0.99) : 0

    readonly property bool largeSelected: {
        for (const d of drives) {
            if (d.sizeBytes >= largeBytes && selection.indexOf(d.node) >= 0)
                return true
        }
        return false
    }

    // The port column shows only once the disk tool names a port for some drive.
    readonly property bool showPort: drives.some(d => (d.port ?? "").length > 0)

    function isSelected(node: string): bool { return selection.indexOf(node) >= 0 }

    spacing: 14

    Component.onCompleted: if (Wizard.drives.length === 0) Wizard.refresh(Engine)

    Card {
        objectName: "driveCard"

        RowLayout {
            Layout.fillWidth: true
            Text {
                objectName: "headerTitle"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: root.headerTitle
                color: "white"
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
            Item { Layout.fillWidth: true }
            AbstractButton {
                objectName: "refreshButton"
                text: "Refresh"
                Accessible.name: text
                Accessible.description: enabled ? "" : "Unavailable"
                focusPolicy: Qt.TabFocus
                enabled: !root.running && !Wizard.scanning
                opacity: enabled ? 1 : 0.5
                onClicked: Wizard.refresh(Engine)
                Keys.onReturnPressed: clicked()
                // What a screen reader's "press" does; Qt 6.4 leaves it to the item.
                Accessible.onPressAction: if (enabled) clicked()
                Keys.onEnterPressed: clicked()
                FocusRing { radius: 4 }
                contentItem: Row {
                    spacing: 5
                    Icon {
                        symbol: "arrow.clockwise"
                        size: 11
                        weight: Font.DemiBold
                        color: Theme.accent
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        text: "Refresh"
                        color: Theme.accent
                        font.pixelSize: 12
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
            TextButton {
                objectName: "selectAllButton"
                title: "Select all"
                size: 12
                enabled: !root.running && root.drives.length > 0
                // Only drives that may be erased: never the one holding the source.
                onClicked: Wizard.selection = root.drives.filter(d => d.eligible !== false).map(d => d.node)
            }
            TextButton {
                objectName: "clearButton"
                title: "Clear"
                size: 12
                enabled: !root.running && root.selection.length > 0
                onClicked: Wizard.selection = []
            }
            BusyIndicator {
                objectName: "spinner"
                visible: Wizard.scanning
                running: Wizard.scanning
                scale: 0.7
                implicitWidth: 24
                implicitHeight: 24
                padding: 0
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.hairline
        }

        ColumnLayout {
            objectName: "driveList"
            visible: root.drives.length > 0 || Wizard.scanning
            Layout.fillWidth: true
            spacing: 0
            Repeater {
                model: root.drives
                delegate: ColumnLayout {
                    id: entry
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    spacing: 0
                    DriveRow { drive: entry.modelData }
                    Rectangle {
                        visible: entry.modelData.node !== root.drives[root.drives.length - 1].node
                        Layout.fillWidth: true
                        Layout.leftMargin: 40
                        implicitHeight: 1
                        color: Theme.hairline
                    }
                }
            }
        }
        Text {
            objectName: "emptyText"
            visible: root.drives.length === 0 && !Wizard.scanning && Wizard.scanProblem.length === 0
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            text: "No external USB drives found \u2014 plug in drives and hit Refresh."
            color: Theme.textDim
            font.pixelSize: 12
        }
    }

    // The disk tool itself could not list drives: "none found" would mislead.
    DangerBanner {
        objectName: "scanProblemBanner"
        visible: root.drives.length === 0 && !Wizard.scanning && Wizard.scanProblem.length > 0
        title: "The disk tool cannot list drives."
        text: Wizard.scanProblem + "\n" + Wizard.scanProblemHint
    }

    OkStrip {
        objectName: "fitStrip"
        visible: root.showFit && root.fits
        title: Format.bytes(root.payloadBytes) + " payload fits the smallest selected drive"
        sub: Format.bytes(root.usable) + " usable \u00B7 " + Format.bytes(Math.max(root.usable - root.payloadBytes, 0))
             + " headroom after copying"
        fraction: root.payloadBytes / Math.max(root.usable, 1)
    }

    DangerBanner {
        objectName: "fitBanner"
        visible: root.showFit && !root.fits
        title: "Payload exceeds the smallest selected drive."
        // Under 99 % of the size, what is missing is the fresh volume's own room.
        text: !root.showFit ? ""
              : Wizard.fitProblem.length > 0 ? Wizard.fitProblem + " Deselect it or shrink the source."
              : Format.bytes(root.payloadBytes) + " vs " + Format.capacity(root.smallest.sizeBytes)
                + " on /dev/" + root.smallest.node + ". Deselect it or shrink the source."
    }

    PreflightBanner {}

    WarnStrip {
        objectName: "largeWarning"
        visible: root.largeSelected
        text: "128 GB or larger? Double-check the drive. Large drives stay selectable. Verify the 128 GB+ selection is intended for this batch before continuing."
    }

    ActivityLog {
        tag: "LOCAL OPERATIONS"
        logText: Engine.logText
        showSave: false
    }

    // One drive. A drive that may not be erased (it holds the source folder)
    // is shown dimmed with the reason and has no checkbox.
    component DriveRow: CheckBox {
        id: row
        required property var drive
        readonly property bool eligible: drive.eligible !== false
        readonly property bool selected: eligible && root.isSelected(drive.node)
        readonly property bool large: drive.sizeBytes >= root.largeBytes

        objectName: "driveRow_" + drive.node
        Layout.fillWidth: true
        enabled: !root.running && eligible
        topPadding: 9
        bottomPadding: 9
        leftPadding: 0
        rightPadding: 0
        opacity: !eligible ? 0.45 : (selected || Wizard.selectedNodes.length === 0 ? 1 : 0.75)
        focusPolicy: Qt.TabFocus
        // The model holds the tick: the box shows it again after each click.
        checked: selected
        onClicked: {
            Wizard.setNodeSelected(drive.node, !selected)
            checked = Qt.binding(() => row.selected)
        }
        indicator: null
        Keys.onReturnPressed: clicked()
        // What a screen reader's "press" does; Qt 6.4 leaves it to the item.
        Accessible.onPressAction: if (enabled) clicked()
        Accessible.onToggleAction: if (enabled) clicked()
        Keys.onEnterPressed: clicked()
        Accessible.checkable: true
        Accessible.checked: selected
        Accessible.name: (drive.display.length > 0 ? drive.display : drive.node) + ", "
                         + Format.capacity(drive.sizeBytes) + ", " + drive.node
        Accessible.description: eligible ? (large ? "128 GB or larger: double-check the drive" : "")
                                         : "Unavailable: " + (drive.excludeReason ?? "")
        background: Item {}
        FocusRing { inset: -1 }

        // Fixed columns after the name, so every row lines up whatever its name.
        contentItem: RowLayout {
            spacing: 12
            Icon {
                objectName: "checkbox"
                Layout.preferredWidth: 22
                symbol: row.eligible ? (row.selected ? "checkmark.square.fill" : "square") : ""
                size: 16
                color: row.selected ? Theme.accent : Theme.textFaint
            }
            Icon {
                Layout.preferredWidth: 24
                symbol: "externaldrive.fill"
                size: 15
                color: row.selected ? Theme.accent : Theme.textFaint
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                Layout.minimumWidth: 80
                Text {
                    objectName: "driveName"
                    Layout.fillWidth: true
                    text: row.drive.display.length > 0 ? row.drive.display : row.drive.node
                    elide: Text.ElideRight
                    color: row.selected ? "white" : Theme.textDim
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                Text {
                    Layout.fillWidth: true
                    text: row.eligible ? "external physical" : (row.drive.excludeReason ?? "")
                    objectName: row.eligible ? "driveKind" : "excludeReason"
                    elide: Text.ElideRight
                    color: row.eligible ? Theme.textFaint : Theme.warn
                    font.pixelSize: 11
                    font.family: row.eligible ? Theme.mono : Theme.sans
                }
            }
            DriveCells {
                node: row.drive.node
                port: row.drive.port ?? ""
                showPort: root.showPort
                sizeBytes: row.drive.sizeBytes
                showUsable: true
                highlighted: row.selected
                badge: row.large ? "Double-check" : ""
            }
            Text {
                objectName: "driveProto"
                Layout.preferredWidth: 70
                horizontalAlignment: Text.AlignRight
                text: row.drive.proto
                color: Theme.textFaint
                font.pixelSize: 11
                font.family: Theme.mono
            }
        }
    }
}
