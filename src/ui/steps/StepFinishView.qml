import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quillmere

// Step 6: per drive, whether it is safe to remove; a retry for every drive
// that stayed attached.
ColumnLayout {
    id: root
    objectName: "stepFinish"

    readonly property var stuck: Wizard.stuckNodes
    readonly property int n: Wizard.selectedNodes.length
    readonly property int s: stuck.length
    // After a failed batch the drives are attached because the batch failed,
    // not because something holds them.
    readonly property bool failed: Wizard.batchFailed
    readonly property bool isSuccess: s === 0 && f === 0 && Wizard.resultTitle.startsWith("Done")
    readonly property string totalText: Wizard.hasPayload
        ? Format.bytes(Math.trunc(Math.max(n, 1) * Wizard.payload.bytes)) + " total \u00B7 "
          + Format.filesystemName(Wizard.filesystem)
        : "\u2014"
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
    // The first drive held by something else; a drive that failed is left attached for that alone.
    readonly property var firstStuckDrive: stuck.filter(n => faultOf(n) === undefined)
                                               .map(n => Wizard.drives.find(d => d.node === n))
                                               .find(d => d !== undefined)
    // Drives whose read-back differed: never called safe, whatever their eject did.
    readonly property var faults: Wizard.readBackFaults
    readonly property int f: faults.length
    // Drives that dropped out of a batch that finished the others.
    readonly property int dropped: faults.filter(x => x.dropped).length
    readonly property int attention: selectedDrives.filter(d => stuck.indexOf(d.node) >= 0 || faultOf(d.node) !== undefined).length
    function faultOf(node: string): var { return faults.find(x => x.node === node) }

    readonly property real largeBytes: 137438953472 // 128 * 2^30
    readonly property var ejecting: Wizard.ejectingNodes
    // The port column shows only once the disk tool names a port for some drive.
    readonly property bool showPort: selectedDrives.some(d => (d.port ?? "").length > 0)

    function shownName(d: var): string { return d.display.length > 0 ? d.display : d.node }
    function retryEject(node: string) {
        if (ejecting.indexOf(node) < 0)
            Wizard.retryEject(Engine, node)
    }

    spacing: 14

    Card {
        objectName: "summaryCard"
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            SummaryBox {
                objectName: "boxCopied"
                // A failed batch never claims its copies.
                ok: !root.failed && root.f === 0
                value: root.failed ? "Batch failed"
                       : root.dropped > 0 ? (root.n - root.f) + " of " + root.n + " prepared \u00B7 " + root.f + " failed"
                       : root.f > 0 ? (root.n - root.f) + " of " + root.n + " read back OK"
                       : root.n + " of " + root.n + " copied"
                label: root.totalText
            }
            Divider {}
            SummaryBox {
                objectName: "boxEjected"
                ok: root.s === 0
                value: (root.n - root.s) + " of " + root.n
                label: "Successfully ejected"
            }
            Divider {}
            SummaryBox {
                objectName: "boxElapsed"
                ok: true
                value: Engine.timeRemaining
                label: "Elapsed time"
            }
        }
    }

    Card {
        objectName: "resultsCard"
        RowLayout {
            Layout.fillWidth: true
            Caption { text: "Per-drive results" }
            Item { Layout.fillWidth: true }
            Rectangle {
                visible: root.attention > 0
                implicitWidth: badge.implicitWidth + 16
                implicitHeight: badge.implicitHeight + 6
                radius: 5
                color: Theme.warnFill
                Text {
                    id: badge
                    objectName: "attentionBadge"
                    anchors.centerIn: parent
                    text: root.attention + " needs attention"
                    color: Theme.warn
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.hairline
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 12
            Repeater {
                model: root.selectedDrives
                delegate: ColumnLayout {
                    id: entry
                    required property var modelData
                    required property int index
                    readonly property bool isStuck: root.stuck.indexOf(modelData.node) >= 0
                    readonly property var fault: root.faultOf(modelData.node)
                    readonly property bool isBad: fault !== undefined
                    Layout.fillWidth: true
                    spacing: 12

                    // Name, then the same fixed columns as step 3, then the
                    // state and the action at the trailing edge.
                    RowLayout {
                        objectName: "resultRow_" + entry.modelData.node
                        Layout.fillWidth: true
                        spacing: 10
                        Icon {
                            Layout.alignment: Qt.AlignTop
                            symbol: entry.isStuck || entry.isBad ? "exclamationmark.triangle.fill" : "checkmark.circle.fill"
                            color: entry.isBad ? Theme.danger : entry.isStuck ? Theme.warn : Theme.ok
                        }
                        ColumnLayout {
                            Layout.alignment: Qt.AlignTop
                            Layout.fillWidth: true
                            Layout.preferredWidth: 0
                            Layout.minimumWidth: 80
                            spacing: 2
                            Text {
                                objectName: "driveName"
                                Layout.fillWidth: true
                                text: root.shownName(entry.modelData)
                                elide: Text.ElideRight
                                color: "white"
                                font.pixelSize: 12
                                font.weight: Font.DemiBold
                            }
                            Text {
                                objectName: "driveLabel"
                                Layout.fillWidth: true
                                text: Wizard.finalLabel
                                elide: Text.ElideRight
                                color: Theme.textFaint
                                font.pixelSize: 11
                                font.family: Theme.mono
                            }
                        }
                        DriveCells {
                            Layout.alignment: Qt.AlignTop
                            node: entry.modelData.node
                            port: entry.modelData.port ?? ""
                            showPort: root.showPort
                            sizeBytes: entry.modelData.sizeBytes
                            badge: entry.modelData.sizeBytes >= root.largeBytes ? "Double-check" : ""
                        }
                        ColumnLayout {
                            objectName: "driveState"
                            Layout.alignment: Qt.AlignTop
                            // Its texts fill it; it does not take the name's room.
                            Layout.fillWidth: false
                            Layout.preferredWidth: 210
                            spacing: 2
                            Text {
                                objectName: "stateText"
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignRight
                                // A reason's key word may sit anywhere in it: it wraps rather than lose its middle.
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                                text: entry.isBad && entry.fault.dropped ? "Failed \u00B7 " + entry.fault.reason
                                      : entry.isBad ? "Read-back failed \u00B7 " + (entry.fault.file.length > 0 ? entry.fault.file : entry.fault.reason)
                                      : !entry.isStuck ? "Ejected \u00B7 safe to remove"
                                      : root.failed ? "Not ejected \u00B7 batch failed"
                                      : "Not ejected \u00B7 still mounted"
                                color: entry.isBad ? Theme.danger : entry.isStuck ? Theme.warn : Theme.ok
                                font.pixelSize: 11
                                font.weight: Font.DemiBold
                            }
                            Text {
                                objectName: "adviceText"
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignRight
                                elide: Text.ElideRight
                                text: entry.isBad ? "Do not hand out this drive"
                                      : !entry.isStuck ? "You can unplug this drive."
                                      : root.failed ? "Check the activity log before unplugging."
                                      : "In use by another app. Do not unplug."
                                color: Theme.textFaint
                                font.pixelSize: 11
                            }
                        }
                        // Room for the button whenever any drive may need one.
                        Item {
                            objectName: "driveAction"
                            visible: root.s > 0
                            Layout.alignment: Qt.AlignTop
                            Layout.preferredWidth: 100
                            implicitHeight: retry.implicitHeight
                            SmallButton {
                                id: retry
                                objectName: "retryEject_" + entry.modelData.node
                                anchors.right: parent.right
                                visible: entry.isStuck
                                title: root.failed || (entry.isBad && entry.fault.dropped) ? "Eject" : "Retry eject"
                                target: root.shownName(entry.modelData) + ", " + entry.modelData.node
                                busy: root.ejecting.indexOf(entry.modelData.node) >= 0
                                onClicked: root.retryEject(entry.modelData.node)
                            }
                        }
                    }
                    Rectangle {
                        visible: entry.index < root.selectedDrives.length - 1
                        Layout.fillWidth: true
                        implicitHeight: 1
                        color: Theme.hairline
                    }
                }
            }
        }
    }

    WarnStrip {
        objectName: "stuckWarning"
        visible: root.s > 0 && !root.failed && root.firstStuckDrive !== undefined
        text: root.firstStuckDrive
              ? "Leave " + root.shownName(root.firstStuckDrive) + " connected. Close any app using "
                + Wizard.finalLabel + ", then retry eject. Its copy is complete; it is not yet safe to remove."
              : ""
    }

    ActivityLog {
        tag: "BATCH SUMMARY"
        logText: Engine.logText
        showSave: true
        showSaveReport: true
    }

    RowLayout {
        Layout.fillWidth: true
        SecondaryButton {
            objectName: "viewFullLog"
            title: "View full log"
            onClicked: Engine.appendLog("\u2014\u2014")
        }
        Item { Layout.fillWidth: true }
        Text {
            objectName: "verdictText"
            text: root.isSuccess ? "All drives ejected \u00B7 safe to remove"
                  : root.dropped > 0 ? root.f + " failed \u00B7 do not hand out"
                  : root.f > 0 ? root.f + " failed the read-back \u00B7 do not hand out"
                  : (root.n - root.s) + " safe to remove \u00B7 " + root.s + " still mounted"
            color: Theme.textDim
            font.pixelSize: 11
        }
    }

    component Divider: Rectangle {
        implicitWidth: 1
        implicitHeight: 44
        color: Theme.hairline
    }

    component SummaryBox: RowLayout {
        id: box
        property bool ok
        property string value
        property string label
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        spacing: 10
        Icon {
            symbol: box.ok ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
            color: box.ok ? Theme.ok : Theme.warn
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Text {
                objectName: "value"
                text: box.value
                color: "white"
                font.pixelSize: 14
                font.weight: Font.Bold
            }
            Text {
                objectName: "label"
                text: box.label
                color: Theme.textDim
                font.pixelSize: 11
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
    }

    // While its eject runs the button says so and a press adds nothing: the
    // drive is already being ejected.
    component SmallButton: AbstractButton {
        id: small
        property string title
        property bool busy: false
        // Which drive, for a screen reader: every stuck drive has such a button.
        property string target
        readonly property string shownTitle: busy ? "Ejecting\u2026" : title
        text: shownTitle
        leftPadding: 10
        rightPadding: 10
        topPadding: 6
        bottomPadding: 6
        focusPolicy: Qt.TabFocus
        opacity: pressed ? 0.7 : 1
        Accessible.name: shownTitle + (target.length > 0 ? ", " + target : "")
        Accessible.description: !enabled ? "Unavailable" : busy ? "Busy: the eject is running" : ""
        Keys.onReturnPressed: clicked()
        // What a screen reader's "press" does; Qt 6.4 leaves it to the item.
        Accessible.onPressAction: if (enabled) clicked()
        Keys.onEnterPressed: clicked()
        FocusRing { radius: 8 }
        contentItem: Row {
            spacing: 5
            Icon {
                objectName: "busySpinner"
                visible: small.busy
                symbol: "arrow.clockwise"
                size: 10
                color: Theme.textDim
                anchors.verticalCenter: parent.verticalCenter
                RotationAnimator on rotation {
                    running: small.busy
                    from: 0
                    to: 360
                    duration: 1000
                    loops: Animation.Infinite
                }
            }
            Text {
                text: small.shownTitle
                color: small.busy ? Theme.textDim : "white"
                font.pixelSize: 11
                font.weight: Font.DemiBold
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        background: Rectangle {
            radius: 7
            color: Theme.inset
            border.width: 1
            border.color: Theme.hairline
        }
    }
}
