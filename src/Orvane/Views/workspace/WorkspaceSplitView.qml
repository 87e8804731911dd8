// The children of a split along its axis with a 1-point divider between
// neighbours; dragging a divider's 7-point grab area trades length between
// the two children beside it. The arithmetic is the view model's.
pragma ComponentBehavior: Bound
import QtQuick

Item {
    id: split
    property var view
    property var node
    readonly property bool vertical: node ? node.axis === "vertical" : false
    readonly property int count: node ? node.children.length : 0
    readonly property real length: vertical ? height : width
    readonly property var weights: node && view ? (view.splitWeights[node.id] || []) : []
    readonly property var sizes: view ? view.workspace.childSizes(weights, count, length, node ? node.axis : "horizontal") : []
    property var dragStart: null

    function offset(index) {
        let total = 0
        for (let i = 0; i < index && i < sizes.length; ++i)
            total += sizes[i] + 1
        return total
    }

    Repeater {
        model: split.count
        delegate: Item {
            required property int index
            objectName: "splitChild"
            clip: true
            x: split.vertical ? 0 : split.offset(index)
            y: split.vertical ? split.offset(index) : 0
            width: split.vertical ? split.width : (split.sizes[index] || 0)
            height: split.vertical ? (split.sizes[index] || 0) : split.height

            WorkspaceNodeView {
                anchors.fill: parent
                view: split.view
                node: split.node.children[index]
            }
        }
    }

    Repeater {
        model: Math.max(0, split.count - 1)
        delegate: Rectangle {
            id: divider
            required property int index
            objectName: "splitDivider"
            color: WorkspaceStyle.ink
            opacity: 0.35
            x: split.vertical ? 0 : split.offset(index + 1) - 1
            y: split.vertical ? split.offset(index + 1) - 1 : 0
            width: split.vertical ? split.width : 1
            height: split.vertical ? 1 : split.height
            Accessible.ignored: true

            MouseArea {
                property point pressedAt
                anchors.centerIn: parent
                width: split.vertical ? parent.width : 7
                height: split.vertical ? 7 : parent.height
                cursorShape: split.vertical ? Qt.SizeVerCursor : Qt.SizeHorCursor
                onPressed: mouse => pressedAt = mapToItem(null, mouse.x, mouse.y)
                onPositionChanged: mouse => {
                    const now = mapToItem(null, mouse.x, mouse.y)
                    const t = split.vertical ? now.y - pressedAt.y : now.x - pressedAt.x
                    if (Math.abs(t) < 1 && split.dragStart === null)
                        return
                    if (split.dragStart === null)
                        split.dragStart = split.weights.length === split.count ? split.weights : []
                    split.view.setWeights(split.node.id, split.view.workspace.draggedWeights(
                        split.dragStart, split.count, divider.index, t, split.length, split.node.axis))
                }
                onReleased: split.dragStart = null
                onCanceled: split.dragStart = null
            }
        }
    }
}
