// A context or pull-down menu filled from the sidebar model's entries:
// {text, action, args, destructive, help}, {separator: true} and
// {text, items} for a submenu. A chosen entry is handed to `perform`.
import QtQuick
import QtQuick.Controls
import Orvane.Design

Menu {
    id: menu
    // Called with the entry's action and arguments.
    property var perform: function(action, args) {}

    function fill(target, entries) {
        while (target.count > 0)
            target.takeItem(0).destroy()
        for (const e of entries) {
            if (e.separator) {
                target.addItem(separatorItem.createObject(target.contentItem))
            } else if (e.items !== undefined) {
                const sub = submenuItem.createObject(target, {title: e.text})
                fill(sub, e.items)
                target.addMenu(sub)
            } else {
                target.addItem(entryItem.createObject(target.contentItem, {text: e.text, entry: e}))
            }
        }
    }
    // Fills the menu with the entries and opens it at the pointer.
    function show(entries) {
        fill(menu, entries)
        popup()
    }

    Component {
        id: separatorItem
        MenuSeparator {}
    }
    Component {
        id: submenuItem
        Menu {}
    }
    Component {
        id: entryItem
        MenuItem {
            property var entry
            objectName: "menuEntry:" + text
            // Destructive entries in the design's danger colour.
            Component.onCompleted: if (entry && entry.destructive) palette.windowText = BrutalPalette.danger
            ToolTip.visible: hovered && entry && entry.help.length > 0
            ToolTip.text: entry ? entry.help : ""
            onTriggered: menu.perform(entry.action, entry.args)
        }
    }
}
