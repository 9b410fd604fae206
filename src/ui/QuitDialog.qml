import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls
import QtQuick.Layouts
import Quillmere

// Asked when the last window is closed while a batch runs.
Popup {
    id: root

    signal confirmed()

    modal: true
    anchors.centerIn: Overlay.overlay
    padding: 20
    closePolicy: Popup.CloseOnEscape

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }

    background: Rectangle {
        radius: 12
        color: Theme.card
        border.width: 1
        border.color: Theme.hairline
    }

    contentItem: ColumnLayout {
        spacing: 16
        Text {
            text: "A batch is running. Cancel it and quit?"
            color: "white"
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }
        // Past the copy a stick may already be safe; the user must know
        // which before pulling any of them.
        Text {
            objectName: "safeSticksText"
            visible: Engine.finishing
            Layout.maximumWidth: 420
            wrapMode: Text.WordWrap
            text: {
                const safe = Engine.safeNodes.map(n => "/dev/" + n)
                const left = Engine.jobNodes.filter(n => Engine.safeNodes.indexOf(n) < 0).map(n => "/dev/" + n)
                return (safe.length > 0 ? "Safe to remove now: " + safe.join(", ") + "."
                                        : "No drive is safe to remove yet.")
                     + (left.length > 0 ? "\nStill flushing or ejecting: " + left.join(", ")
                                          + ". Quitting stops that; eject them in your file manager before pulling them."
                                        : "")
            }
            color: Theme.textDim
            font.pixelSize: 12
        }
        RowLayout {
            spacing: 10
            Layout.alignment: Qt.AlignRight
            SecondaryButton {
                objectName: "keepRunningButton"
                title: "Keep running"
                onClicked: root.close()
            }
            DangerButton {
                objectName: "quitButton"
                title: "Cancel batch and quit"
                onClicked: {
                    root.close()
                    root.confirmed()
                }
            }
        }
    }
}
