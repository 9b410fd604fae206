import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quillmere

// Step 6: per drive, whether it is safe to remove; a retry for every drive
// that stayed attached.
ColumnLayout {
    id: root
    objectName: "stepFinish"

    // Every drive of the job from the job's own records: a stick that left
    // the live drive list (ejected, pulled) keeps its row.
    readonly property var results: Wizard.results
    readonly property var summary: Wizard.resultSummary
    readonly property int n: results.length
    readonly property var stuckRows: results.filter(r => r.stuck)
    readonly property int s: stuckRows.length
    readonly property string totalText: Wizard.hasPayload
        ? Format.bytes(Math.trunc(Math.max(n, 1) * Wizard.payload.bytes)) + " total \u00B7 "
          + Format.filesystemName(Wizard.filesystem)
        : "\u2014"
    // The first drive that would not eject although its copy is good.
    readonly property var firstStuckDrive: stuckRows.find(r => r.outcome === "ejectIncomplete")

    readonly property real largeBytes: 137438953472 // 128 * 2^30
    readonly property var ejecting: Wizard.ejectingNodes
    // The port column shows only once the disk tool names a port for some drive.
    readonly property bool showPort: results.some(d => (d.port ?? "").length > 0)

    function toneColor(tone: string): color { return tone === "ok" ? Theme.ok : tone === "danger" ? Theme.danger : Theme.warn }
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
                ok: root.summary.copiedOk ?? false
                value: root.summary.copiedText ?? ""
                label: root.totalText
            }
            Divider {}
            SummaryBox {
                objectName: "boxEjected"
                ok: root.summary.ejectedOk ?? false
                value: root.summary.ejectedText ?? ""
                label: "Successfully ejected"
            }
            Divider {}
            SummaryBox {
                objectName: "boxElapsed"
                ok: true
                // The job's own time, from its start to its end.
                value: root.summary.elapsedText ?? ""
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
                visible: (root.summary.attention ?? 0) > 0
                implicitWidth: badge.implicitWidth + 16
                implicitHeight: badge.implicitHeight + 6
                radius: 5
                color: Theme.warnFill
                Text {
                    id: badge
                    objectName: "attentionBadge"
                    anchors.centerIn: parent
                    text: root.summary.attention + " needs attention"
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
                model: root.results
                delegate: ColumnLayout {
                    id: entry
                    required property var modelData
                    required property int index
                    readonly property bool isStuck: modelData.stuck
                    readonly property color tone: root.toneColor(modelData.tone)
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
                            readonly property bool fine: entry.modelData.tone === "ok"
                            symbol: fine ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
                            color: entry.tone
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
                                text: entry.modelData.name
                                elide: Text.ElideRight
                                color: "white"
                                font.pixelSize: 12
                                font.weight: Font.DemiBold
                            }
                            Text {
                                objectName: "driveLabel"
                                Layout.fillWidth: true
                                text: entry.modelData.labelText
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
                                text: entry.modelData.state
                                color: entry.tone
                                font.pixelSize: 11
                                font.weight: Font.DemiBold
                            }
                            Text {
                                objectName: "adviceText"
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignRight
                                elide: Text.ElideRight
                                text: entry.modelData.advice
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
                                title: entry.modelData.ejectTitle
                                target: entry.modelData.name + ", " + entry.modelData.node
                                busy: root.ejecting.indexOf(entry.modelData.node) >= 0
                                onClicked: root.retryEject(entry.modelData.node)
                            }
                        }
                    }
                    Rectangle {
                        visible: entry.index < root.results.length - 1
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
        visible: root.firstStuckDrive !== undefined
        text: root.firstStuckDrive
              ? "Leave " + root.firstStuckDrive.name + " connected. Close any app using "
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
            text: root.summary.verdictText ?? ""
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
