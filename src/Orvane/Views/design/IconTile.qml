// A symbol in the fixed ink on a rounded, shadowed square of `fill`; the
// rotation turns the shadow with the tile. Decorative: hidden from
// accessibility.
import QtQuick
import Orvane.Design

Item {
    id: root
    property string symbol
    property color fill: BrutalPalette.accent
    property real size: 52
    readonly property real symbolSize: size * 0.44

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    BrutalSurface {
        objectName: "tileSurface"
        anchors.fill: parent
        fill: root.fill
        shape: "rounded"
        cornerRadius: 12
        shadow: 3
        lineWidth: 2

        Symbol {
            objectName: "tileSymbol"
            anchors.centerIn: parent
            symbol: root.symbol
            colour: BrutalPalette.fixedInk
            size: root.symbolSize
        }
    }
}
