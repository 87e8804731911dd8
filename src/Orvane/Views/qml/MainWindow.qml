// A main window: a plain toolbar with "Open Model…" above the chat screen.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window
    // The window's view model (MainWindowModel).
    required property var model

    title: "Orvane"
    width: 1100
    height: 720
    color: palette.window

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "openModelButton"
                text: "Open Model…"
                onClicked: window.model.openModel()
            }
            Label {
                objectName: "modelTitle"
                text: window.model.modelTitle
                elide: Text.ElideMiddle
                Layout.maximumWidth: 420
            }
            ToolButton {
                objectName: "loadModelButton"
                text: "Load"
                visible: window.model.canLoadModel
                onClicked: window.model.loadModel()
            }
            Item { Layout.fillWidth: true }
        }
    }

    Shortcut {
        sequence: StandardKey.Quit
        context: Qt.ApplicationShortcut
        onActivated: window.model.quit()
    }

    ChatScreen {
        anchors.fill: parent
        screen: window.model.chatScreen
    }
}
