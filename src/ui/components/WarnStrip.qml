import QtQuick
import Quillmere

BannerFrame {
    hasTitle: false
    symbol: "exclamationmark.triangle.fill"
    symbolColor: Theme.warn
    textColor: Theme.warn
    fill: Theme.warnFill
    stroke: Qt.rgba(Theme.warn.r, Theme.warn.g, Theme.warn.b, 0.35)
}
