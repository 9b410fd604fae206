import QtQuick
import QtQuick.Controls.Basic
import Quillmere

// One step of the sidebar. Only a done step can be clicked, and only while no
// job runs: the sidebar moves back, never forward.
AbstractButton {
    id: root

    required property int step
    required property string title
    required property string sub

    readonly property bool done: step < Wizard.currentStep
    readonly property bool current: step === Wizard.currentStep

    enabled: done && !Engine.isRunning
    text: title
    focusPolicy: Qt.TabFocus
    leftPadding: 8
    rightPadding: 8
    topPadding: 1
    bottomPadding: 1
    opacity: pressed ? 0.7 : 1

    onClicked: Wizard.currentStep = step
    Keys.onReturnPressed: clicked()
    // What a screen reader's "press" does; Qt 6.4 leaves it to the item.
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onEnterPressed: clicked()
    Accessible.name: title
    Accessible.description: sub + (current ? ", current step" : done ? ", done" : ", not yet reached")
                            + (enabled ? "" : ", unavailable")

    background: null
    FocusRing {}
    contentItem: Rectangle {
        implicitWidth: label.implicitWidth + 20
        implicitHeight: label.implicitHeight + 14
        radius: 9
        color: root.current ? Theme.accentFill : "transparent"
        border.width: root.current ? 1 : 0
        border.color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.5)

        Row {
            id: label
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10

            Rectangle {
                objectName: "badge"
                width: 22
                height: 22
                radius: 11
                anchors.verticalCenter: parent.verticalCenter
                color: root.done ? Qt.rgba(Theme.ok.r, Theme.ok.g, Theme.ok.b, 0.22)
                     : root.current ? Theme.accent : Qt.rgba(1, 1, 1, 0.08)
                Icon {
                    anchors.centerIn: parent
                    visible: root.done
                    symbol: "checkmark"
                    size: 11
                    weight: Font.Bold
                    color: Theme.ok
                }
                Text {
                    anchors.centerIn: parent
                    visible: !root.done
                    text: root.step
                    color: root.current ? "white" : Theme.textFaint
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                }
            }
            Column {
                spacing: 1
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    objectName: "title"
                    text: root.title
                    color: root.done || root.current ? "white" : Theme.textDim
                    font.pointSize: Theme.points(12.5)
                    font.weight: root.current ? Font.DemiBold : Font.Normal
                }
                Text {
                    text: root.sub
                    color: Theme.textFaint
                    font.pointSize: Theme.points(10.5)
                }
            }
        }
    }
}
