// The plan edit sheet: the agent's plan in an editor, Reset back to it,
// Cancel (Escape), and the approve button, titled by whether the text
// differs from the plan by more than white space at its ends.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Agent

Popup {
    id: root
    objectName: "planEditSheet"
    required property AgentLiveModel live
    property string original
    signal approved(string text)

    readonly property bool edited: live.planIsEdited(editor.text, original)
    modal: true
    focus: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 560 + 48
    padding: 24
    closePolicy: Popup.CloseOnEscape
    background: Rectangle { color: BrutalPalette.background; border.width: 2; border.color: BrutalPalette.ink; radius: 12 }
    onAboutToShow: editor.text = original

    ColumnLayout {
        width: 560
        spacing: 14
        ColumnLayout {
            spacing: 4
            Text {
                text: qsTr("Edit Plan")
                font: { Appearance.revision; return Appearance.displayFont(24) }
                color: BrutalPalette.foreground
            }
            Text {
                Layout.fillWidth: true
                text: qsTr("Change, remove or add steps. The agent is told to carry out your version instead of its own. Nothing is changed until you approve.")
                wrapMode: Text.Wrap
                font: { Appearance.revision; return Appearance.font("callout") }
                color: BrutalPalette.mutedForeground
            }
        }
        BrutalSurface {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(260, editor.implicitHeight + 16)
            fill: BrutalPalette.card
            cornerRadius: 16
            lineWidth: 2
            ScrollView {
                anchors.fill: parent
                anchors.margins: 8
                TextArea {
                    id: editor
                    objectName: "planEditor"
                    Accessible.name: qsTr("Plan text")
                    wrapMode: TextEdit.Wrap
                    background: null
                    font: { Appearance.revision; return Appearance.font("body", "", "monospaced") }
                    color: BrutalPalette.foreground
                }
            }
        }
        RowLayout {
            spacing: 12
            BrutalGhostButton {
                objectName: "resetPlan"
                text: qsTr("Reset")
                enabled: root.edited
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Put the agent's own plan back")
                onClicked: editor.text = root.original
            }
            Item { Layout.fillWidth: true }
            BrutalButton {
                objectName: "cancelPlanEdit"
                kind: "secondary"
                text: qsTr("Cancel")
                onClicked: root.close()
            }
            BrutalButton {
                objectName: "approveEditedPlan"
                kind: "primary"
                text: root.live.planApproveTitle(editor.text, root.original)
                enabled: { root.live.hasChatModel; return root.live.planIsApprovable(editor.text) }
                onClicked: {
                    const text = editor.text
                    root.close()
                    root.approved(text)
                }
            }
        }
    }
}
