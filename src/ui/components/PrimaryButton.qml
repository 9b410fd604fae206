import QtQuick
import Quillmere

// The forward action: chevron and semibold title on the accent colour.
ButtonBase {
    symbol: "chevron.right"
    strong: true
    foreground: "white"
    fill: enabled ? Theme.accent : Theme.accentDim
}
