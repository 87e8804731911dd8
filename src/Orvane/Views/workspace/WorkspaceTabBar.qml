// A pane's row of tab chips on the muted background, with a thin line below.
// The chips wrap onto another line where the pane is too narrow for them, so
// none is hidden.
pragma ComponentBehavior: Bound
import QtQuick
import Orvane.Design
import Orvane.Views.Workspace

Rectangle {
    id: bar
    objectName: "workspaceTabBar"
    property WorkspaceViewModel workspace
    property var pane
    readonly property bool isFocused: pane ? pane.focused : false

    implicitHeight: row.implicitHeight + 10
    color: WorkspaceStyle.muted

    WrappingRow {
        id: row
        objectName: "tabChipRow"
        x: 6
        y: 5
        width: Math.max(0, bar.width - 12)
        spacing: 4
        // By count, so that a change of the layout updates the chips in
        // place (a click under way keeps its chip).
        Repeater {
            model: bar.pane ? bar.pane.tabs.length : 0
            delegate: WorkspaceTabChip {
                required property int index
                workspace: bar.workspace
                tab: bar.pane && index < bar.pane.tabs.length ? bar.pane.tabs[index] : null
                isActive: tab ? tab.active : false
                isPaneFocused: bar.isFocused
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
