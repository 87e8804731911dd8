// The floating window of Quick Ask: frameless, above other windows,
// transparent around the view's card; Escape hides it.
import QtQuick
import QtQuick.Window

Window {
    id: panel
    required property QtObject model
    signal cancelled()

    width: 640
    height: 520
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: "transparent"

    QuickAskView {
        anchors.fill: parent
        model: panel.model
    }
    Shortcut {
        sequence: "Esc"
        context: Qt.WindowShortcut
        onActivated: panel.cancelled()
    }
}
