// The composer's small close button: a heavy "xmark" without border, with
// its help as tooltip and accessible name.
import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import Orvane.Design

T.Button {
    id: control
    property string help

    implicitWidth: 22
    implicitHeight: 22
    padding: 0
    opacity: !enabled ? 0.4 : down ? 0.6 : 1
    Accessible.name: help
    ToolTip.text: help
    ToolTip.visible: hover.hovered && help.length > 0
    HoverHandler { id: hover }

    background: Rectangle {
        radius: 6
        color: hover.hovered ? BrutalPalette.muted : "transparent"
    }
    contentItem: Item {
        Symbol {
            anchors.centerIn: parent
            symbol: "xmark"
            size: { Appearance.revision; return Appearance.pointSize("caption") }
            colour: BrutalPalette.mutedForeground
        }
    }
}
