// The strip's close and copy buttons: a heavy symbol in a ghost button, or
// a plain glyph where the icon theme has no such symbol.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Orvane.Design

BrutalGhostButton {
    id: button
    property string symbol: "xmark"
    property string label: "Dismiss"
    readonly property real glyphSize: { Appearance.revision; return Appearance.pointSize("caption") }

    // Made at once (its parts name each other by id), as it always was.
    contentItem: Item { // qmllint disable deferred-property-id
        implicitWidth: button.glyphSize + 2
        implicitHeight: button.glyphSize + 2
        Symbol {
            id: icon
            anchors.centerIn: parent
            symbol: button.symbol
            size: button.glyphSize
        }
        Text {
            anchors.centerIn: parent
            visible: !icon.loaded
            text: button.symbol === "doc.on.doc" ? "\u29c9" : "\u2715"
            font.pointSize: Appearance.textPoints(button.glyphSize)
            font.weight: Font.Black
            color: BrutalPalette.foreground
        }
    }
    Accessible.name: label
    ToolTip.visible: hovered
    ToolTip.text: label
}
