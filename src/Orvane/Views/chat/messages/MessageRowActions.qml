// The pointer and keyboard side of a message row's actions: an overlay the
// size of the row (declared as a zero-size child, so the row's column does
// not lay it out) that tracks hover, opens the context menu on a right click,
// the Menu key or Shift+F10, and is reached with Tab. The menu lists the
// row's actions with their menu titles; it is also the row's accessible list
// of actions.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Orvane.Views.Messages

Item {
    id: root
    // The chat's message row (its values, kind and size); its type belongs
    // to the chat's module, which stands on this one.
    required property var row
    required property MessageActionsModel actions
    readonly property string messageID: row.values.messageID
    readonly property bool offersActions: row.kind === "user" || row.kind === "assistant"
    readonly property bool hovering: hover.hovered
    readonly property var menuActions: { actions.revision; return offersActions ? actions.actions(messageID, false) : [] }
    // The open menu; made when it opens, so rows carry none of their own.
    property var menu: null

    width: 0
    height: 0
    function openMenu(x, y) {
        if (menuActions.length === 0) return
        if (!menu) menu = menuComponent.createObject(overlay)
        menu.popup(overlay, x, y)
    }

    Item {
        id: overlay
        objectName: "messageRowActions"
        width: root.row.width
        height: root.row.height
        enabled: root.offersActions
        activeFocusOnTab: root.offersActions
        Accessible.role: Accessible.ListItem
        Accessible.name: root.row.values.text
        HoverHandler { id: hover; enabled: root.offersActions }
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: (point) => root.openMenu(point.position.x, point.position.y)
        }
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
                root.openMenu(0, 0)
                event.accepted = true
            }
        }
    }

    Component {
        id: menuComponent
        Menu {
            objectName: "messageContextMenu"
            onClosed: { root.menu = null; destroy() }
            Repeater {
                model: root.menuActions
                delegate: MenuItem {
                    required property var modelData
                    objectName: "menu_" + modelData.kind
                    text: modelData.title
                    enabled: modelData.enabled
                    onTriggered: root.actions.trigger(root.messageID, modelData.kind)
                }
            }
        }
    }
}
