// The small icon-only button of a message's actions: only its symbol shows;
// its title is the tooltip and the accessible name.
import QtQuick
import QtQuick.Controls
import Orvane.Design

BrutalGhostButton {
    id: control
    property string title
    property string symbol

    text: ""
    leftPadding: 4
    rightPadding: 4
    Accessible.name: title
    ToolTip.text: title
    ToolTip.visible: hovering
    contentItem: Item {
        implicitWidth: 16
        implicitHeight: 16
        Symbol {
            anchors.centerIn: parent
            symbol: control.symbol
            size: { Appearance.revision; return Appearance.pointSize("caption") }
            colour: control.hovering ? BrutalPalette.foreground : BrutalPalette.mutedForeground
        }
    }
}
