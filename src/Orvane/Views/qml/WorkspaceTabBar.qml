// A pane's row of tab chips on the muted background, with a thin line below.
import QtQuick

Rectangle {
    id: bar
    objectName: "workspaceTabBar"
    property var workspace
    property var pane
    readonly property bool isFocused: pane ? pane.focused : false

    implicitHeight: row.implicitHeight + 10
    color: WorkspaceStyle.muted

    Flickable {
        anchors.fill: parent
        contentWidth: row.implicitWidth + 12
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Row {
            id: row
            x: 6
            y: 5
            spacing: 4
            Repeater {
                model: bar.pane ? bar.pane.tabs : []
                delegate: WorkspaceTabChip {
                    required property var modelData
                    workspace: bar.workspace
                    tab: modelData
                    isActive: modelData.active
                    isPaneFocused: bar.isFocused
                }
            }
        }
    }

    Rectangle {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 1
        color: WorkspaceStyle.ink
        opacity: 0.35
    }
}
