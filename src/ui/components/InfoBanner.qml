import QtQuick
import Quillmere

BannerFrame {
    symbol: "checkmark.shield.fill"
    symbolColor: Theme.accent
    titleColor: "white"
    textColor: Theme.textDim
    fill: Theme.accentFill
    stroke: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.35)
}
