import QtQuick
import QtQuick.Controls.Basic
import Quillmere

// The main window; dark whatever the desktop's theme.
ApplicationWindow {
    id: window

    title: "Quillmere"
    width: 1280
    height: 800
    minimumWidth: 1180
    minimumHeight: 760
    visible: true
    color: Theme.bg
    font.family: Theme.sans

    palette.window: Theme.bg
    palette.windowText: "white"
    palette.base: Theme.inset
    palette.text: "white"
    palette.button: Theme.inset
    palette.buttonText: "white"
    palette.highlight: Theme.accent

    WizardRoot {
        anchors.fill: parent
    }

    Shortcut {
        sequence: "Ctrl+,"
        context: Qt.ApplicationShortcut
        onActivated: {
            settings.show()
            settings.raise()
            settings.requestActivate()
        }
    }

    SettingsWindow {
        id: settings
        objectName: "settingsWindow"
        transientParent: null
    }

    QuitGuard {
        id: guard
        objectName: "quitGuard"
        engine: Engine
        onConfirmationNeeded: {
            window.show()
            window.raise()
            quitDialog.open()
        }
    }

    QuitDialog {
        id: quitDialog
        objectName: "quitDialog"
        onConfirmed: guard.confirmQuit()
    }
}
