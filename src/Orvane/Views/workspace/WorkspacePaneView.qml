// One pane: its tab bar (left out while the layout is a single pane holding
// only the main tab), the content of its active tab, and the drop target
// for dragged tabs. A click anywhere in the pane focuses it and still reaches
// the chip or content under it.
import QtQuick
import QtQuick.Controls
import Orvane.Views.Workspace

Item {
    id: paneView
    objectName: "workspacePane"
    property var view
    property var node
    readonly property WorkspaceViewModel workspace: view ? view.workspace : null
    readonly property string paneID: node ? node.id : ""
    readonly property var pane: {
        if (!workspace)
            return null
        for (const p of workspace.panes)
            if (p.id === paneID)
                return p
        return null
    }
    readonly property var activeTab: {
        if (!pane)
            return null
        for (const t of pane.tabs)
            if (t.id === pane.activeTabID)
                return t
        return null
    }
    // Where a tab dragged over the content would go; empty when none.
    property string dropEdge: ""

    visible: pane !== null

    WorkspaceTabBar {
        id: tabBar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        visible: paneView.workspace ? paneView.workspace.showsTabBars : false
        height: visible ? implicitHeight : 0
        workspace: paneView.workspace
        pane: paneView.pane
    }

    Item {
        id: content
        objectName: "paneContent"
        anchors { left: parent.left; right: parent.right; top: tabBar.bottom; bottom: parent.bottom }

        Loader {
            anchors.fill: parent
            active: paneView.pane !== null
            sourceComponent: !paneView.activeTab || paneView.activeTab.kind === "main"
                             ? (paneView.view ? paneView.view.mainContent : null)
                             : paneView.activeTab.kind === "file" ? fileContent : terminalContent
        }

        DropArea {
            anchors.fill: parent
            keys: ["text/plain"]
            onEntered: drag => {
                if (!paneView.workspace.acceptsDrop()) {
                    drag.accepted = false
                    return
                }
                paneView.dropEdge = paneView.workspace.dropZone(drag.x, drag.y, width, height)
            }
            onPositionChanged: drag => paneView.dropEdge = paneView.workspace.dropZone(drag.x, drag.y, width, height)
            onExited: paneView.dropEdge = ""
            onDropped: drop => {
                const zone = paneView.workspace.dropZone(drop.x, drop.y, width, height)
                paneView.dropEdge = ""
                const text = drop.hasText ? drop.text : (drop.source && drop.source.tabID ? drop.source.tabID : "")
                paneView.workspace.drop(text, paneView.paneID, zone)
                drop.accept(Qt.MoveAction)
            }
        }

        Rectangle {
            objectName: "dropHighlight"
            readonly property var rect: paneView.workspace
                ? paneView.workspace.dropHighlight(paneView.dropEdge, content.width, content.height) : ({})
            visible: paneView.dropEdge !== "" && !!paneView.workspace && paneView.workspace.draggingTabID !== ""
            x: rect.x || 0
            y: rect.y || 0
            width: rect.width || 0
            height: rect.height || 0
            radius: 8
            color: Qt.rgba(1, 0.596, 0.271, 0.25)
            border.width: 2
            border.color: WorkspaceStyle.ink
            enabled: false
        }
    }

    // A tap anywhere in the pane focuses it; the handler only watches (a
    // passive grab), so the chip or the content under the pointer still
    // gets the click.
    TapHandler {
        gesturePolicy: TapHandler.DragThreshold
        onTapped: paneView.workspace.focus(paneView.paneID)
    }

    // A Loader of this file makes the components below in the file's
    // context, where the ids they name are this file's. The linter asks for
    // components bound to their file (ComponentBehavior: Bound) to check
    // that, but a Loader cannot make bound components in Qt 6.4.
    // qmllint disable unqualified
    Component {
        id: fileContent
        Rectangle {
            color: WorkspaceStyle.background
            FilePreview {
                objectName: "filePreview"
                anchors.fill: parent
                preview: paneView.activeTab && paneView.activeTab.kind === "file"
                         ? paneView.workspace.filePreview(paneView.activeTab.id, paneView.activeTab.path) : null
            }
        }
    }

    Component {
        id: terminalContent
        Item {
            id: holder
            objectName: "terminalHolder"
            readonly property var tab: paneView.activeTab
            Accessible.name: tab ? "Terminal in " + tab.title.replace("Terminal \u2014 ", "") : ""
            function attach() {
                if (!tab || tab.kind !== "terminal")
                    return
                const terminal = paneView.workspace.terminal(tab.id, tab.cwd, paneView.view.dark)
                if (!terminal || terminal.parent === holder)
                    return
                terminal.parent = holder
                terminal.Accessible.name = "Terminal"
                terminal.visible = true
                terminal.x = 6
                terminal.y = 4
                terminal.width = Qt.binding(() => holder.width - 6)
                terminal.height = Qt.binding(() => holder.height - 4)
                terminal.forceActiveFocus()
            }
            onTabChanged: attach()
            Component.onCompleted: attach()
            Connections {
                target: paneView.view
                function onDarkChanged() { holder.attach() }
            }
        }
    }
    // qmllint enable unqualified
}
