// A borderless pull-down menu of the composer's agent controls: a symbol and
// the title, its help as tooltip; the leading choices, a divider when there
// are any, then the choices. Choosing one hands its map to `chosen`.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Orvane.Design

ToolButton {
    id: root
    property string symbol
    property string title
    property string help
    property var leadingChoices: []
    property var choices: []
    signal chosen(var choice)

    flat: true
    ToolTip.visible: hovered && help.length > 0
    ToolTip.text: help
    onClicked: menu.popup(0, height)

    contentItem: Row {
        spacing: 4
        Symbol { symbol: root.symbol; size: 13; anchors.verticalCenter: parent.verticalCenter }
        Text {
            objectName: "menuTitle"
            text: root.title
            color: BrutalPalette.foreground
            font: { Appearance.revision; return Appearance.font("caption", "semibold") }
        }
    }

    Menu {
        id: menu
        objectName: "composerMenuPopup"
        Instantiator {
            model: root.leadingChoices
            delegate: MenuItem {
                required property var modelData
                text: modelData.label
                onTriggered: root.chosen(modelData)
            }
            onObjectAdded: (index, object) => menu.insertItem(index, object)
            onObjectRemoved: (index, object) => menu.removeItem(object)
        }
        MenuSeparator { visible: root.leadingChoices.length > 0 }
        Instantiator {
            model: root.choices
            delegate: MenuItem {
                required property var modelData
                text: modelData.label
                onTriggered: root.chosen(modelData)
            }
            onObjectAdded: (index, object) => menu.insertItem(index + root.leadingChoices.length + 1, object)
            onObjectRemoved: (index, object) => menu.removeItem(object)
        }
    }
}
