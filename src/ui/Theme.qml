pragma Singleton
import QtQuick

// The one palette every screen names its colours from, the typefaces, and the
// shared file-count formatter.
QtObject {
    readonly property color accent: Qt.rgba(0.36, 0.6, 1.0, 1)
    readonly property color accentDim: Qt.rgba(0.36, 0.6, 1.0, 0.35)
    readonly property color accentFill: Qt.rgba(0.24, 0.42, 0.78, 0.45)
    readonly property color bg: Qt.rgba(0.062, 0.066, 0.082, 1)
    readonly property color sidebar: Qt.rgba(0.048, 0.052, 0.066, 1)
    readonly property color card: Qt.rgba(0.098, 0.104, 0.128, 1)
    readonly property color inset: Qt.rgba(0.13, 0.14, 0.17, 1)
    readonly property color hairline: Qt.rgba(1.0, 1.0, 1.0, 0.08)
    readonly property color textDim: Qt.rgba(0.62, 0.64, 0.69, 1)
    readonly property color textFaint: Qt.rgba(0.42, 0.44, 0.49, 1)
    readonly property color danger: Qt.rgba(1.0, 0.45, 0.44, 1)
    readonly property color dangerFill: Qt.rgba(0.42, 0.1, 0.11, 0.55)
    readonly property color ok: Qt.rgba(0.3, 0.82, 0.44, 1)
    readonly property color okFill: Qt.rgba(0.12, 0.35, 0.2, 0.55)
    readonly property color warn: Qt.rgba(1.0, 0.72, 0.3, 1)
    readonly property color warnFill: Qt.rgba(0.42, 0.28, 0.08, 0.45)

    // Primary text.
    readonly property color text: "white"

    // Names the application maps to Inter and JetBrains Mono, or to the
    // desktop's own sans and mono where those are missing.
    readonly property string sans: "Quillmere Sans"
    readonly property string mono: "Quillmere Mono"

    // Sizes are given in logical pixels; fractional ones (12.5) need a point
    // size, as a pixel size is a whole number. Desktops report 96 dpi.
    function points(pixels: real): real {
        return pixels * 72 / 96
    }

    // A file count with the locale's digit grouping (1,204 in English); the
    // plain decimal where the locale gives nothing.
    function filesFmt(n: real): string {
        const text = Number(n).toLocaleString(Qt.locale(), "f", 0)
        return text.length > 0 ? text : String(n)
    }
}
