// A compact pull-down menu of toolbars and sidebars: the title as a
// borderless button, the help text as its tooltip, the given items below.
import QtQuick
import QtQuick.Controls
import Orvane.Design

ToolButton {
    id: root
    property string title
    property string help
    default property alias items: menu.contentData

    text: title
    flat: true
    font: { Appearance.revision; return Appearance.font("callout", "semibold") }
    palette.buttonText: BrutalPalette.foreground
    ToolTip.visible: hovered && help.length > 0
    ToolTip.text: help
    onClicked: menu.popup(0, height)

    Menu {
        id: menu
    }
}
