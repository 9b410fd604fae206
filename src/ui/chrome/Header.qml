import QtQuick
import QtQuick.Layouts
import Quillmere

// The top of the scrolling content: where the wizard is and what it asks.
RowLayout {
    id: root

    readonly property int step: Wizard.currentStep
    readonly property bool succeeded: Wizard.resultTitle.startsWith("Done")

    readonly property string title: {
        switch (step) {
        case 1: return "Choose your source folder"
        case 2: return "Name and format your drives"
        case 3: return "Select the drives to overwrite"
        case 4: return "Review before erasing"
        case 5: return Engine.isRunning ? "Copying " + Wizard.selectedNodes.length + " drives" : "Finishing\u2026"
        default: return succeeded ? "Copies complete. Check before removing." : "Batch finished"
        }
    }
    readonly property string subtitle: {
        switch (step) {
        case 1: return "One folder in. A stack of ready USB drives out."
        case 2: return "One label and one filesystem, applied to every selected drive."
        case 3: return "Only external USB drives are listed. Internal disks are hidden."
        case 4: return "Check the source, format and physical drives. This is the last step before changes begin."
        case 5: return "Keep your drives connected. Each drive is ejected automatically when its copy is complete."
        // After a failed batch nothing can be said of the copies.
        default: return Wizard.batchFailed
                 ? "The batch stopped before every copy was complete. Check the activity log before unplugging anything."
                 : Wizard.readBackFaults.some(f => f.dropped)
                 ? "Some drives failed and dropped out; the others were finished. Keep the failed ones apart and do not hand them out."
                 : Wizard.readBackFaults.length > 0
                 ? "Some drives did not read back what was written. Keep them apart and do not hand them out."
                 : "All drives were copied and synced. Check eject status before pulling anything."
        }
    }
    readonly property string rightTag: {
        if (step <= 4)
            return "SETUP"
        if (step === 5)
            return Engine.isRunning ? "BATCH IN PROGRESS" : "FINISHING"
        return "BATCH COMPLETE"
    }

    spacing: 0

    ColumnLayout {
        spacing: 4
        Layout.alignment: Qt.AlignTop
        Layout.fillWidth: true
        Text {
            objectName: "stepLine"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            text: "STEP " + root.step + " OF 6"
            color: Theme.accent
            font.pixelSize: 10
            font.weight: Font.DemiBold
            font.family: Theme.mono
        }
        Text {
            objectName: "title"
            Accessible.role: Accessible.Heading
            Accessible.name: text
            text: root.title
            color: "white"
            font.pixelSize: 22
            font.weight: Font.Bold
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Text {
            objectName: "subtitle"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            text: root.subtitle
            color: Theme.textDim
            font.pixelSize: 13
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    Text {
        objectName: "rightTag"
        text: root.rightTag
        color: Theme.textFaint
        font.pixelSize: 10
        font.family: Theme.mono
        Layout.alignment: Qt.AlignTop
    }
}
