import QtQuick
import Quillmere

BannerFrame {
    symbol: "exclamationmark.triangle.fill"
    symbolColor: Theme.danger
    titleColor: Theme.danger
    textColor: Qt.rgba(Theme.danger.r, Theme.danger.g, Theme.danger.b, 0.85)
    fill: Theme.dangerFill
    stroke: Qt.rgba(Theme.danger.r, Theme.danger.g, Theme.danger.b, 0.4)
}
