// One node of the workspace tree: a pane, or a split of further nodes.
import QtQuick

Loader {
    id: nodeView
    property var view
    property var node

    source: node && node.kind === "split" ? "WorkspaceSplitView.qml" : "WorkspacePaneView.qml"
    onLoaded: {
        item.view = Qt.binding(() => nodeView.view)
        item.node = Qt.binding(() => nodeView.node)
    }
}
