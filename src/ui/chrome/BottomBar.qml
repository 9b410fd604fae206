import QtQuick
import QtQuick.Layouts
import Quillmere

// The fixed bar under the content: the step's status, "Back", and the one
// action that moves the wizard on.
Rectangle {
    id: root

    readonly property int step: Wizard.currentStep
    readonly property bool running: Engine.isRunning

    readonly property string statusText: {
        switch (step) {
        case 1:
            if (!Wizard.srcValid)
                return "Choose a folder to begin"
            return Wizard.payloadScanning ? "Measuring source\u2026" : "Source measured \u00B7 ready to continue"
        case 2:
            return "Label valid \u00B7 " + Format.filesystemName(Wizard.filesystem) + " selected"
        case 3:
            return Wizard.selectedNodes.length === 0
                    ? "Select at least one drive"
                    : Wizard.selectedNodes.length + " drives selected \u00B7 payload fits every drive"
        case 4:
            return "Confirmed \u00B7 ready to erase " + Wizard.selectedNodes.length + " drives"
        case 5:
            return running ? "Batch in progress \u2014 keep drives connected" : "Wrapping up\u2026"
        default:
            // The job's own records, as step 6 counts them.
            return Wizard.resultSummary.verdictText ?? ""
        }
    }
    readonly property color statusColor: {
        switch (step) {
        case 1: return Wizard.srcValid ? Theme.ok : Theme.textFaint
        case 5: return running ? Theme.accent : Theme.ok
        case 6: return Wizard.results.some(r => r.tone === "danger") ? Theme.danger
                     : Wizard.results.some(r => r.tone === "warn" || r.stuck) ? Theme.warn : Theme.ok
        default: return Theme.ok
        }
    }

    implicitHeight: row.implicitHeight + 24
    color: Theme.bg

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 10

        Rectangle {
            objectName: "statusDot"
            implicitWidth: 7
            implicitHeight: 7
            radius: 3.5
            color: root.statusColor
        }
        Text {
            objectName: "statusText"
            Accessible.role: Accessible.StatusBar
            Accessible.name: text
            text: root.statusText
            color: Theme.textDim
            font.pixelSize: 12
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        SecondaryButton {
            objectName: "backButton"
            visible: root.step >= 2 && root.step <= 4
            title: "Back"
            onClicked: Wizard.goBack()
        }
        Loader {
            objectName: "primaryButton"
            sourceComponent: [continueButton, continueButton, continueButton, eraseButton, cancelButton,
                              anotherButton][root.step - 1]
        }
    }

    Component {
        id: continueButton
        PrimaryButton {
            objectName: "PrimaryButton"
            title: "Continue"
            enabled: !root.running && (root.step === 1 ? Wizard.srcValid
                                     : root.step === 2 ? Wizard.label.trim().length > 0
                                     : Wizard.selectedNodes.length > 0 && Wizard.payloadFits)
            onClicked: Wizard.goNext()
        }
    }
    Component {
        id: eraseButton
        DangerButton {
            objectName: "DangerButton"
            title: "Erase & start"
            enabled: Wizard.canStart && !root.running
            onClicked: Wizard.showingConfirm = true
        }
    }
    Component {
        id: cancelButton
        SecondaryButton {
            objectName: "SecondaryButton"
            title: "Cancel batch\u2026"
            enabled: root.running
            onClicked: Engine.cancel()
        }
    }
    Component {
        id: anotherButton
        PrimaryButton {
            objectName: "PrimaryButton"
            title: "Start another batch"
            onClicked: Wizard.resetForNewBatch()
        }
    }
}
