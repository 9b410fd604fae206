import QtQuick
import QtTest
import Quillmere
import QuillmereTest

TestCase {
    name: "Theme"

    function test_palette_data() {
        return [
            { tag: "accent", c: Theme.accent, rgba: [0.36, 0.6, 1.0, 1] },
            { tag: "accentDim", c: Theme.accentDim, rgba: [0.36, 0.6, 1.0, 0.35] },
            { tag: "accentFill", c: Theme.accentFill, rgba: [0.24, 0.42, 0.78, 0.45] },
            { tag: "bg", c: Theme.bg, rgba: [0.062, 0.066, 0.082, 1] },
            { tag: "sidebar", c: Theme.sidebar, rgba: [0.048, 0.052, 0.066, 1] },
            { tag: "card", c: Theme.card, rgba: [0.098, 0.104, 0.128, 1] },
            { tag: "inset", c: Theme.inset, rgba: [0.13, 0.14, 0.17, 1] },
            { tag: "hairline", c: Theme.hairline, rgba: [1, 1, 1, 0.08] },
            { tag: "textDim", c: Theme.textDim, rgba: [0.62, 0.64, 0.69, 1] },
            { tag: "textFaint", c: Theme.textFaint, rgba: [0.42, 0.44, 0.49, 1] },
            { tag: "danger", c: Theme.danger, rgba: [1.0, 0.45, 0.44, 1] },
            { tag: "dangerFill", c: Theme.dangerFill, rgba: [0.42, 0.1, 0.11, 0.55] },
            { tag: "ok", c: Theme.ok, rgba: [0.3, 0.82, 0.44, 1] },
            { tag: "okFill", c: Theme.okFill, rgba: [0.12, 0.35, 0.2, 0.55] },
            { tag: "warn", c: Theme.warn, rgba: [1.0, 0.72, 0.3, 1] },
            { tag: "warnFill", c: Theme.warnFill, rgba: [0.42, 0.28, 0.08, 0.45] }
        ]
    }

    // Stored as 16-bit channels, so compare to a little better than 1/255.
    function test_palette(data) {
        fuzzyCompare(data.c.r, data.rgba[0], 0.002)
        fuzzyCompare(data.c.g, data.rgba[1], 0.002)
        fuzzyCompare(data.c.b, data.rgba[2], 0.002)
        fuzzyCompare(data.c.a, data.rgba[3], 0.002)
    }

    // The runner's locale is English.
    function test_filesFmt_data() {
        return [
            { tag: "thousands", n: 1204, text: "1,204" },
            { tag: "millions", n: 2500000, text: "2,500,000" },
            { tag: "small", n: 7, text: "7" },
            { tag: "zero", n: 0, text: "0" }
        ]
    }

    function test_filesFmt(data) {
        compare(Theme.filesFmt(data.n), data.text)
    }
}
