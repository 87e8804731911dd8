// A quiet button that shows one symbol in place of a title, at the body size.
import QtQuick
import Orvane.Design

BrutalGhostButton {
    id: control
    property string symbol
    property color symbolColour: BrutalPalette.mutedForeground

    contentItem: Symbol {
        implicitWidth: size
        implicitHeight: size
        symbol: control.symbol
        size: { Appearance.revision; return Appearance.pointSize("body") + 2 }
        colour: control.symbolColour
    }
}
