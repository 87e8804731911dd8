// The agent folder bar: the project folder chip (and a warning when the
// folder is gone), how changes are approved and the approve-all switch, the
// model warnings, and the plan and checkpoint buttons; it presents the plan
// history and checkpoint sheets while the root state's flags ask for them.
// Its pieces wrap onto another line where the row is too narrow for them.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Agent

WrappingRow {
    id: root
    objectName: "agentFolderBar"
    // The around-the-agent models (AgentViewsModel).
    required property AgentViewsModel views
    // Where the bar's sheets stand: the chat column.
    property Item sheetArea: null
    readonly property AgentFolderBarModel bar: views.folderBar
    readonly property var face: bar.face
    readonly property font captionFont: { Appearance.revision; return Appearance.font("caption", "semibold") }
    readonly property color blue: Qt.rgba(95 / 255, 167 / 255, 1, 1)
    readonly property color orange: Qt.rgba(1, 152 / 255, 69 / 255, 1)
    spacing: 8

    // The folder may come back or go while nothing else changes.
    Timer { interval: 2000; running: root.visible; repeat: true; onTriggered: root.bar.recheckFolder() }

    Chip {
        objectName: "folderChip"
        text: root.face.folderName || ""
        symbol: "folder.fill"
        tint: root.blue
        ToolTip.visible: folderHover.hovered
        ToolTip.text: root.face.folderPath || ""
        HoverHandler { id: folderHover }
    }
    RowLayout {
        objectName: "folderMissing"
        visible: root.face.folderMissing === true
        spacing: 4
        Symbol { symbol: "exclamationmark.triangle.fill"; size: 12; colour: BrutalPalette.warning }
        Text {
            text: qsTr("Folder missing")
            font: root.captionFont
            color: BrutalPalette.warning
            ToolTip.visible: missingHover.hovered
            ToolTip.text: root.face.missingHelp || ""
            HoverHandler { id: missingHover }
        }
    }
    BrutalButton {
        objectName: "changeFolderButton"
        visible: root.face.showsChangeFolder === true
        enabled: root.face.changeFolderEnabled === true
        kind: "secondary"
        controlSize: "small"
        text: qsTr("Change Folder\u2026")
        ToolTip.visible: hovered
        ToolTip.text: qsTr("Point this project at the folder's new location")
        onClicked: root.bar.changeFolder()
    }
    Text {
        objectName: "approvalStatus"
        text: root.face.statusText || ""
        maximumLineCount: 1
        font: root.captionFont
        color: root.face.statusWarning ? BrutalPalette.warning : BrutalPalette.mutedForeground
    }
    BrutalSwitch {
        id: approveSwitch
        objectName: "approveAllSwitch"
        text: root.face.switchTitle || ""
        font: root.captionFont
        checked: root.face.switchOn === true
        ToolTip.visible: hovered
        ToolTip.text: root.face.switchHelp || ""
        onToggled: {
            const turnedOn = checked
            checked = Qt.binding(() => root.face.switchOn === true)
            if (turnedOn)
                confirm.open()
            else
                root.bar.turnOffApproveAll()
        }
    }
    Repeater {
        model: root.face.warnings || []
        delegate: Chip {
            required property var modelData
            objectName: "modelWarning"
            text: modelData.text
            tint: root.orange
            ToolTip.visible: warningHover.hovered
            ToolTip.text: modelData.help
            HoverHandler { id: warningHover }
        }
    }
    BrutalGhostButton {
        objectName: "planButton"
        visible: root.face.planButton === true
        text: root.face.planLabel || ""
        Accessible.name: root.face.planAccessibility || ""
        ToolTip.visible: hovering
        ToolTip.text: qsTr("The plans written in this session, with what changed between them")
        onClicked: root.bar.setShowPlanHistory(true)
    }
    BrutalGhostButton {
        objectName: "checkpointButton"
        text: root.face.checkpointLabel || ""
        Accessible.name: root.face.checkpointAccessibility || ""
        ToolTip.visible: hovering
        ToolTip.text: qsTr("Rewind files and messages to an earlier point")
        onClicked: root.bar.setShowCheckpoints(true)
    }

    PlanHistorySheet {
        history: root.views.planHistory
        shown: root.face.showPlanHistory === true
        onDismissed: root.bar.setShowPlanHistory(false)
    }
    CheckpointListSheet {
        area: root.sheetArea
        checkpoints: root.views.checkpoints
        shown: root.face.showCheckpoints === true
        onDismissed: root.bar.setShowCheckpoints(false)
    }

    Dialog {
        id: confirm
        objectName: "barApproveAllConfirmation"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 420
        title: root.face.confirmTitle || ""
        Label {
            width: parent.width
            text: root.face.confirmMessage || ""
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "barConfirmApproveAll"
                text: root.face.confirmButton || ""
                DialogButtonBox.buttonRole: Dialog.AcceptRole
            }
            Button {
                objectName: "barCancelApproveAll"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: Dialog.RejectRole
            }
        }
        onAccepted: root.bar.confirmApproveAll()
    }
}
