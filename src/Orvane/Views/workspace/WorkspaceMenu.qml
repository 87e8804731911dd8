// The toolbar's workspace menu: terminals (in power mode only), splits of the
// focused pane and closing its tab, with their keyboard shortcuts. Ctrl
// stands where the Mac has Command; a focused terminal keeps plain Ctrl keys
// (Ctrl+\ among them) for the shell, and the menu still reaches every command.
import QtQuick
import QtQuick.Controls
import Orvane.Views.Workspace

ToolButton {
    id: menuButton
    objectName: "workspaceMenu"
    property WorkspaceViewModel workspace

    text: "Workspace"
    ToolTip.text: workspace ? workspace.menuHelp : ""
    ToolTip.visible: hovered
    Accessible.name: workspace && workspace.powerMode ? "Terminals and tabs" : "Tabs and splits"
    onClicked: menu.popup(menuButton, 0, menuButton.height)

    Menu {
        id: menu
        objectName: "workspaceMenuItems"
        MenuItem {
            objectName: "newTerminal"
            text: "New Terminal"
            visible: menuButton.workspace.powerMode
            height: visible ? implicitHeight : 0
            onTriggered: menuButton.workspace.newTerminal("")
        }
        MenuItem {
            objectName: "newTerminalRight"
            text: "New Terminal to the Right"
            visible: menuButton.workspace.powerMode
            height: visible ? implicitHeight : 0
            enabled: menuButton.workspace.paneCount <= 3
            onTriggered: menuButton.workspace.newTerminal("trailing")
        }
        MenuItem {
            objectName: "newTerminalBelow"
            text: "New Terminal Below"
            visible: menuButton.workspace.powerMode
            height: visible ? implicitHeight : 0
            enabled: menuButton.workspace.paneCount <= 3
            onTriggered: menuButton.workspace.newTerminal("bottom")
        }
        MenuSeparator {
            visible: menuButton.workspace.powerMode
            height: visible ? implicitHeight : 0
        }
        MenuItem {
            objectName: "splitRight"
            text: "Split Right"
            enabled: menuButton.workspace.canSplitFocusedPane
            onTriggered: menuButton.workspace.splitFocusedPane("trailing")
        }
        MenuItem {
            objectName: "splitDown"
            text: "Split Down"
            enabled: menuButton.workspace.canSplitFocusedPane
            onTriggered: menuButton.workspace.splitFocusedPane("bottom")
        }
        MenuSeparator {}
        MenuItem {
            objectName: "closeTab"
            text: "Close Tab"
            enabled: menuButton.workspace.canCloseFocusedTab
            onTriggered: menuButton.workspace.closeFocusedTab()
        }
    }

    Shortcut {
        objectName: "newTerminalShortcut"
        sequence: "Ctrl+`"
        enabled: menuButton.workspace.powerMode
        context: Qt.WindowShortcut
        onActivated: menuButton.workspace.newTerminal("")
    }
    Shortcut {
        sequence: "Ctrl+\\"
        enabled: menuButton.workspace.canSplitFocusedPane
        context: Qt.WindowShortcut
        onActivated: menuButton.workspace.splitFocusedPane("trailing")
    }
    Shortcut {
        sequence: "Ctrl+Shift+\\"
        enabled: menuButton.workspace.canSplitFocusedPane
        context: Qt.WindowShortcut
        onActivated: menuButton.workspace.splitFocusedPane("bottom")
    }
    Shortcut {
        sequence: "Ctrl+Shift+W"
        enabled: menuButton.workspace.canCloseFocusedTab
        context: Qt.WindowShortcut
        onActivated: menuButton.workspace.closeFocusedTab()
    }
}
