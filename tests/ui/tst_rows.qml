import QtQuick
import QtTest
import Quillmere
import QuillmereTest

// Drive rows on steps 3 and 6 line up: every column after the name starts at
// the same place whatever the name's length, a long name is cut short, the
// port column takes room only when a drive has a port, and a long list at the
// smallest window scrolls with a bar that shows.
TestCase {
    id: tc
    name: "Rows"
    when: windowShown
    visible: true
    width: 1180
    height: 760

    readonly property real gib: 1073741824
    readonly property string longName: "Generic Mass Storage Device USB 3.2 Gen 1 Flash Drive With A Really Very Long Product Name That Goes On"
    readonly property var cells: ["driveNode", "drivePort", "driveSize", "driveBadge"]

    Component { id: rootComponent; WizardRoot { width: 1180; height: 760 } }

    function init() {
        tryVerify(() => !Engine.isRunning, 120000, "a job of an earlier test is still running")
        Kit.resetModel()
    }

    function drives(withPort) {
        const list = [{ node: "disk4", display: "A", sizeBytes: 16 * gib },
                      { node: "disk5", display: longName, sizeBytes: 256 * gib },
                      { node: "disk12", display: "", sizeBytes: 8 * gib },
                      { node: "disk6", display: "Kingston DataTraveler", sizeBytes: 1000 * gib }]
        if (withPort)
            list[1].port = "usb 1-1.4.2"
        return list
    }

    function show(step, withPort) {
        Wizard.srcPath = Kit.makeFolder()
        Kit.setDrives(drives(withPort))
        Wizard.selection = ["disk4", "disk5", "disk12", "disk6"]
        // Step 6 reads the job's records, as a finished job leaves them.
        if (step === 6)
            Kit.setResults(drives(withPort).map(d => Object.assign({ outcome: d.node === "disk12" ? "ejectIncomplete" : "safe" }, d)),
                           "Copied, eject incomplete")
        Wizard.currentStep = step
        const root = createTemporaryObject(rootComponent, tc)
        waitForRendering(root)
        return root
    }

    function rowOf(root, step, node) {
        const row = findChild(root, (step === 3 ? "driveRow_" : "resultRow_") + node)
        verify(row, "no row for " + node)
        return row
    }

    // Where a named item of the row starts, in the root's coordinates; -1 when hidden.
    function leftOf(root, row, name) {
        const it = findChild(row, name)
        verify(it, name)
        if (!it.visible)
            return -1
        return it.mapToItem(root, 0, 0).x
    }

    function test_columnsLineUp_data() {
        const out = []
        for (const step of [3, 6])
            for (const withPort of [false, true])
                out.push({ tag: "step " + step + (withPort ? ", a port" : ", no port"), step: step, withPort: withPort })
        return out
    }

    function test_columnsLineUp(data) {
        const root = show(data.step, data.withPort)
        const nodes = ["disk4", "disk5", "disk12", "disk6"]
        const trailing = data.step === 3 ? ["driveProto"] : ["driveState", "driveAction"]
        const first = rowOf(root, data.step, nodes[0])
        for (const name of cells.concat(trailing)) {
            const x = leftOf(root, first, name)
            for (const node of nodes.slice(1))
                compare(leftOf(root, rowOf(root, data.step, node), name), x, name + " of " + node)
        }
        // The port column is there only when a drive has a port; then it shows it.
        compare(findChild(first, "drivePort").visible, data.withPort)
        if (data.withPort)
            compare(findChild(rowOf(root, data.step, "disk5"), "drivePort").text, "usb 1-1.4.2")
        // The long name is cut short before the identifier, inside the card.
        const row = rowOf(root, data.step, "disk5")
        const nameText = findChild(row, "driveName")
        verify(nameText.truncated, "the long name is not elided (" + nameText.width + " wide)")
        verify(nameText.mapToItem(root, nameText.width, 0).x <= leftOf(root, row, "driveNode"))
        verify(row.mapToItem(root, row.width, 0).x <= root.width, "the row runs past the window")
        // The badge column holds the large drives' mark.
        compare(findChild(rowOf(root, data.step, "disk6"), "driveBadge").text, "Double-check")
        compare(findChild(first, "driveBadge").text, "")
    }

    function test_buttonColumnOnlyWithAStuckDrive() {
        const root = show(6, false)
        verify(findChild(rowOf(root, 6, "disk4"), "driveAction").visible)
        Wizard.stuckNodes = []
        waitForRendering(root)
        verify(!findChild(rowOf(root, 6, "disk4"), "driveAction").visible)
    }

    function test_twentyDrivesScroll() {
        const list = []
        for (let i = 0; i < 20; ++i)
            list.push({ node: "disk" + (10 + i), display: longName + " " + i, sizeBytes: (8 + i) * gib })
        Wizard.srcPath = Kit.makeFolder()
        Kit.setDrives(list)
        Wizard.selection = ["disk10"]
        Wizard.currentStep = 3
        const root = createTemporaryObject(rootComponent, tc)
        waitForRendering(root)
        const scroller = findChild(root, "scroller")
        verify(scroller.contentHeight > scroller.height)
        const bar = findChild(root, "scrollBar")
        verify(bar.visible)
        compare(bar.policy, 2 /* ScrollBar.AlwaysOn */)
        // Keyboard focus on the last row scrolls it into view.
        const last = findChild(root, "driveRow_disk29")
        last.forceActiveFocus(Qt.TabFocusReason)
        const top = last.mapToItem(scroller, 0, 0).y
        verify(top >= 0 && top + last.height <= scroller.height, "the focused row is off screen: " + top)
        // The log below the list can be scrolled to.
        scroller.contentY = scroller.contentHeight - scroller.height
        waitForRendering(root)
        const log = findChild(root, "headerRow")
        verify(log)
        const y = log.mapToItem(scroller, 0, 0).y
        verify(y >= 0 && y < scroller.height, "the log stays out of reach: " + y)
    }
}
