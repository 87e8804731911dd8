// The strip's close and copy buttons: a heavy symbol in a ghost button.
import QtQuick
import QtQuick.Controls
import Orvane.Design

BrutalGhostButton {
    id: button
    property string symbol: "xmark"
    property string label: "Dismiss"

    contentItem: Symbol {
        symbol: button.symbol
        size: { Appearance.revision; return Appearance.pointSize("caption") }
    }
    Accessible.name: label
    ToolTip.visible: hovered
    ToolTip.text: label
}
