import QtQuick
import Quillmere

// A destructive action; disabled, it loses its red tint.
ButtonBase {
    symbol: "exclamationmark.triangle"
    strong: true
    foreground: enabled ? Theme.danger : Theme.textFaint
    fill: Theme.dangerFill
    stroke: enabled ? Qt.rgba(Theme.danger.r, Theme.danger.g, Theme.danger.b, 0.5) : Theme.hairline
}
