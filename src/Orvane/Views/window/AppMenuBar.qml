// The menu bar of a main window: File, View, Chat and Help. Presence and
// enabled states come from the menu commands' view model; a disabled
// command's key does nothing.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Views

MenuBar {
    id: bar
    // The window's view model (MainWindowModel).
    required property MainWindowModel window
    readonly property MenuCommandsModel commands: window.menus

    component Item: MenuItem {
        id: menuItem
        // Absent items take no room.
        height: visible ? implicitHeight : 0
        // The command's key, right of its name as desktop menus show it; a
        // disabled item is drawn in the palette's disabled (muted) text.
        readonly property string keyText: action && action.shortcut ? String(action.shortcut) : ""
        contentItem: RowLayout {
            spacing: 24
            Text {
                objectName: "menuItemText"
                Layout.fillWidth: true
                text: menuItem.text
                font: menuItem.font
                color: menuItem.palette.windowText
                elide: Text.ElideRight
            }
            Text {
                objectName: "menuItemShortcut"
                visible: text.length > 0
                text: menuItem.keyText
                font: menuItem.font
                color: menuItem.enabled ? menuItem.palette.mid : menuItem.palette.windowText
            }
        }
    }
    component Command: Action {}
    // A menu as wide as its widest item: name and key side by side, not the
    // style's one fixed width that cut longer names short.
    component Section: Menu {
        contentWidth: {
            let widest = 0
            for (let i = 0; i < count; ++i) {
                const entry = itemAt(i)
                if (entry && entry.visible)
                    widest = Math.max(widest, entry.implicitWidth)
            }
            return widest
        }
    }

    // "New Chat from Preset" exists only in power mode with saved presets.
    readonly property bool showsPresets: commands.presetNames.length > 0
    onShowsPresetsChanged: placePresetMenu()
    Component.onCompleted: placePresetMenu()
    function placePresetMenu() {
        let at = -1
        for (let i = 0; i < fileMenu.count; ++i)
            if (fileMenu.menuAt(i) === presetMenu) at = i
        if (showsPresets && at < 0)
            fileMenu.insertMenu(2, presetMenu)
        else if (!showsPresets && at >= 0)
            fileMenu.takeMenu(at)
    }

    Section {
        id: fileMenu
        objectName: "fileMenu"
        title: "File"
        // A property of the File menu, so that it is its child: the File menu
        // goes first and lets go of it. Were it destroyed first, the File
        // menu's item for it would be left pointing at a deleted menu, and
        // closing the window would crash.
        property Menu presetMenu: Menu {
            id: presetMenu
            objectName: "newChatFromPreset"
            title: "New Chat from Preset"
            Instantiator {
                model: bar.commands.presetNames
                delegate: MenuItem {
                    required property string modelData
                    required property int index
                    text: modelData
                    onTriggered: bar.commands.newChatFromPreset(index)
                }
                onObjectAdded: (index, object) => presetMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => presetMenu.removeItem(object)
            }
        }
        Item { action: Command { objectName: "newChat"; text: "New Chat"; shortcut: "Ctrl+N"; onTriggered: bar.commands.newChat(false) } }
        Item { action: Command { objectName: "newPrivateChat"; text: "New Private Chat"; shortcut: "Ctrl+Shift+N"; onTriggered: bar.commands.newChat(true) } }
        Item { action: Command { objectName: "newCodingSession"; text: "New Coding Session"; shortcut: "Ctrl+Alt+N"; onTriggered: bar.commands.newCodingSession() } }
        Item { action: Command { objectName: "quickAsk"; text: "Quick Ask"; onTriggered: bar.commands.quickAsk() } }
        MenuSeparator { objectName: "openModelSeparator"; visible: bar.commands.isPowerMode; height: visible ? implicitHeight : 0 }
        Item {
            visible: bar.commands.isPowerMode
            action: Command { objectName: "openModelFile"; text: "Open Model File…"; shortcut: "Ctrl+O"; enabled: bar.commands.isPowerMode; onTriggered: bar.commands.openModelFile() }
        }
        MenuSeparator {}
        Menu {
            objectName: "exportChat"
            title: "Export Chat"
            enabled: bar.commands.canExportChat
            Item { action: Command { objectName: "exportMarkdown"; text: "Markdown…"; shortcut: "Ctrl+Shift+E"; enabled: bar.commands.canExportChat; onTriggered: bar.commands.exportChat(0) } }
            Item { action: Command { text: "JSON…"; enabled: bar.commands.canExportChat; onTriggered: bar.commands.exportChat(1) } }
            Item { action: Command { text: "Web Page…"; enabled: bar.commands.canExportChat; onTriggered: bar.commands.exportChat(2) } }
            Item { action: Command { text: "PDF…"; enabled: bar.commands.canExportChat; onTriggered: bar.commands.exportChat(3) } }
        }
        Item { action: Command { objectName: "importChats"; text: "Import Chats…"; onTriggered: bar.commands.importChats() } }
        MenuSeparator {}
        Item { action: Command { objectName: "settings"; text: "Settings…"; shortcut: "Ctrl+,"; onTriggered: bar.commands.openSettings() } }
        Item { action: Command { objectName: "quit"; text: "Quit Orvane"; shortcut: "Ctrl+Q"; onTriggered: bar.commands.quit() } }
    }

    Section {
        objectName: "viewMenu"
        title: "View"
        Item { action: Command { objectName: "makeTextBigger"; text: "Make Text Bigger"; shortcut: "Ctrl++"; enabled: bar.commands.canMakeTextBigger; onTriggered: bar.commands.makeTextBigger() } }
        Item { action: Command { objectName: "makeTextSmaller"; text: "Make Text Smaller"; shortcut: "Ctrl+-"; enabled: bar.commands.canMakeTextSmaller; onTriggered: bar.commands.makeTextSmaller() } }
        Item { action: Command { objectName: "actualSize"; text: "Actual Size"; shortcut: "Ctrl+0"; enabled: bar.commands.canUseActualSize; onTriggered: bar.commands.actualSize() } }
        Item { action: Command { objectName: "makeWindowTextBigger"; text: "Make Window Text Bigger"; shortcut: "Ctrl+Alt++"; enabled: bar.commands.canMakeWindowTextBigger; onTriggered: bar.commands.makeWindowTextBigger() } }
        Item { action: Command { objectName: "makeWindowTextSmaller"; text: "Make Window Text Smaller"; shortcut: "Ctrl+Alt+-"; enabled: bar.commands.canMakeWindowTextSmaller; onTriggered: bar.commands.makeWindowTextSmaller() } }
        Item { action: Command { objectName: "standardWindowText"; text: "Standard Window Text"; shortcut: "Ctrl+Alt+0"; enabled: bar.commands.canUseStandardWindowText; onTriggered: bar.commands.standardWindowText() } }
        MenuSeparator {}
        Item { action: Command { objectName: "showChat"; text: "Chat"; shortcut: "Ctrl+1"; onTriggered: bar.commands.showChat() } }
        Item { action: Command { objectName: "showCode"; text: "Code"; shortcut: "Ctrl+2"; onTriggered: bar.commands.showCode() } }
        MenuSeparator {}
    }

    Section {
        objectName: "chatMenu"
        title: "Chat"
        Item { action: Command { objectName: "stopGenerating"; text: "Stop Generating"; shortcut: "Ctrl+."; enabled: bar.commands.canStopGenerating; onTriggered: bar.commands.stopGenerating() } }
        Item { action: Command { objectName: "regenerateReply"; text: "Regenerate Reply"; shortcut: "Ctrl+R"; enabled: bar.commands.canRegenerateReply; onTriggered: bar.commands.regenerateReply() } }
        Item { action: Command { objectName: "continueReply"; text: "Continue Reply"; enabled: bar.commands.canContinueReply; onTriggered: bar.commands.continueReply() } }
        Item { action: Command { objectName: "copyLastReply"; text: "Copy Last Reply"; shortcut: "Ctrl+Shift+C"; enabled: bar.commands.canCopyLastReply; onTriggered: bar.commands.copyLastReply() } }
        MenuSeparator {}
        Item { action: Command { objectName: "createSkill"; text: "Create Skill from Session…"; enabled: bar.commands.canCreateSkill; onTriggered: bar.commands.createSkill() } }
    }

    Section {
        objectName: "helpMenu"
        title: "Help"
        Item { action: Command { objectName: "openHelp"; text: "Orvane Help"; shortcut: "Ctrl+?"; onTriggered: bar.commands.openHelp() } }
        Item { action: Command { objectName: "keyboardShortcuts"; text: "Keyboard Shortcuts"; onTriggered: bar.commands.keyboardShortcuts() } }
        MenuSeparator {}
        Item { action: Command { text: "Send Feedback…"; onTriggered: bar.commands.openFeedback("") } }
        Item { action: Command { text: "Request a Feature…"; onTriggered: bar.commands.openFeedback("feature") } }
        Item { action: Command { text: "Report a Problem…"; onTriggered: bar.commands.openFeedback("problem") } }
        MenuSeparator {}
        Menu {
            id: recentMenu
            objectName: "recentErrorsMenu"
            title: "Recent Errors"
            enabled: bar.commands.recentErrors.length > 0
            Instantiator {
                model: bar.commands.recentErrors
                delegate: MenuItem {
                    required property var modelData
                    text: modelData.title
                    ToolTip.visible: hovered
                    ToolTip.text: "Choose an error to copy its details"
                    onTriggered: bar.commands.copyRecentError(modelData.id)
                }
                onObjectAdded: (index, object) => recentMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => recentMenu.removeItem(object)
            }
            MenuSeparator {}
            Item { action: Command { objectName: "clearRecentErrors"; text: "Clear"; onTriggered: bar.commands.clearRecentErrors() } }
        }
        Item { action: Command { objectName: "exportDiagnostics"; text: "Export Diagnostics…"; onTriggered: bar.commands.exportDiagnostics() } }
        MenuSeparator {}
        Item { action: Command { objectName: "about"; text: "About Orvane"; onTriggered: bar.commands.openHelp() } }
    }

    // The help key of this platform.
    Shortcut { sequence: "F1"; onActivated: bar.commands.openHelp() }
}
