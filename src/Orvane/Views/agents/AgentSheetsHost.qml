// Where the agent sheets show: the new-agent sheet and the agent editor, each
// a modal sheet while the presenter has its model. The skills and agents
// page places one of these and opens the sheets through the presenter.
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.AgentSettings
import Orvane.Views.Agents

Item {
    id: root
    // The AgentEditorSheets presenter.
    required property AgentEditorSheets sheets

    // The popups' Loaders make these content components in this file's
    // context; the linter checks such lookups only in components bound to
    // their file, which a Loader cannot make in Qt 6.4.
    // qmllint disable unqualified
    ModelSheetPopup {
        id: newAgentPopup
        objectName: "newAgentPopup"
        shownModel: root.sheets.newAgentSheet
        content: Component { NewAgentSheet { sheet: newAgentPopup.held } }
        onGone: root.sheets.newAgentSheetClosed()
    }
    ModelSheetPopup {
        id: editorPopup
        objectName: "agentEditorPopup"
        shownModel: root.sheets.editor
        content: Component { AgentEditorSheet { editor: editorPopup.held } }
        onGone: root.sheets.editorClosed()
    }
    // qmllint enable unqualified
}
