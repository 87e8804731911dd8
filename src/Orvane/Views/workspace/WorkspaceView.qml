// A window's workspace: the tree of splits and panes of its layout, with the
// window's main content (the chat) as the content of the main tab, wherever
// that tab stands. Every change goes through the workspace view model.
import QtQuick
import Orvane.Views.Workspace

Item {
    id: workspaceRoot
    // The window's WorkspaceViewModel.
    required property WorkspaceViewModel workspace
    // The main content, made once per pane that shows the main tab.
    property Component mainContent
    property bool dark: WorkspaceStyle.dark
    // The weights of each split, by its id, after its dividers were dragged;
    // not stored: a restored layout shows equal shares.
    property var splitWeights: ({})

    function setWeights(splitID, weights) {
        let all = Object.assign({}, splitWeights)
        all[splitID] = weights
        splitWeights = all
    }

    WorkspaceNodeView {
        anchors.fill: parent
        view: workspaceRoot
        node: workspaceRoot.workspace.root
    }
}
