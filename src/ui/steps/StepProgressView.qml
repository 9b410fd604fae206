import QtQuick
import QtQuick.Layouts
import Quillmere

// Step 5: the running batch. Read-only; the bottom bar holds the cancel.
ColumnLayout {
    id: root
    objectName: "stepProgress"

    readonly property bool running: Engine.isRunning
    readonly property real progress: Engine.progress
    readonly property string percent: Math.round(progress * 100) + "%"
    readonly property real shownProgress: Math.max(0, Math.min(1, progress))
    readonly property var phases: (Engine.probe ? ["Probe"] : []).concat(
        ["Erase", "Format", "Remount", "Verify", "Clone", "Sync"],
        Engine.readBack ? ["Read back", "Eject"] : ["Eject"])
    // The capacity probe, the read-back and the eject are followed; between them the strip shows Clone under way.
    readonly property int current: !running ? phases.length - 1
        : phases.indexOf(Engine.probing ? "Probe" : Engine.readingBack ? "Read back" : Engine.ejecting ? "Eject" : "Clone")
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

    // Drives still working with the batch, and those already ejected, by their own states.
    readonly property int activeCount: Engine.driveStates.length === 0 ? selectedDrives.length
        : Engine.driveStates.filter(d => d.tone === "busy" || d.tone === "warn").length
    readonly property int ejectedCount: Engine.driveStates.filter(d => d.state.startsWith("Ejected")).length
    // Each drive's own state from the engine, by node.
    function stateOf(node: string): var { return Engine.driveStates.find(d => d.node === node) }
    function toneColor(tone: string): color {
        return tone === "ok" ? Theme.ok : tone === "danger" ? Theme.danger : tone === "warn" ? Theme.warn : Theme.textDim
    }

    spacing: 14

    Card {
        objectName: "figuresCard"
        RowLayout {
            Layout.fillWidth: true
            Figure { objectName: "figureRemaining"; caption: "ESTIMATED TIME REMAINING"; value: Engine.timeRemaining }
            Item { Layout.fillWidth: true }
            Figure { objectName: "figureProgress"; caption: "OVERALL PROGRESS"; value: root.percent }
            Item { Layout.fillWidth: true }
            Figure { objectName: "figureSpeed"; caption: "COMBINED THROUGHPUT"; value: Engine.speedText }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.hairline
        }
        RowLayout {
            objectName: "phaseStrip"
            Layout.fillWidth: true
            spacing: 14
            Repeater {
                model: root.phases
                delegate: RowLayout {
                    required property string modelData
                    required property int index
                    spacing: 5
                    Icon {
                        size: 12
                        symbol: index < root.current ? "checkmark.circle.fill"
                              : index === root.current && root.running ? "arrow.triangle.2.circlepath.circle.fill"
                              : "circle"
                        color: index <= root.current ? Theme.ok : Theme.textFaint
                    }
                    Text {
                        text: modelData
                        color: Theme.textDim
                        font.pixelSize: 11
                    }
                }
            }
            Item { Layout.fillWidth: true }
        }
    }

    Card {
        objectName: "drivesCard"
        RowLayout {
            Layout.fillWidth: true
            Text {
                objectName: "perDrive"
                text: Format.filesystemName(Wizard.filesystem) + " \u00B7 "
                      + (Wizard.hasPayload ? Format.bytes(Wizard.payload.bytes) : "\u2014") + " per drive"
                color: Theme.textDim
                font.pixelSize: 11
                font.family: Theme.mono
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                implicitWidth: badge.implicitWidth + 16
                implicitHeight: badge.implicitHeight + 6
                radius: 5
                color: Theme.accentFill
                Text {
                    id: badge
                    objectName: "activeBadge"
                    anchors.centerIn: parent
                    text: root.running ? root.activeCount + " active \u00B7 " + root.ejectedCount + " ejected" : "wrapping up\u2026"
                    color: Theme.accent
                    font.pixelSize: 11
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
                    id: line
                    required property var modelData
                    // Its own phase and state; the percent only while it works with the batch.
                    readonly property var own: root.stateOf(modelData.node)
                    readonly property string tone: own ? own.tone : "busy"
                    objectName: "progressRow_" + modelData.node
                    Layout.fillWidth: true
                    spacing: 6
                    RowLayout {
                        Layout.fillWidth: true
                        Icon {
                            symbol: "externaldrive.fill"
                            size: 11
                            color: Theme.accent
                        }
                        Text {
                            text: modelData.display.length > 0 ? modelData.display : modelData.node
                            color: "white"
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                        }
                        Text {
                            text: modelData.node
                            color: Theme.textFaint
                            font.pixelSize: 11
                            font.family: Theme.mono
                        }
                        Item { Layout.fillWidth: true }
                        Text {
                            objectName: "rowState"
                            text: !line.own ? (Engine.probing ? "Checking capacity \u00B7 " : Engine.readingBack ? "Reading back \u00B7 " : "Cloning \u00B7 ") + root.percent
                                  : line.tone === "busy" ? line.own.state + " \u00B7 " + root.percent
                                  : line.own.state
                            color: root.toneColor(line.tone)
                            font.pixelSize: 11
                        }
                    }
                    Rectangle {
                        objectName: "track"
                        Layout.fillWidth: true
                        implicitHeight: 6
                        radius: 3
                        color: Qt.rgba(1, 1, 1, 0.1)
                        Rectangle {
                            objectName: "bar"
                            // A drive out of the batch has no share of its progress.
                            width: line.tone === "danger" ? 0 : parent.width * root.shownProgress
                            height: parent.height
                            radius: 3
                            color: line.tone === "busy" || line.tone === "ok" ? Theme.accent : root.toneColor(line.tone)
                            visible: width > 0
                        }
                    }
                }
            }
        }
    }

    ActivityLog {
        tag: "LIVE"
        logText: Engine.logText
        showSave: true
    }

    Text {
        text: "Cancel stops promptly, cleans partial files & leaves drives mounted."
        color: Theme.textFaint
        font.pixelSize: 11
    }

    component Figure: ColumnLayout {
        id: figure
        property string caption
        property string value
        spacing: 3
        Text {
            text: figure.caption
            color: Theme.textFaint
            font.pixelSize: 10
            font.family: Theme.mono
        }
        Text {
            objectName: "value"
            text: figure.value
            color: "white"
            font.pixelSize: 24
            font.weight: Font.Bold
        }
    }
}
