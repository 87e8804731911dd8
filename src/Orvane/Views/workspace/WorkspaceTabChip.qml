// One tab's chip: a tap makes it active, the close button closes it (the main
// tab has none), the context menu splits it off, and a drag carries its id.
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.Workspace

Rectangle {
    id: chip
    objectName: "tabChip"
    property WorkspaceViewModel workspace
    property var tab
    property bool isActive: false
    property bool isPaneFocused: false
    readonly property string tabID: tab ? tab.id : ""
    readonly property bool closable: tab ? tab.closable : false

    implicitWidth: content.implicitWidth + 8 + (closable ? 2 : 8)
    implicitHeight: content.implicitHeight + 6
    radius: 6
    color: isActive ? WorkspaceStyle.card : "transparent"
    border.width: isActive ? (isPaneFocused ? 1.5 : 1) : 0
    border.color: WorkspaceStyle.ink

    Accessible.role: Accessible.Button
    Accessible.name: (tab ? tab.title : "") + " tab"
    Accessible.selected: isActive
    Accessible.onPressAction: chip.workspace.activate(chip.tabID)

    // Under the close button: a click selects the tab, a right click opens
    // the menu.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: mouse => {
            if (mouse.button === Qt.RightButton)
                contextMenu.popup()
            else
                chip.workspace.activate(chip.tabID)
        }
    }

    Row {
        id: content
        x: 8
        y: 3
        spacing: 5
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: !chip.tab ? "" : chip.tab.kind === "file" ? "\u25A4" : chip.tab.kind === "terminal" ? ">_" : "\u275D"
            font.pointSize: Appearance.textPoints(WorkspaceStyle.captionSize)
            color: title.color
        }
        Text {
            id: title
            objectName: "chipTitle"
            anchors.verticalCenter: parent.verticalCenter
            text: chip.tab ? chip.tab.title : ""
            width: Math.min(implicitWidth, 180)
            elide: Text.ElideMiddle
            font.pointSize: Appearance.textPoints(WorkspaceStyle.calloutSize)
            font.bold: chip.isActive
            color: chip.isActive ? WorkspaceStyle.foreground : WorkspaceStyle.mutedForeground
        }
        ToolButton {
            objectName: "closeTabButton"
            visible: chip.closable
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: 18
            implicitHeight: 18
            // The whole 18 points for the mark; the style's padding left it
            // too little room, so it was cut.
            padding: 0
            text: "\u2715"
            font.pointSize: Appearance.textPoints(WorkspaceStyle.captionSize)
            ToolTip.text: "Close tab"
            ToolTip.visible: hovered
            Accessible.name: "Close " + (chip.tab ? chip.tab.title : "")
            onClicked: chip.workspace.closeTab(chip.tabID)
        }
    }

    // The drag carries the tab's id as text; the model remembers the drag so
    // that panes take only tab drops.
    Item {
        id: dragProxy
        property string tabID: chip.tabID
        width: 1
        height: 1
        Drag.active: dragHandler.active
        Drag.dragType: Drag.Internal
        Drag.keys: ["text/plain"]
        Drag.mimeData: ({"text/plain": chip.tabID})
        Drag.hotSpot: Qt.point(0, 0)
    }
    DragHandler {
        id: dragHandler
        target: dragProxy
        onActiveChanged: {
            if (active) {
                chip.workspace.startDrag(chip.tabID)
            } else {
                dragProxy.Drag.drop()
                dragProxy.x = 0
                dragProxy.y = 0
            }
        }
    }

    Menu {
        id: contextMenu
        MenuItem {
            text: "Split Right"
            enabled: chip.workspace ? (chip.workspace.panes, chip.workspace.canSplitTab(chip.tabID)) : false
            onTriggered: chip.workspace.splitTab(chip.tabID, "trailing")
        }
        MenuItem {
            text: "Split Down"
            enabled: chip.workspace ? (chip.workspace.panes, chip.workspace.canSplitTab(chip.tabID)) : false
            onTriggered: chip.workspace.splitTab(chip.tabID, "bottom")
        }
        MenuSeparator { visible: chip.closable; height: visible ? implicitHeight : 0 }
        MenuItem {
            text: "Close Tab"
            visible: chip.closable
            height: visible ? implicitHeight : 0
            onTriggered: chip.workspace.closeTab(chip.tabID)
        }
    }
}
