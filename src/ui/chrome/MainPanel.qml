import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quillmere

// The right column: the header and the current step scroll above the fixed
// bottom bar. Each step screen is created afresh whenever it is shown.
Rectangle {
    id: root

    readonly property Item currentStepView: stepLoader.item

    color: Theme.bg

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Flickable {
            id: scroller
            objectName: "scroller"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: content.implicitHeight + 48
            boundsBehavior: Flickable.StopAtBounds
            // Shown for as long as there is more than fits, not only while
            // scrolling: the fit strip and the log below long lists must be
            // seen to be there.
            ScrollBar.vertical: ScrollBar {
                objectName: "scrollBar"
                policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            }

            // What the keyboard moves to is scrolled into view.
            function reveal(item: Item) {
                let p = item
                while (p && p !== content)
                    p = p.parent
                if (!p)
                    return
                const top = item.mapToItem(content, 0, 0).y + content.y
                const bottom = top + item.height
                const margin = 24
                if (top - margin < contentY)
                    contentY = Math.max(0, top - margin)
                else if (bottom + margin > contentY + height)
                    contentY = Math.min(Math.max(0, contentHeight - height), bottom + margin - height)
            }

            ColumnLayout {
                id: content
                x: 24
                y: 24
                width: scroller.width - 48
                spacing: 14

                Header {
                    objectName: "header"
                    Layout.fillWidth: true
                }
                Loader {
                    id: stepLoader
                    objectName: "currentStepView"
                    Layout.fillWidth: true
                    sourceComponent: [step1, step2, step3, step4, step5][Wizard.currentStep - 1] ?? step6
                    onLoaded: scroller.contentY = 0
                }
            }
        }

        BottomBar {
            objectName: "bottomBar"
            Layout.fillWidth: true
        }
    }

    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() { scroller.reveal(root.Window.window.activeFocusItem) }
    }

    Component { id: step1; StepSourceView {} }
    Component { id: step2; StepLabelView {} }
    Component { id: step3; StepDrivesView {} }
    Component { id: step4; StepReviewView {} }
    Component { id: step5; StepProgressView {} }
    Component { id: step6; StepFinishView {} }
}
