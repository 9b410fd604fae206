import QtQuick
import QtTest
import Quillmere
import QuillmereTest

// What a screen reader and a keyboard find on each step: every control has a
// role, a name and its state; Tab reaches every control and Return works it.
TestCase {
    id: tc
    name: "Access"
    when: windowShown
    visible: true
    width: 1180
    height: 760

    readonly property real gib: 1073741824
    readonly property var controlRoles: ["Button", "CheckBox", "RadioButton", "EditableText", "ComboBox"]

    Component { id: rootComponent; WizardRoot { width: 1180; height: 760 } }

    function init() {
        tryVerify(() => !Engine.isRunning, 120000, "a job of an earlier test is still running")
        Kit.resetModel()
    }

    function tree(item) {
        return Kit.accessibleTree(item)
    }

    function controls(item) {
        return tree(item).filter(o => controlRoles.indexOf(o.role) >= 0)
    }

    function prepare(step) {
        const src = Kit.makeFolder()
        Wizard.srcPath = src
        Kit.setDrives([{ node: "disk4", display: "Kingston DataTraveler", sizeBytes: 16 * gib },
                       { node: "disk5", display: "SanDisk Extreme Go", sizeBytes: 256 * gib },
                       { node: "disk6", display: "Holds it", sizeBytes: 8 * gib, eligible: false }])
        Wizard.selection = ["disk4"]
        Wizard.currentStep = step
    }

    function test_everyControlIsNamed_data() {
        return [1, 2, 3, 4, 6].map(step => ({ tag: "step " + step, step: step }))
    }

    function test_everyControlIsNamed(data) {
        prepare(data.step)
        const root = createTemporaryObject(rootComponent, tc)
        waitForRendering(root)
        const found = controls(root)
        verify(found.length > 0)
        for (const o of found)
            verify(o.name.length > 0, "a " + o.role + " without a name (" + o.objectName + ")")
        // The step's title is a heading.
        verify(tree(root).some(o => o.role === "Heading" && o.name.length > 0), "no heading")
        // Steps ahead cannot be clicked, and say so.
        for (const o of found.filter(o => /^stepRow/.test(o.objectName))) {
            const step = Number(o.objectName.slice(7))
            compare(/unavailable/i.test(o.description), step >= data.step, o.objectName + ": " + o.description)
        }
    }

    function test_driveRowsAreCheckBoxes() {
        prepare(3)
        const root = createTemporaryObject(rootComponent, tc)
        waitForRendering(root)
        const rows = controls(root).filter(o => o.role === "CheckBox")
        compare(rows.map(o => o.name), ["Kingston DataTraveler, 16.0 GB, disk4",
                                        "SanDisk Extreme Go, 256.0 GB, disk5",
                                        "Holds it, 8.0 GB, disk6"])
        compare(rows.map(o => o.checked), [true, false, false])
        compare(rows.map(o => o.checkable), [true, true, true])
        compare(rows.map(o => /^Unavailable/.test(o.description)), [false, false, true])
        verify(rows[1].description.indexOf("double-check") >= 0, rows[1].description)
    }

    function test_filesystemsAreRadioButtons() {
        prepare(2)
        const root = createTemporaryObject(rootComponent, tc)
        waitForRendering(root)
        const radios = controls(root).filter(o => o.role === "RadioButton")
        compare(radios.length, 4)
        compare(radios.filter(o => o.checked).map(o => o.name), ["ExFAT"])
        verify(controls(root).some(o => o.role === "EditableText" && o.name === "Volume label"))
    }

    function test_disabledContinueSaysSo() {
        Wizard.currentStep = 1
        const root = createTemporaryObject(rootComponent, tc)
        waitForRendering(root)
        const cont = controls(root).filter(o => o.name === "Continue")
        compare(cont.length, 1)
        compare(cont[0].description, "Unavailable")
    }

    // Tab walks the controls in reading order with a visible ring, and Return
    // and Space work them.
    function test_keyboardOnly() {
        prepare(3)
        Wizard.selection = []
        const root = createTemporaryObject(rootComponent, tc)
        waitForRendering(root)
        const row = findChild(root, "driveRow_disk4")
        verify(row)
        let guard = 0
        while (!row.activeFocus && guard++ < 40)
            keyClick(Qt.Key_Tab)
        verify(row.activeFocus, "Tab never reached the first drive row")
        let ring = null
        for (let i = 0; i < row.children.length; ++i) {
            const c = row.children[i]
            if (c.border !== undefined && c.border.width === 2)
                ring = c
        }
        verify(ring && ring.visible, "no focus ring on the focused row")
        keyClick(Qt.Key_Space)
        compare(Wizard.selection, ["disk4"])
        keyClick(Qt.Key_Return)
        compare(Wizard.selection, [])
        keyClick(Qt.Key_Return)
        // On to Continue, which Return presses.
        guard = 0
        const bar = findChild(root, "primaryButton").item
        while (!bar.activeFocus && guard++ < 40)
            keyClick(Qt.Key_Tab)
        verify(bar.activeFocus, "Tab never reached Continue")
        keyClick(Qt.Key_Return)
        compare(Wizard.currentStep, 4)
    }

    function test_arrowsMoveTheFilesystem() {
        prepare(2)
        const root = createTemporaryObject(rootComponent, tc)
        waitForRendering(root)
        const exfat = findChild(root, "fsRow_exFAT")
        let guard = 0
        while (!exfat.activeFocus && guard++ < 40)
            keyClick(Qt.Key_Tab)
        verify(exfat.activeFocus)
        keyClick(Qt.Key_Down)
        compare(Wizard.filesystem, "fat32")
        verify(findChild(root, "fsRow_fat32").activeFocus)
        keyClick(Qt.Key_Up)
        compare(Wizard.filesystem, "exFAT")
    }
}
