// A capsule chip: short text (and an optional symbol) on a tinted flat
// surface. On the card tint the text takes the foreground colour; on any
// other tint the fixed ink, so text on a coloured chip stays dark.
import QtQuick
import Orvane.Design

BrutalSurface {
    id: root
    property string text
    property color tint: BrutalPalette.card
    property string symbol: ""
    property int maximumLineCount: 1
    readonly property color textColor: Qt.colorEqual(tint, BrutalPalette.card) ? BrutalPalette.foreground : BrutalPalette.fixedInk

    fill: tint
    shape: "capsule"
    shadow: 0
    lineWidth: 1.5
    implicitWidth: row.implicitWidth + 14
    implicitHeight: row.implicitHeight + 4

    Row {
        id: row
        x: 7
        y: 2
        spacing: 4
        Symbol {
            visible: root.symbol.length > 0
            anchors.verticalCenter: parent.verticalCenter
            symbol: root.symbol
            colour: root.textColor
            size: { Appearance.revision; return Appearance.pointSize("caption") + 1 }
        }
        Text {
            id: label
            objectName: "chipText"
            anchors.verticalCenter: parent.verticalCenter
            text: root.text
            textFormat: Text.PlainText
            color: root.textColor
            maximumLineCount: root.maximumLineCount
            elide: Text.ElideRight
            font: { Appearance.revision; return Appearance.font("caption", "semibold") }
        }
    }
}
