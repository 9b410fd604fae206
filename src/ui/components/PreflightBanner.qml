import QtQuick
import Quillmere

// What the job would refuse before erasing anything, shown while the choices
// can still be changed.
DangerBanner {
    objectName: "preflightBanner"
    visible: Wizard.preflightProblem.length > 0
    title: "This batch would stop before erasing anything."
    text: Wizard.preflightProblem + "\nChoose another filesystem, or rename or remove the file in the source folder."
}
