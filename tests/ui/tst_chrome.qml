import QtQuick
import QtTest
import Quillmere
import QuillmereTest

// The chrome against the application's own model and engine. Jobs that must
// be running (or must have ended) are real batches on a simulated bay.
TestCase {
    id: tc
    name: "Chrome"
    when: windowShown
    visible: true
    width: 1280
    height: 800

    readonly property real gib: 1073741824

    Component { id: headerComponent; Header { width: 1000 } }
    Component { id: barComponent; BottomBar { width: 1000 } }
    Component { id: sidebarComponent; Sidebar { width: 232; height: 760 } }

    function init() {
        failOnWarning(/Icon: unknown symbol/)
        tryVerify(() => !Engine.isRunning, 120000, "a job of an earlier test is still running")
        Kit.resetModel()
    }

    function compareColor(actual, expected, message) {
        // Texts keep 8 bits a channel, so compare at that precision.
        const a = Qt.color(actual), e = Qt.color(expected)
        const same = ["r", "g", "b", "a"].every(c => Math.abs(a[c] - e[c]) <= 1 / 255 + 1e-6)
        verify(same, (message ?? "") + " actual " + a + " expected " + e)
    }

    function twoDrives() {
        Kit.setDrives([{ node: "disk4", display: "STICK A", sizeBytes: 16 * gib },
                       { node: "disk5", display: "STICK B", sizeBytes: 8 * gib }])
    }

    // A job that stays busy until it is cancelled: its fresh volume never mounts.
    function startLongJob() {
        verify(Kit.startBatch([["--no-automount", "--mount-fails"]], false))
        tryVerify(() => Engine.isRunning, 20000)
        compare(Wizard.currentStep, 5)
    }

    function stopJob() {
        Engine.cancel()
        tryVerify(() => !Engine.isRunning, 120000)
    }

    function primaryOf(bar) {
        return findChild(bar, "primaryButton").item
    }

    function test_header_data() {
        return [
            { tag: "step 1", step: 1, title: "Choose your source folder",
              subtitle: "One folder in. A stack of ready USB drives out.", tagText: "SETUP" },
            { tag: "step 2", step: 2, title: "Name and format your drives",
              subtitle: "One label and one filesystem, applied to every selected drive.", tagText: "SETUP" },
            { tag: "step 3", step: 3, title: "Select the drives to overwrite",
              subtitle: "Only external USB drives are listed. Internal disks are hidden.", tagText: "SETUP" },
            { tag: "step 4", step: 4, title: "Review before erasing",
              subtitle: "Check the source, format and physical drives. This is the last step before changes begin.",
              tagText: "SETUP" },
            { tag: "step 5, no job", step: 5, title: "Finishing\u2026",
              subtitle: "Keep your drives connected. Each drive is ejected automatically when its copy is complete.",
              tagText: "FINISHING" },
            { tag: "step 6, no result", step: 6, title: "Batch finished",
              subtitle: "All drives were copied and synced. Check eject status before pulling anything.",
              tagText: "BATCH COMPLETE" }
        ]
    }

    function test_header(data) {
        Wizard.currentStep = data.step
        const header = createTemporaryObject(headerComponent, tc)
        compare(findChild(header, "stepLine").text, "STEP " + data.step + " OF 6")
        compare(findChild(header, "title").text, data.title)
        compare(findChild(header, "subtitle").text, data.subtitle)
        compare(findChild(header, "rightTag").text, data.tagText)
    }

    function test_headerFonts() {
        const header = createTemporaryObject(headerComponent, tc)
        const step = findChild(header, "stepLine")
        compare(step.font.pixelSize, 10)
        compare(step.font.family, Theme.mono)
        compareColor(step.color, Theme.accent)
        compare(findChild(header, "title").font.pixelSize, 22)
        compare(findChild(header, "title").font.weight, Font.Bold)
        compareColor(findChild(header, "subtitle").color, Theme.textDim)
        compareColor(findChild(header, "rightTag").color, Theme.textFaint)
    }

    // One case per status line of the first four steps, without a job.
    function test_bottomBar_data() {
        return [
            { tag: "1: no folder", step: 1, setup: () => {},
              status: "Choose a folder to begin", dot: Theme.textFaint, title: "Continue", enabled: false, back: false },
            { tag: "1: a file is no folder", step: 1, setup: () => { Wizard.srcPath = "/etc/hostname" },
              status: "Choose a folder to begin", dot: Theme.textFaint, title: "Continue", enabled: false, back: false },
            { tag: "1: measured", step: 1, setup: () => { Wizard.srcPath = Kit.makeFolder() },
              status: "Source measured \u00B7 ready to continue", dot: Theme.ok, title: "Continue", enabled: true,
              back: false },
            { tag: "2: default label", step: 2, setup: () => {},
              status: "Label valid \u00B7 ExFAT selected", dot: Theme.ok, title: "Continue", enabled: true, back: true },
            { tag: "2: spaces only", step: 2, setup: () => { Wizard.label = "   " },
              status: "Label valid \u00B7 ExFAT selected", dot: Theme.ok, title: "Continue", enabled: false, back: true },
            { tag: "2: punctuation only, FAT32", step: 2, setup: () => { Wizard.label = "!!!"; Wizard.filesystem = "fat32" },
              status: "Label valid \u00B7 MS-DOS (FAT32) selected", dot: Theme.ok, title: "Continue", enabled: true,
              back: true },
            { tag: "3: nothing selected", step: 3, setup: () => { twoDrives() },
              status: "Select at least one drive", dot: Theme.ok, title: "Continue", enabled: false, back: true },
            { tag: "3: two selected", step: 3, setup: () => { twoDrives(); Wizard.selection = ["disk4", "disk5"] },
              status: "2 drives selected \u00B7 payload fits every drive", dot: Theme.ok, title: "Continue",
              enabled: true, back: true },
            { tag: "3: payload too big", step: 3, setup: () => {
                  twoDrives(); Wizard.selection = ["disk5"]
                  Wizard.payload = { bytes: 8 * gib, files: 3, hidden: 0 } },
              status: "1 drives selected \u00B7 payload fits every drive", dot: Theme.ok, title: "Continue",
              enabled: false, back: true },
            { tag: "3: selected drive gone", step: 3, setup: () => { twoDrives(); Wizard.selection = ["disk9"] },
              status: "Select at least one drive", dot: Theme.ok, title: "Continue", enabled: false, back: true },
            { tag: "4: no source", step: 4, setup: () => { twoDrives(); Wizard.selection = ["disk4", "disk5"] },
              status: "Confirmed \u00B7 ready to erase 2 drives", dot: Theme.ok, title: "Erase & start",
              enabled: false, back: true },
            { tag: "4: ready", step: 4, setup: () => {
                  twoDrives(); Wizard.selection = ["disk4", "disk5"]; Wizard.srcPath = Kit.makeFolder() },
              status: "Confirmed \u00B7 ready to erase 2 drives", dot: Theme.ok, title: "Erase & start",
              enabled: true, back: true },
            { tag: "5: no job", step: 5, setup: () => {},
              status: "Wrapping up\u2026", dot: Theme.ok, title: "Cancel batch\u2026", enabled: false, back: false },
            { tag: "6: all ejected", step: 6, setup: () => {
                  Kit.setResults([{ node: "disk4", display: "STICK A", sizeBytes: 16 * gib, outcome: "safe" },
                                  { node: "disk5", display: "STICK B", sizeBytes: 8 * gib, outcome: "safe" }],
                                 "Done \u2014 safe to remove") },
              status: "All drives ejected \u00B7 safe to remove", dot: Theme.ok, title: "Start another batch",
              enabled: true, back: false },
            { tag: "6: two of five stuck", step: 6, setup: () => {
                  Kit.setResults([1, 2, 3, 4, 5].map(i => ({ node: "disk" + (3 + i), display: "S" + i, sizeBytes: 8 * gib,
                                                             outcome: i === 2 || i === 4 ? "ejectIncomplete" : "safe" })),
                                 "Copied, eject incomplete") },
              status: "3 safe to remove \u00B7 2 still mounted", dot: Theme.warn, title: "Start another batch",
              enabled: true, back: false }
        ]
    }

    function test_bottomBar(data) {
        data.setup()
        Wizard.currentStep = data.step
        const bar = createTemporaryObject(barComponent, tc)
        compare(findChild(bar, "statusText").text, data.status)
        compareColor(findChild(bar, "statusDot").color, data.dot)
        const primary = primaryOf(bar)
        compare(primary.title, data.title)
        compare(primary.enabled, data.enabled)
        compare(findChild(bar, "backButton").visible, data.back)
    }

    function test_bottomBarComponents() {
        const bar = createTemporaryObject(barComponent, tc)
        const kinds = ["PrimaryButton", "PrimaryButton", "PrimaryButton", "DangerButton", "SecondaryButton",
                       "PrimaryButton"]
        for (let step = 1; step <= 6; ++step) {
            Wizard.currentStep = step
            compare(primaryOf(bar).objectName, kinds[step - 1], "step " + step)
        }
        const dot = findChild(bar, "statusDot")
        compare(dot.width, 7)
        compare(dot.height, 7)
        compare(findChild(bar, "statusText").font.pixelSize, 12)
    }

    function test_measuringSource() {
        Kit.holdMeasurements(true)
        Wizard.srcPath = Kit.makeFolder()
        Wizard.updatePayload()
        const bar = createTemporaryObject(barComponent, tc)
        tryVerify(() => Wizard.payloadScanning)
        compare(findChild(bar, "statusText").text, "Measuring source\u2026")
        compareColor(findChild(bar, "statusDot").color, Theme.ok)
        verify(primaryOf(bar).enabled)
        Kit.holdMeasurements(false)
        tryVerify(() => !Wizard.payloadScanning)
        compare(findChild(bar, "statusText").text, "Source measured \u00B7 ready to continue")
    }

    function test_primaryActions() {
        const bar = createTemporaryObject(barComponent, tc)
        Wizard.srcPath = Kit.makeFolder()
        mouseClick(primaryOf(bar))
        compare(Wizard.currentStep, 2)
        mouseClick(findChild(bar, "backButton"))
        compare(Wizard.currentStep, 1)
        twoDrives()
        Wizard.selection = ["disk4"]
        Wizard.currentStep = 4
        mouseClick(primaryOf(bar))
        verify(Wizard.showingConfirm)
        Wizard.showingConfirm = false
        Wizard.currentStep = 6
        mouseClick(primaryOf(bar))
        compare(Wizard.currentStep, 1)
        compare(Wizard.selection, [])
    }

    function test_sidebarRows() {
        const sidebar = createTemporaryObject(sidebarComponent, tc)
        Wizard.currentStep = 4
        for (let i = 1; i <= 6; ++i)
            compare(findChild(sidebar, "stepRow" + i).enabled, i < 4, "row " + i)
        mouseClick(findChild(sidebar, "stepRow" + 2))
        compare(Wizard.currentStep, 2)
        mouseClick(findChild(sidebar, "stepRow" + 4))
        compare(Wizard.currentStep, 2)
    }

    function test_stepRowLooks() {
        const sidebar = createTemporaryObject(sidebarComponent, tc)
        Wizard.currentStep = 3
        const done = findChild(sidebar, "stepRow1")
        const current = findChild(sidebar, "stepRow3")
        const ahead = findChild(sidebar, "stepRow5")
        compareColor(findChild(current, "badge").color, Theme.accent)
        compareColor(findChild(ahead, "badge").color, Qt.rgba(1, 1, 1, 0.08))
        compareColor(findChild(done, "badge").color, Qt.rgba(Theme.ok.r, Theme.ok.g, Theme.ok.b, 0.22))
        compare(findChild(current, "title").font.weight, Font.DemiBold)
        compareColor(findChild(ahead, "title").color, Theme.textDim)
        compareColor(findChild(done, "title").color, Qt.color("white"))
        compareColor(current.contentItem.color, Theme.accentFill)
        compareColor(done.contentItem.color, Qt.color("transparent"))
    }

    function test_sourceCard() {
        const sidebar = createTemporaryObject(sidebarComponent, tc)
        compare(findChild(sidebar, "srcName").text, "No source")
        compare(findChild(sidebar, "srcDetail").text, "No source selected")
        const folder = Kit.makeFolder()
        Wizard.srcPath = folder
        compare(findChild(sidebar, "srcName").text, folder.split("/").pop())
        compare(findChild(sidebar, "srcDetail").text, "No source selected")
        Wizard.payload = { bytes: 1.5 * gib, files: 1204, hidden: 3 }
        compare(findChild(sidebar, "srcDetail").text, "1.5 GB \u00B7 1,204 files")
        Wizard.srcPath = folder + "/missing"
        compare(findChild(sidebar, "srcName").text, "No source")
    }

    // Everything that a running job disables, and what it leaves.
    function test_whileAJobRuns() {
        const bar = createTemporaryObject(barComponent, tc)
        const header = createTemporaryObject(headerComponent, tc)
        const sidebar = createTemporaryObject(sidebarComponent, tc)
        startLongJob()

        compare(findChild(header, "title").text, "Copying 1 drives")
        compare(findChild(header, "rightTag").text, "BATCH IN PROGRESS")
        compare(findChild(bar, "statusText").text, "Batch in progress \u2014 keep drives connected")
        compareColor(findChild(bar, "statusDot").color, Theme.accent)
        compare(primaryOf(bar).title, "Cancel batch\u2026")
        verify(primaryOf(bar).enabled)
        verify(!findChild(sidebar, "newBatchButton").enabled)
        for (let i = 1; i <= 6; ++i)
            verify(!findChild(sidebar, "stepRow" + i).enabled, "row " + i)

        // The primary buttons of the setup steps, were they shown now.
        for (let step = 1; step <= 4; ++step) {
            Wizard.currentStep = step
            verify(!primaryOf(bar).enabled, "step " + step)
        }
        Wizard.currentStep = 5

        mouseClick(primaryOf(bar)) // cancels, without asking
        tryVerify(() => !Engine.isRunning, 120000)
        tryCompare(Wizard, "currentStep", 6)
        compare(Wizard.resultTitle, "Failed")
        compare(findChild(header, "title").text, "Batch finished")
        for (let i = 1; i <= 5; ++i)
            verify(findChild(sidebar, "stepRow" + i).enabled, "row " + i)
        verify(findChild(sidebar, "newBatchButton").enabled)
    }

    function test_finishedHeader_data() {
        return [
            { tag: "success", faults: [[]], result: "Done \u2014 safe to remove",
              title: "Copies complete. Check before removing.", status: "All drives ejected \u00B7 safe to remove",
              dot: Theme.ok, subtitle: "All drives were copied and synced." },
            // A failed job leaves its drives attached: none is safe to remove,
            // and a stick that failed is marked as one not to hand out.
            { tag: "failure", faults: [["--erase-fails", "Resource busy"]], result: "Failed", title: "Batch finished",
              status: "0 safe to remove \u00B7 1 still mounted", dot: Theme.danger,
              subtitle: "The batch stopped before every copy was complete." },
            { tag: "eject incomplete", faults: [[], ["--eject-busy", "always"]], result: "Copied, eject incomplete",
              title: "Batch finished", status: "1 safe to remove \u00B7 1 still mounted", dot: Theme.warn,
              subtitle: "All drives were copied and synced." }
        ]
    }

    function test_finishedHeader(data) {
        const header = createTemporaryObject(headerComponent, tc)
        const bar = createTemporaryObject(barComponent, tc)
        verify(Kit.startBatch(data.faults, true))
        tryCompare(Wizard, "currentStep", 6, 120000)
        compare(Wizard.resultTitle, data.result)
        compare(findChild(header, "title").text, data.title)
        verify(findChild(header, "subtitle").text.startsWith(data.subtitle), findChild(header, "subtitle").text)
        compare(findChild(header, "rightTag").text, "BATCH COMPLETE")
        compare(findChild(bar, "statusText").text, data.status)
        compareColor(findChild(bar, "statusDot").color, data.dot)
        verify(primaryOf(bar).enabled)
    }
}
