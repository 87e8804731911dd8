// The live agent turn at the end of the transcript: the status line, the
// streamed reasoning and reply, a running command with "Stop Command", the
// approval card, the question card, the waiting messages, the plan banner
// (with its edit sheet) or the planning label, how the last turn ended, the
// session's error and the undo warnings. Which blocks show is the view
// model's; this file only lays them out, 10 points apart.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Markdown
import Orvane.Views.Messages
import Orvane.Views.Agent

ColumnLayout {
    id: root
    objectName: "agentLiveSection"
    required property AgentLiveModel live
    property MarkdownStyle markdownStyle
    property bool showsThinking: false
    spacing: 10

    readonly property font calloutMedium: { Appearance.revision; return Appearance.font("callout", "medium") }

    // 1. Status line.
    Loader {
        objectName: "liveStatusLine"
        active: root.live.statusLine
        visible: active
        sourceComponent: root.live.retryNote.length > 0 ? retryRow : statusChip
    }
    // The Loaders of this file make their components in its context, where the
    // ids they name are this file's. The linter checks such lookups only in
    // components bound to their file (ComponentBehavior: Bound), which a
    // Loader cannot make in Qt 6.4; the blocks that hold them are marked.
    // qmllint disable unqualified
    Component {
        id: retryRow
        Row {
            spacing: 8
            BusyIndicator { width: 14; height: 14; running: visible; anchors.verticalCenter: parent.verticalCenter }
            Text { objectName: "liveRetryNote"; text: root.live.retryNote; font: root.calloutMedium; color: BrutalPalette.mutedForeground }
        }
    }
    Component {
        id: statusChip
        RunStatusChip { text: root.live.statusText; symbol: root.live.statusSymbol; memory: root.live.memoryText }
    }
    // qmllint enable unqualified

    // 2. Live reply.
    BrutalSurface {
        objectName: "liveReply"
        visible: root.live.liveReply
        Layout.fillWidth: true
        Layout.rightMargin: 40
        implicitHeight: visible ? replyColumn.implicitHeight + 20 : 0
        fill: BrutalPalette.muted
        cornerRadius: 16
        lineWidth: 2
        ColumnLayout {
            id: replyColumn
            x: 14
            y: 10
            width: parent.width - 28
            spacing: 6
            ColumnLayout {
                visible: root.live.streamingReasoning.length > 0
                spacing: 4
                BrutalGhostButton {
                    objectName: "thinkingDisclosure"
                    text: (root.showsThinking ? "\u25BE " : "\u25B8 ") + qsTr("Thinking\u2026")
                    onClicked: root.showsThinking = !root.showsThinking
                }
                // qmllint disable unqualified
                Loader {
                    Layout.fillWidth: true
                    active: root.showsThinking && root.live.streamingReasoning.length > 0
                    visible: active
                    sourceComponent: ReasoningText {
                        text: root.live.streamingReasoning
                        streaming: true
                        size: root.live.reasoningTextSize(Appearance.textSize)
                    }
                }
                // qmllint enable unqualified
            }
            // qmllint disable unqualified
            Loader {
                objectName: "liveReplyText"
                Layout.fillWidth: true
                active: root.live.streamingText.length > 0
                visible: active
                sourceComponent: RichMarkdown { text: root.live.streamingText; style: root.markdownStyle ? root.markdownStyle : defaultStyle }
            }
            // qmllint enable unqualified
        }
        MarkdownStyle { id: defaultStyle }
    }

    // 3. Running command.
    Row {
        objectName: "runningCommandRow"
        visible: root.live.runningCommand
        spacing: 8
        Text { text: qsTr("A command is running."); font: root.calloutMedium; color: BrutalPalette.foreground; anchors.verticalCenter: parent.verticalCenter }
        BrutalButton {
            objectName: "stopCommandButton"
            controlSize: "small"
            kind: "destructive"
            text: qsTr("Stop Command")
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Stop this command; the agent carries on with its output so far")
            onClicked: root.live.stopCommand()
        }
    }

    // 4. Approval card.
    // qmllint disable unqualified
    Loader {
        Layout.fillWidth: true
        active: root.live.approval
        visible: active
        sourceComponent: PendingActionCard { live: root.live }
    }
    // qmllint enable unqualified

    // 5. Question card: a fresh card for every question.
    Repeater {
        model: root.live.question ? [root.live.questionID] : []
        // qmllint disable unqualified
        delegate: AgentQuestionCard { Layout.fillWidth: true; live: root.live }
        // qmllint enable unqualified
    }

    // 6. Waiting messages; files chosen or dropped for the one in edit come
    // back as its new draft.
    // qmllint disable unqualified
    Loader {
        id: queueLoader
        Layout.fillWidth: true
        active: root.live.queue
        visible: active
        sourceComponent: AgentQueueSection { live: root.live }
        Connections {
            target: root.live
            function onDraftFilesAdded(draft) {
                if (queueLoader.item)
                    (queueLoader.item as AgentQueueSection).takeDraft(draft)
            }
        }
    }

    // 7. Plan banner, or the planning label.
    Loader {
        objectName: "planBannerLoader"
        Layout.fillWidth: true
        active: root.live.planBanner
        visible: active
        sourceComponent: BrutalSurface {
            objectName: "planBanner"
            fill: BrutalPalette.card
            cornerRadius: 16
            shadow: 3
            lineWidth: 2
            implicitHeight: banner.implicitHeight + 24
            ColumnLayout {
                id: banner
                x: 12
                y: 12
                width: parent.width - 24
                spacing: 8
                Row {
                    spacing: 6
                    Symbol { symbol: "list.bullet.clipboard"; size: 15; colour: BrutalPalette.foreground; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        text: qsTr("Plan ready. Nothing has been changed yet.")
                        font: { Appearance.revision; return Appearance.font("callout", "semibold") }
                        color: BrutalPalette.foreground
                    }
                }
                Text {
                    objectName: "planExplanation"
                    Layout.fillWidth: true
                    text: root.live.planExplanation
                    wrapMode: Text.Wrap
                    font: { Appearance.revision; return Appearance.font("callout") }
                    color: BrutalPalette.mutedForeground
                }
                Row {
                    spacing: 8
                    BrutalButton {
                        objectName: "approvePlanButton"
                        controlSize: "small"
                        kind: "primary"
                        text: qsTr("Approve Plan")
                        enabled: root.live.hasChatModel
                        onClicked: root.live.approvePlan()
                    }
                    BrutalButton {
                        objectName: "editPlanButton"
                        controlSize: "small"
                        kind: "secondary"
                        text: qsTr("Edit Plan\u2026")
                        enabled: root.live.canEditPlan
                        ToolTip.visible: hovered
                        ToolTip.text: qsTr("Change the plan yourself, then approve your version")
                        onClicked: sheet.open()
                    }
                    BrutalButton {
                        objectName: "leavePlanModeButton"
                        controlSize: "small"
                        kind: "secondary"
                        text: qsTr("Leave Plan Mode")
                        onClicked: root.live.leavePlanMode()
                    }
                    BrutalGhostButton {
                        objectName: "planHistoryButton"
                        visible: root.live.planHistoryTitle.length > 0
                        text: root.live.planHistoryTitle
                        ToolTip.visible: hovering
                        ToolTip.text: qsTr("See the earlier plans of this session and what changed")
                        onClicked: root.live.openPlanHistory()
                    }
                }
            }
            // The sheet belongs to the banner: it closes when the banner goes.
            PlanEditSheet {
                id: sheet
                live: root.live
                original: root.live.planText
                onApproved: (text) => root.live.approveEditedPlan(text)
            }
        }
    }
    // qmllint enable unqualified
    Row {
        objectName: "planningLabel"
        visible: root.live.planningLabel
        spacing: 6
        Symbol { symbol: "list.bullet.clipboard"; size: 12; colour: BrutalPalette.mutedForeground; anchors.verticalCenter: parent.verticalCenter }
        Text {
            text: qsTr("Planning: nothing will be changed.")
            font: { Appearance.revision; return Appearance.font("caption", "semibold") }
            color: BrutalPalette.mutedForeground
        }
    }

    // 8. Failed-turn card, or the turn-end notice.
    // qmllint disable unqualified
    Loader {
        Layout.fillWidth: true
        Layout.rightMargin: 40
        active: root.live.failedTurn
        visible: active
        sourceComponent: FailedTurnCard { live: root.live }
    }
    // qmllint enable unqualified
    Row {
        objectName: "turnEndNotice"
        visible: root.live.turnEndNotice.length > 0
        spacing: 10
        Symbol { symbol: "pause.circle"; size: 14; colour: BrutalPalette.mutedForeground; anchors.verticalCenter: parent.verticalCenter }
        Text { text: root.live.turnEndNotice; font: root.calloutMedium; color: BrutalPalette.mutedForeground; anchors.verticalCenter: parent.verticalCenter }
        BrutalButton {
            objectName: "turnEndContinue"
            visible: root.live.turnEndContinue
            controlSize: "small"
            kind: "secondary"
            text: qsTr("Continue")
            enabled: root.live.hasChatModel
            onClicked: root.live.continueTurn()
        }
    }

    // 9. Error line and 10. undo warnings.
    RowLayout {
        objectName: "liveErrorLine"
        visible: root.live.errorLine
        Layout.fillWidth: true
        spacing: 6
        Symbol { symbol: "exclamationmark.triangle.fill"; size: 14; colour: BrutalPalette.danger }
        TextEdit {
            Layout.fillWidth: true
            text: root.live.errorMessage
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font: root.calloutMedium
            color: BrutalPalette.danger
        }
    }
    Repeater {
        model: root.live.undoWarnings
        delegate: RowLayout {
            required property string modelData
            Layout.fillWidth: true
            spacing: 6
            Symbol { symbol: "exclamationmark.triangle.fill"; size: 14; colour: BrutalPalette.warning }
            TextEdit {
                Layout.fillWidth: true
                text: parent.modelData
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font: { Appearance.revision; return Appearance.font("callout") }
                color: BrutalPalette.warning
            }
        }
    }
}
