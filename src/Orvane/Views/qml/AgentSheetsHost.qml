// Where the agent sheets show: the new-agent sheet and the agent editor, each
// a modal sheet while the presenter has its model. The skills and agents
// page places one of these and opens the sheets through the presenter.
import QtQuick
import QtQuick.Controls
import Orvane.Design

Item {
    id: root
    // The AgentEditorSheets presenter.
    required property var sheets

    component AgentSheetPopup: Popup {
        id: popup
        property var shownModel: null
        // The model the content shows: kept while the sheet closes, so that
        // the content never reads a model that is gone.
        property var held: null
        property Component content
        signal gone()
        modal: true
        focus: true
        parent: Overlay.overlay
        anchors.centerIn: parent
        padding: 0
        closePolicy: Popup.CloseOnEscape
        visible: shownModel !== null
        onShownModelChanged: if (shownModel !== null) held = shownModel
        background: Rectangle { color: BrutalPalette.background; border.width: 2; border.color: BrutalPalette.ink; radius: 12 }
        contentItem: Loader {
            active: popup.shownModel !== null && popup.held !== null
            sourceComponent: popup.content
        }
        // Closed by Escape: the presenter drops the sheet's model.
        onClosed: if (shownModel !== null) gone()
    }

    AgentSheetPopup {
        id: newAgentPopup
        objectName: "newAgentPopup"
        shownModel: root.sheets.newAgentSheet
        content: Component { NewAgentSheet { sheet: newAgentPopup.held } }
        onGone: root.sheets.newAgentSheetClosed()
    }
    AgentSheetPopup {
        id: editorPopup
        objectName: "agentEditorPopup"
        shownModel: root.sheets.editor
        content: Component { AgentEditorSheet { editor: editorPopup.held } }
        onGone: root.sheets.editorClosed()
    }
}
