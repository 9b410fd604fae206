import QtQuick
import Quillmere

ButtonBase {
    leftPadding: 14
    rightPadding: 14
    foreground: enabled ? Theme.textDim : Theme.textFaint
    fill: Theme.inset
    stroke: Theme.hairline
}
