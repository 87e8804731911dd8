// A finished turn summed up in a capsule button: the check mark, the summary
// text, the thinking steps and tool calls when there are any, and a chevron;
// pressing it shows or hides the turn's steps.
import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import Orvane.Design

T.Button {
    id: control
    property string summary
    property int reasoningSteps: 0
    property int toolCalls: 0
    property bool expanded: false
    signal toggled(bool expanded)

    readonly property font chipFont: { Appearance.revision; return Appearance.font("caption", "semibold") }
    implicitWidth: contentItem.implicitWidth + 20
    implicitHeight: contentItem.implicitHeight + 10
    Accessible.name: summary + ". " + (expanded ? "Hide" : "Show") + " steps"
    ToolTip.text: expanded ? "Hide the steps of this turn" : "Show the thinking and tool steps of this turn"
    ToolTip.visible: hover.hovered
    HoverHandler { id: hover }
    onClicked: toggled(!expanded)

    background: BrutalSurface {
        shape: "capsule"
        fill: BrutalPalette.muted
        lineWidth: 1.5
    }
    // The row's size (no ids under a deferred content item: the row is its
    // first child).
    contentItem: Item {
        implicitWidth: children[0].implicitWidth
        implicitHeight: children[0].implicitHeight
        Row {
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Symbol { symbol: "checkmark.circle"; size: control.chipFont.pointSize + 2; colour: BrutalPalette.mutedForeground; anchors.verticalCenter: parent.verticalCenter }
            Text { text: control.summary; font: control.chipFont; color: BrutalPalette.mutedForeground }
            Row {
                objectName: "summaryThinkingSteps"
                visible: control.reasoningSteps > 0
                spacing: 3
                ToolTip.text: control.reasoningSteps === 1 ? "1 thinking step" : control.reasoningSteps + " thinking steps"
                Symbol { symbol: "brain"; size: control.chipFont.pointSize; colour: BrutalPalette.mutedForeground; anchors.verticalCenter: parent.verticalCenter }
                Text { text: control.reasoningSteps; font: control.chipFont; color: BrutalPalette.mutedForeground }
            }
            Row {
                objectName: "summaryToolCalls"
                visible: control.toolCalls > 0
                spacing: 3
                ToolTip.text: control.toolCalls === 1 ? "1 tool call" : control.toolCalls + " tool calls"
                Symbol { symbol: "wrench.and.screwdriver"; size: control.chipFont.pointSize; colour: BrutalPalette.mutedForeground; anchors.verticalCenter: parent.verticalCenter }
                Text { text: control.toolCalls; font: control.chipFont; color: BrutalPalette.mutedForeground }
            }
            Symbol { symbol: control.expanded ? "chevron.down" : "chevron.right"; size: control.chipFont.pointSize; colour: BrutalPalette.mutedForeground; anchors.verticalCenter: parent.verticalCenter }
        }
    }
}
