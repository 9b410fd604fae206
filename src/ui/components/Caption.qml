import QtQuick
import Quillmere

// A small heading over a group.
Text {
    font.pixelSize: 11
    font.weight: Font.DemiBold
    font.family: Theme.mono
    color: Theme.textDim
}
