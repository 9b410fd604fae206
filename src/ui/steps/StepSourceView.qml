import QtQuick
import QtQuick.Layouts
import QtQuick.Shapes
import Quillmere

// Step 1: the one folder whose visible contents go onto every drive, chosen
// with the folder chooser or dropped from the file manager.
ColumnLayout {
    id: root
    objectName: "stepSource"

    // True while an acceptable drag hovers over the drop card.
    property bool dragOver: false

    readonly property var payload: Wizard.payload
    // Exactly one of the stats card and the danger banner, or neither.
    readonly property bool showStats: Wizard.srcValid && Wizard.hasPayload
    readonly property bool showInvalid: !showStats && Wizard.srcPath.length > 0 && !Wizard.srcValid

    function folderName(path: string): string {
        const trimmed = path.length > 1 ? path.replace(/\/+$/, "") : path
        const parts = trimmed.split("/")
        return parts[parts.length - 1] || trimmed
    }

    spacing: 14

    Component.onCompleted: {
        // Coming back with a folder that was never measured measures it, but
        // never a second time while a measurement runs.
        if (Wizard.srcValid && !Wizard.hasPayload && !Wizard.payloadScanning)
            Wizard.updatePayload()
        // The filesystems this computer can make, ready for the next step.
        Wizard.checkFilesystems()
    }

    Connections {
        target: Wizard
        function onSrcPathChanged() { Wizard.updatePayload() }
    }

    // ---- drop card ----------------------------------------------------------
    Item {
        id: dropCard
        objectName: "dropCard"
        Layout.fillWidth: true
        implicitHeight: cardRow.implicitHeight + 32
        activeFocusOnTab: true
        Keys.onReturnPressed: Wizard.pickSource()
        Keys.onEnterPressed: Wizard.pickSource()
        Keys.onSpacePressed: Wizard.pickSource()
        Accessible.role: Accessible.Button
        Accessible.name: "Drop a folder here"
        Accessible.description: Format.chooseFromThisComputer
        Accessible.onPressAction: Wizard.pickSource()
        FocusRing { radius: 14 }

        // Transparent, yet the whole card, gaps included, takes clicks and drops.
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: "transparent"
        }

        Shape {
            id: border
            objectName: "dropBorder"
            anchors.fill: parent
            // Smooth dashes on the rounded corners.
            layer.enabled: true
            layer.samples: 4
            readonly property real lw: 1.5
            readonly property real r: 12
            // Drawn inside the card's outline.
            readonly property real i: lw / 2

            ShapePath {
                strokeWidth: border.lw
                strokeColor: root.dragOver ? Theme.accent
                                           : Qt.rgba(Theme.textFaint.r, Theme.textFaint.g, Theme.textFaint.b, 0.4)
                fillColor: "transparent"
                capStyle: ShapePath.FlatCap
                joinStyle: ShapePath.MiterJoin
                miterLimit: 10
                strokeStyle: ShapePath.DashLine
                // In units of the stroke width: 8 on, 7 off.
                dashPattern: [8 / border.lw, 7 / border.lw]
                dashOffset: 0

                startX: border.r; startY: border.i
                PathLine { x: border.width - border.r; y: border.i }
                PathArc { x: border.width - border.i; y: border.r; radiusX: border.r - border.i; radiusY: border.r - border.i }
                PathLine { x: border.width - border.i; y: border.height - border.r }
                PathArc { x: border.width - border.r; y: border.height - border.i; radiusX: border.r - border.i; radiusY: border.r - border.i }
                PathLine { x: border.r; y: border.height - border.i }
                PathArc { x: border.i; y: border.height - border.r; radiusX: border.r - border.i; radiusY: border.r - border.i }
                PathLine { x: border.i; y: border.r }
                PathArc { x: border.r; y: border.i; radiusX: border.r - border.i; radiusY: border.r - border.i }
            }
        }

        RowLayout {
            id: cardRow
            anchors.fill: parent
            anchors.margins: 16
            spacing: 14

            Rectangle {
                implicitWidth: 52
                implicitHeight: 52
                radius: 12
                color: Theme.accentFill
                Icon {
                    anchors.centerIn: parent
                    symbol: "folder.badge.plus"
                    size: 22
                    color: Theme.accent
                }
            }
            ColumnLayout {
                spacing: 3
                Layout.fillWidth: true
                Text {
                    text: "Drop a folder here"
                    color: "white"
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                }
                Text {
                    text: Format.chooseFromThisComputer
                    color: Theme.textDim
                    font.pixelSize: 12
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
            }
            // The card takes the click; the keyboard reaches it on its own.
            Rectangle {
                activeFocusOnTab: true
                Keys.onReturnPressed: Wizard.pickSource()
                Keys.onEnterPressed: Wizard.pickSource()
                Keys.onSpacePressed: Wizard.pickSource()
                Accessible.role: Accessible.Button
                Accessible.name: "Browse\u2026"
                Accessible.onPressAction: Wizard.pickSource()
                FocusRing { radius: 10 }
                implicitWidth: browseText.implicitWidth + 28
                implicitHeight: browseText.implicitHeight + 16
                radius: 8
                color: Theme.inset
                border.width: 1
                border.color: Theme.hairline
                Text {
                    id: browseText
                    anchors.centerIn: parent
                    text: "Browse\u2026"
                    color: "white"
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }
            }
        }

        MouseArea {
            objectName: "dropCardArea"
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: Wizard.pickSource()
        }

        DropArea {
            objectName: "dropArea"
            anchors.fill: parent
            onEntered: drag => {
                drag.accepted = drag.hasUrls
                root.dragOver = drag.accepted
            }
            onExited: root.dragOver = false
            onDropped: drop => {
                root.dragOver = false
                if (Wizard.dropSource(drop.urls))
                    drop.acceptProposedAction()
                else
                    drop.accepted = false
            }
        }
    }

    // ---- the chosen folder --------------------------------------------------
    Card {
        id: statsCard
        objectName: "statsCard"
        visible: root.showStats

        RowLayout {
            Layout.fillWidth: true
            Icon {
                symbol: "folder.fill"
                color: Theme.accent
            }
            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                Text {
                    objectName: "folderName"
                    text: root.folderName(Wizard.srcPath)
                    color: "white"
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "folderPath"
                    text: Wizard.srcPath
                    color: Theme.textDim
                    font.pixelSize: 11
                    font.family: Theme.mono
                    maximumLineCount: 1
                    elide: Text.ElideMiddle
                    Layout.fillWidth: true
                }
            }
            Rectangle {
                objectName: "measurePill"
                implicitWidth: pillText.implicitWidth + 16
                implicitHeight: pillText.implicitHeight + 8
                radius: 6
                color: Wizard.payloadScanning ? Theme.warnFill : Theme.okFill
                Text {
                    id: pillText
                    objectName: "measureText"
                    anchors.centerIn: parent
                    text: Wizard.payloadScanning ? "Measuring\u2026" : "Measured"
                    color: Wizard.payloadScanning ? Theme.warn : Theme.ok
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                }
            }
            Item {
                id: clearSource
                objectName: "clearButton"
                implicitWidth: 22
                implicitHeight: 22
                function clear() {
                    Wizard.srcPath = ""
                    Wizard.payload = undefined
                }
                activeFocusOnTab: true
                Keys.onReturnPressed: clear()
                Keys.onEnterPressed: clear()
                Keys.onSpacePressed: clear()
                Accessible.role: Accessible.Button
                Accessible.name: "Clear the source folder"
                Accessible.onPressAction: clear()
                FocusRing { radius: 6 }
                Icon {
                    anchors.centerIn: parent
                    symbol: "xmark"
                    color: Theme.textDim
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: clearSource.clear()
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.hairline
        }

        RowLayout {
            Layout.fillWidth: true
            StatColumn {
                objectName: "statBytes"
                value: root.payload ? Format.bytes(root.payload.bytes) : ""
                label: "Payload size"
            }
            Item { Layout.fillWidth: true }
            StatColumn {
                objectName: "statFiles"
                value: root.payload ? Theme.filesFmt(root.payload.files) : ""
                label: "Files to copy"
            }
            Item { Layout.fillWidth: true }
            StatColumn {
                objectName: "statHidden"
                // Deliberately without grouping.
                value: root.payload ? String(root.payload.hidden) : ""
                label: "Hidden files skipped"
            }
        }
    }

    DangerBanner {
        objectName: "invalidBanner"
        visible: root.showInvalid
        title: "That path is not a folder."
        text: "Pick a different folder \u2014 nothing has been touched."
    }

    InfoBanner {
        title: "Your source stays untouched"
        text: "Only the folder's contents are copied. Hidden files are skipped, and the payload is checked again before any drive is erased."
    }

    ActivityLog {
        tag: "LOCAL OPERATIONS"
        logText: Engine.logText
        showSave: false
    }

    component StatColumn: ColumnLayout {
        id: stat
        property string value
        property string label
        spacing: 2
        Text {
            objectName: "value"
            text: stat.value
            color: "white"
            font.pixelSize: 18
            font.weight: Font.Bold
        }
        Text {
            text: stat.label
            color: Theme.textDim
            font.pixelSize: 11
        }
    }
}
