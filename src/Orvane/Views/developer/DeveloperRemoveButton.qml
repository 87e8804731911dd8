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
    // The symbol's size (no ids under a deferred content item: the symbol is
    // its one child).
    contentItem: Item {
        implicitWidth: children[0].width
        implicitHeight: children[0].height
        Symbol {
            anchors.centerIn: parent
            symbol: "minus.circle"
            size: { Appearance.revision; return Appearance.pointSize("body") }
            colour: button.hovering ? BrutalPalette.foreground : BrutalPalette.mutedForeground
        }
    }
}
