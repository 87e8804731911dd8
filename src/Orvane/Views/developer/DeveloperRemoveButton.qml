// The remove button of the developer page's alias and origin rows: the
// "minus.circle" symbol on a quiet button, with "Remove " and the entry as
// its accessible name.
import QtQuick
import QtQuick.Controls
import Orvane.Design

BrutalGhostButton {
    id: button
    property string subject
    Accessible.name: "Remove " + button.subject
    ToolTip.visible: hovering
    ToolTip.text: "Remove"
    contentItem: Item {
        implicitWidth: removeSymbol.width
        implicitHeight: removeSymbol.height
        Symbol {
            id: removeSymbol
            anchors.centerIn: parent
            symbol: "minus.circle"
            size: { Appearance.revision; return Appearance.pointSize("body") }
            colour: button.hovering ? BrutalPalette.foreground : BrutalPalette.mutedForeground
        }
    }
}
