import QtQuick
import QtQuick.Layouts
import QtTest
import Quillmere

TestCase {
    id: tc
    name: "Components"
    when: windowShown
    visible: true
    width: 900
    height: 700

    Component { id: primary; PrimaryButton { title: "Continue" } }
    Component { id: secondary; SecondaryButton { title: "Back" } }
    Component { id: danger; DangerButton { title: "Erase & start" } }
    Component { id: okStrip; OkStrip { width: 400; title: "Done"; sub: "All copied" } }
    Component { id: info; InfoBanner { width: 300 } }
    Component { id: dangerBanner; DangerBanner { width: 300 } }
    Component { id: warnStrip; WarnStrip { width: 300 } }
    Component { id: caption; Caption { text: "SOURCE" } }
    Component { id: card; Card { width: 300; Text { text: "inside" } } }

    SignalSpy { id: clicks; signalName: "clicked" }

    function textOf(button) {
        return button.contentItem.children[1]
    }

    function compareColor(actual, expected, message) {
        // Texts keep 8 bits a channel, so compare at that precision.
        const a = Qt.color(actual), e = Qt.color(expected)
        const same = ["r", "g", "b", "a"].every(c => Math.abs(a[c] - e[c]) <= 1 / 255 + 1e-6)
        verify(same, (message ?? "") + " actual " + a + " expected " + e)
    }

    function test_buttons_data() {
        return [
            { tag: "primary enabled", c: primary, enabled: true, fill: Theme.accent, fg: "#ffffff", stroke: 0 },
            { tag: "primary disabled", c: primary, enabled: false, fill: Theme.accentDim, fg: "#ffffff", stroke: 0 },
            { tag: "secondary enabled", c: secondary, enabled: true, fill: Theme.inset, fg: Theme.textDim,
              stroke: 1, strokeColor: Theme.hairline },
            { tag: "secondary disabled", c: secondary, enabled: false, fill: Theme.inset, fg: Theme.textFaint,
              stroke: 1, strokeColor: Theme.hairline },
            { tag: "danger enabled", c: danger, enabled: true, fill: Theme.dangerFill, fg: Theme.danger,
              stroke: 1, strokeColor: Qt.rgba(Theme.danger.r, Theme.danger.g, Theme.danger.b, 0.5) },
            { tag: "danger disabled", c: danger, enabled: false, fill: Theme.dangerFill, fg: Theme.textFaint,
              stroke: 1, strokeColor: Theme.hairline }
        ]
    }

    function test_buttons(data) {
        const button = createTemporaryObject(data.c, tc, { enabled: data.enabled })
        compareColor(button.background.color, data.fill)
        compare(button.background.radius, 8)
        compare(button.background.border.width, data.stroke)
        if (data.stroke)
            compareColor(button.background.border.color, data.strokeColor)
        compareColor(textOf(button).color, data.fg)
        clicks.clear()
        clicks.target = button
        mouseClick(button)
        compare(clicks.count, data.enabled ? 1 : 0)
    }

    function test_buttonLabels() {
        const p = createTemporaryObject(primary, tc)
        compare(p.contentItem.children[0].symbol, "chevron.right")
        compare(textOf(p).font.weight, Font.DemiBold)
        compare(p.leftPadding, 16)
        const s = createTemporaryObject(secondary, tc)
        verify(!s.contentItem.children[0].visible)
        compare(textOf(s).font.weight, Font.Normal)
        compare(s.leftPadding, 14)
        const d = createTemporaryObject(danger, tc)
        compare(d.contentItem.children[0].symbol, "exclamationmark.triangle")
        compare(textOf(d).text, "Erase & start")
    }

    function test_okStripFraction_data() {
        return [
            { tag: "half", fraction: 0.5, share: 0.5 },
            { tag: "above one", fraction: 1.7, share: 1 },
            { tag: "below zero", fraction: -0.2, share: 0 },
            { tag: "not a number", fraction: NaN, share: 0 },
            { tag: "zero", fraction: 0, share: 0 }
        ]
    }

    function test_okStripFraction(data) {
        const strip = createTemporaryObject(okStrip, tc, { fraction: data.fraction })
        const track = findChild(strip, "track")
        const bar = findChild(strip, "bar")
        verify(track.width > 300)
        compare(track.height, 5)
        fuzzyCompare(bar.width, track.width * data.share, 0.5)
        compare(bar.visible, data.share > 0)
    }

    function test_bannerTextWraps_data() {
        return [ { tag: "info", c: info }, { tag: "danger", c: dangerBanner }, { tag: "warn", c: warnStrip } ]
    }

    function test_bannerTextWraps(data) {
        const brief = createTemporaryObject(data.c, tc, { title: "Title", text: "Short." })
        const lengthy = createTemporaryObject(data.c, tc, { title: "Title", text: "A lengthy text that goes on. ".repeat(20) })
        // Layouts settle at the next polish.
        tryVerify(() => lengthy.height > brief.height + 30, 5000, "lengthy " + lengthy.height + " brief " + brief.height)
        const body = findChild(lengthy, "bodyText")
        verify(body.lineCount > 3)
        verify(!body.truncated)
        compare(lengthy.width, 300)
    }

    function test_bannerWithEmptyTitleKeepsIconAndBody() {
        const banner = createTemporaryObject(info, tc, { title: "", text: "Body" })
        const body = findChild(banner, "bodyText")
        verify(body.visible)
        verify(body.height > 0)
        compare(body.text, "Body")
    }

    function test_bannerColours() {
        const i = createTemporaryObject(info, tc, { title: "T", text: "B" })
        compareColor(i.color, Theme.accentFill)
        compare(i.radius, 12)
        const d = createTemporaryObject(dangerBanner, tc, { title: "T", text: "B" })
        compareColor(d.color, Theme.dangerFill)
        const w = createTemporaryObject(warnStrip, tc, { text: "B" })
        compareColor(w.color, Theme.warnFill)
        compareColor(findChild(w, "bodyText").color, Theme.warn)
    }

    function test_captionAndCard() {
        const c = createTemporaryObject(caption, tc)
        compare(c.font.pixelSize, 11)
        compare(c.font.family, Theme.mono)
        compareColor(c.color, Theme.textDim)
        const k = createTemporaryObject(card, tc)
        compareColor(k.color, Theme.card)
        compareColor(k.border.color, Theme.hairline)
        compare(k.radius, 12)
        compare(k.children[0].children[0].x, 0)
        compare(k.children[0].x, 16)
    }
}
