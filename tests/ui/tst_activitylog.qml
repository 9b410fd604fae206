import QtQuick
import QtTest
import Quillmere
import QuillmereTest

TestCase {
    id: tc
    name: "ActivityLog"
    when: windowShown
    visible: true
    width: 900
    height: 700

    Component {
        id: logComponent
        ActivityLog {
            width: 860
            tag: "LOCAL OPERATIONS"
        }
    }

    function shownLines(log) {
        const repeater = findChild(log, "lineRepeater")
        const lines = []
        for (let i = 0; i < repeater.count; ++i)
            lines.push(repeater.itemAt(i).text)
        return lines
    }

    function compareColor(actual, expected, message) {
        // Texts keep 8 bits a channel, so compare at that precision.
        const a = Qt.color(actual), e = Qt.color(expected)
        const same = ["r", "g", "b", "a"].every(c => Math.abs(a[c] - e[c]) <= 1 / 255 + 1e-6)
        verify(same, (message ?? "") + " actual " + a + " expected " + e)
    }

    function test_visibleLines_data() {
        const six = "one\ntwo\nthree\nfour\nfive\nsix\n"
        return [
            { tag: "six lines collapsed", text: six, expanded: false, lines: ["three", "four", "five", "six"] },
            { tag: "six lines expanded", text: six, expanded: true, lines: ["one", "two", "three", "four", "five", "six"] },
            { tag: "three lines collapsed", text: "a\nb\nc\n", expanded: false, lines: ["a", "b", "c"] },
            { tag: "three lines expanded", text: "a\nb\nc\n", expanded: true, lines: ["a", "b", "c"] },
            { tag: "empty lines neither shown nor counted", text: "a\n\nb\n\n\nc\nd\n\ne\n", expanded: false,
              lines: ["b", "c", "d", "e"] },
            { tag: "a line of spaces is a line", text: "a\nb\n   \nc\nd", expanded: false, lines: ["b", "   ", "c", "d"] },
            { tag: "no final line break", text: "x\ny", expanded: false, lines: ["x", "y"] }
        ]
    }

    function test_visibleLines(data) {
        const log = createTemporaryObject(logComponent, tc, { logText: data.text, expanded: data.expanded })
        compare(log.visibleLines, data.lines)
        compare(shownLines(log), data.lines)
        verify(!findChild(log, "emptyLine").visible)
    }

    function test_emptyLog_data() {
        return [
            { tag: "empty, collapsed", text: "", expanded: false },
            { tag: "empty, expanded", text: "", expanded: true },
            { tag: "breaks and spaces, collapsed", text: "\n  \n\n \n", expanded: false },
            { tag: "breaks and spaces, expanded", text: "\n  \n\n \n", expanded: true }
        ]
    }

    function test_emptyLog(data) {
        const log = createTemporaryObject(logComponent, tc, { logText: data.text, expanded: data.expanded })
        const empty = findChild(log, "emptyLine")
        verify(empty.visible)
        compare(empty.text, "No operations yet.")
        compareColor(empty.color, Theme.textFaint)
        compare(shownLines(log), [])
    }

    function test_followsTheEngineLog() {
        const log = createTemporaryObject(logComponent, tc, { logText: Qt.binding(() => Engine.logText) })
        const before = Engine.logText.split("\n").filter(l => l.length > 0).length
        Engine.appendLog("\u{1F4E6} newest line")
        tryVerify(() => shownLines(log).slice(-1)[0] === "\u{1F4E6} newest line")
        verify(shownLines(log).length === Math.min(before + 1, 4))
    }

    function test_headerClickToggles() {
        const log = createTemporaryObject(logComponent, tc, { logText: "1\n2\n3\n4\n5\n" })
        const toggle = findChild(log, "toggleButton")
        compare(toggle.title, "Show full log")
        // Empty header space, right of the tag.
        const header = findChild(log, "headerRow")
        mouseClick(header, header.width / 2, header.height / 2)
        verify(log.expanded)
        compare(toggle.title, "Show less")
        compare(shownLines(log).length, 5)
        mouseClick(toggle)
        verify(!log.expanded)
        compare(shownLines(log).length, 4)
    }

    function test_saveButtonOnlyWhenAsked() {
        const without = createTemporaryObject(logComponent, tc, { logText: "x\n" })
        verify(!findChild(without, "saveButton").visible)
        const withSave = createTemporaryObject(logComponent, tc, { logText: "x\n", showSave: true })
        const button = findChild(withSave, "saveButton")
        verify(button.visible)
        compare(button.title, "Save log\u2026")
    }

    function test_saveWritesTheWholeLogWithoutToggling() {
        const path = Kit.makeFolder() + "/Quillmere-log.txt"
        Kit.answerSaveDialog(path)
        const text = "\u{1F50D} Found 2 external drive(s).\n\u26A0\uFE0F big\n1\n2\n3\n"
        const log = createTemporaryObject(logComponent, tc, { logText: text, showSave: true })
        const shown = Kit.saveDialogsShown()
        mouseClick(findChild(log, "saveButton"))
        compare(Kit.saveDialogsShown(), shown + 1)
        verify(!log.expanded)
        compare(Kit.readFile(path), text)
    }

    function test_cancelledSaveWritesNothing() {
        const folder = Kit.makeFolder()
        Kit.answerSaveDialog("")
        const log = createTemporaryObject(logComponent, tc, { logText: "x\n", showSave: true })
        mouseClick(findChild(log, "saveButton"))
        compare(Kit.readFile(folder + "/Quillmere-log.txt"), "")
    }

    function test_lineColours() {
        const log = createTemporaryObject(logComponent, tc, { logText: "\u274C failed\n  \u2022 step\n" })
        const repeater = findChild(log, "lineRepeater")
        compareColor(repeater.itemAt(0).color, Theme.danger)
        compareColor(repeater.itemAt(1).color, Theme.textDim)
    }

    function test_colorFor_data() {
        return [
            { tag: "cross", line: "\u274C /dev/disk4 failed", color: Theme.danger },
            { tag: "no entry", line: "\u26D4 stop", color: Theme.danger },
            { tag: "warning with selector", line: "\u26A0\uFE0F /dev/disk6 is large", color: Theme.warn },
            { tag: "warning without selector", line: "\u26A0 plain sign", color: Theme.textDim },
            { tag: "check mark button", line: "\u2705 /dev/disk4 ready", color: Theme.ok },
            { tag: "party", line: "\u{1F389} All done", color: Theme.ok },
            { tag: "check mark", line: "copied \u2713", color: Theme.ok },
            { tag: "package", line: "\u{1F4E6} Indexing", color: Theme.accent },
            { tag: "broom", line: "\u{1F9F9} Erasing", color: Theme.accent },
            { tag: "plug", line: "\u{1F50C} Ejecting", color: Theme.accent },
            { tag: "flag", line: "\u{1F3C1} Finished", color: Theme.accent },
            { tag: "magnifier right", line: "\u{1F50E} Verifying", color: Theme.accent },
            { tag: "floppy", line: "\u{1F4BE} sync", color: Theme.accent },
            { tag: "magnifier left", line: "\u{1F50D} Found", color: Theme.accent },
            { tag: "stop sign", line: "\u{1F6D1} Cancelling now", color: Theme.textDim },
            { tag: "sub-step", line: "  \u2022 erased", color: Theme.textDim },
            { tag: "first row wins", line: "\u2705 then \u274C", color: Theme.danger },
            { tag: "marker anywhere", line: "copy of disk4 \u2705", color: Theme.ok }
        ]
    }

    function test_colorFor(data) {
        compareColor(LogColors.color(data.line), data.color)
    }
}
