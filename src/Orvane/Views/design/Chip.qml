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
    // The widest the chip grows; a longer text is cut with an ellipsis.
    property real maximumWidth: Infinity
    readonly property color textColor: Qt.colorEqual(tint, BrutalPalette.card) ? BrutalPalette.foreground : BrutalPalette.fixedInk

    fill: tint
    shape: "capsule"
    shadow: 0
    lineWidth: 1.5
    readonly property real symbolSpace: root.symbol.length > 0 ? mark.width + row.spacing : 0
    implicitWidth: Math.min(maximumWidth, 14 + symbolSpace + label.implicitWidth)
    implicitHeight: row.implicitHeight + 4

    Row {
        id: row
        x: 7
        y: 2
        spacing: 4
        Symbol {
            id: mark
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
            width: Math.min(implicitWidth, Math.max(0, root.width - 14 - root.symbolSpace))
            text: root.text
            textFormat: Text.PlainText
            color: root.textColor
            maximumLineCount: root.maximumLineCount
            elide: Text.ElideRight
            font: { Appearance.revision; return Appearance.font("caption", "semibold") }
        }
    }
}
