// One row of the transcript: an optional time divider and run summary above
// the message; the user's messages as accent bubbles on the right, replies
// as muted bubbles on the left with their reasoning, the typing dots and run
// status while no text has come, Markdown text or a placeholder, and their
// footer; compaction markers as a divider with the hand-off summary; other
// messages as muted plain text. The slots (attachments, action bar, variant
// switcher, sources, tool calls) are filled by their own views.
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Markdown
import Orvane.Views.Messages
import Orvane.Views.Agent
import Orvane.Views.Chat

Column {
    id: row
    // The row's values (from the transcript's row model) and the transcript.
    required property var values
    required property TranscriptModel transcript
    property MarkdownStyle markdownStyle: MarkdownStyle {}
    // Whether the reasoning disclosure is open; kept by the list per message.
    property bool showsReasoning: false
    signal reasoningToggled(bool open)

    readonly property string kind: values.kind
    readonly property bool streamed: values.streaming
    readonly property real textSize: { Appearance.revision; return Appearance.textSize }
    readonly property font calloutFont: { Appearance.revision; return Appearance.font("callout") }
    readonly property font captionFont: { Appearance.revision; return Appearance.font("caption", "semibold") }
    // Which actions may run (the action bar reads these).
    readonly property bool canRedoReply: transcript.actionsEnabled && values.messageID === transcript.lastReplyID
    readonly property bool canEditMessage: transcript.actionsEnabled && kind === "user"

    objectName: "messageRow"
    spacing: 16

    // The inline editor while this message is in edit; Edit again on it
    // gives the stored text back with the caret at the end.
    property Item editor: null
    Connections {
        target: row.transcript.messageActions
        function onFocusEditor(id, text) { if (id === row.values.messageID && row.editor) row.editor.focusAtEnd(text) }
    }

    // The time divider.
    Row {
        objectName: "timeDivider"
        visible: row.values.divider.length > 0
        width: row.width
        spacing: 10
        topPadding: 2
        bottomPadding: 2
        readonly property real lineWidth: (width - dividerLabel.implicitWidth - 20) / 2
        Rectangle { width: parent.lineWidth; height: 1; color: Qt.rgba(BrutalPalette.ink.r, BrutalPalette.ink.g, BrutalPalette.ink.b, 0.15); anchors.verticalCenter: parent.verticalCenter }
        Text {
            id: dividerLabel
            objectName: "timeDividerLabel"
            text: row.values.divider
            font: { Appearance.revision; return Appearance.font("caption2", "semibold") }
            color: BrutalPalette.mutedForeground
        }
        Rectangle { width: parent.lineWidth; height: 1; color: Qt.rgba(BrutalPalette.ink.r, BrutalPalette.ink.g, BrutalPalette.ink.b, 0.15); anchors.verticalCenter: parent.verticalCenter }
    }

    RunSummaryRow {
        objectName: "runSummaryRow"
        visible: row.values.summaryOwner.length > 0
        summary: row.values.summaryText
        reasoningSteps: row.values.summaryReasoningSteps
        toolCalls: row.values.summaryToolCalls
        expanded: row.values.summaryExpanded
        onToggled: (open) => row.transcript.setExpanded(row.values.summaryOwner, open)
    }

    // The Loaders below make this file's components in its context, where
    // `row` is this file's root; the linter checks such lookups only in
    // components bound to their file, which a Loader cannot make in Qt 6.4.
    // qmllint disable unqualified
    Loader {
        width: row.width
        sourceComponent: row.kind === "user" ? userMessage
                       : row.kind === "assistant" ? reply
                       : row.kind === "compaction" ? compaction : plain
    }

    Component {
        id: userMessage
        Column {
            objectName: "userMessage"
            spacing: 6
            Loader {
                objectName: "attachmentsSlot"
                visible: row.values.attachmentCount > 0
                width: parent.width
                active: visible; sourceComponent: Component { Item { width: parent.width; height: files.height; MessageAttachments { id: files; anchors.right: parent.right; actions: row.transcript.messageActions; messageID: row.values.messageID } } }
            }
            Item {
                width: parent.width
                visible: row.values.text.length > 0 && row.transcript.messageActions.editingMessageID !== row.values.messageID
                height: userBubble.height
                BubbleSurface {
                    id: userBubble
                    objectName: "userBubble"
                    x: parent.width - width
                    width: Math.min(userText.implicitWidth, parent.width - 80) + 28
                    height: userText.height + 18
                    fill: BrutalPalette.accent
                    tailOnRight: true
                    shadow: 3
                    TextEdit {
                        id: userText
                        x: 14
                        y: 9
                        width: Math.min(implicitWidth, userBubble.parent.width - 80)
                        text: row.values.text
                        readOnly: true
                        selectByMouse: true
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        color: BrutalPalette.fixedInk
                        font.pointSize: Appearance.textPoints(Math.max(11, row.textSize - 2))
                        font.weight: Font.Medium
                    }
                }
            }
            Loader { objectName: "actionBarSlot"; width: parent.width; sourceComponent: row.transcript.messageActions.editingMessageID === row.values.messageID ? inlineEditor : userBar }
        }
    }

    Component {
        id: reply
        Column {
            objectName: "reply"
            spacing: 6
            rightPadding: 40
            BubbleSurface {
                id: replyBubble
                objectName: "replyBubble"
                visible: row.values.showsBubble
                readonly property real available: row.width - 40
                width: Math.min(available, Math.max(bubbleContent.implicitWidth, 60) + 28)
                height: bubbleContent.height + 20
                fill: BrutalPalette.muted
                tailOnRight: false
                Column {
                    id: bubbleContent
                    x: 14
                    y: 10
                    width: replyBubble.available - 28
                    spacing: 6
                    // The reasoning disclosure.
                    Column {
                        visible: row.values.reasoning.length > 0
                        width: parent.width
                        spacing: 4
                        AbstractButton {
                            objectName: "reasoningDisclosure"
                            text: row.values.reasoningLabel
                            Accessible.name: text
                            implicitWidth: contentItem.implicitWidth
                            implicitHeight: contentItem.implicitHeight
                            onClicked: row.reasoningToggled(!row.showsReasoning)
                            contentItem: Row {
                                spacing: 4
                                Symbol { symbol: row.showsReasoning ? "chevron.down" : "chevron.right"; size: row.calloutFont.pointSize; colour: BrutalPalette.mutedForeground; anchors.verticalCenter: parent.verticalCenter }
                                Text {
                                    objectName: "reasoningLabel"
                                    text: row.values.reasoningLabel
                                    font.pointSize: row.calloutFont.pointSize
                                    font.weight: Font.DemiBold
                                    color: BrutalPalette.mutedForeground
                                }
                            }
                        }
                        Loader {
                            width: parent.width
                            active: row.showsReasoning
                            visible: active
                            sourceComponent: ReasoningText {
                                text: row.values.reasoning
                                streaming: row.streamed
                                size: Math.max(10, row.textSize - 3)
                                style: row.markdownStyle
                            }
                        }
                    }
                    // No text yet: the typing dots with the status chip or the retry note.
                    Row {
                        objectName: "statusLine"
                        visible: row.values.body === "status"
                        spacing: 8
                        topPadding: 4
                        bottomPadding: 4
                        TypingDots { anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            objectName: "retryNote"
                            visible: row.transcript.retryNote.length > 0
                            text: row.transcript.retryNote
                            font.pointSize: row.calloutFont.pointSize
                            font.weight: Font.DemiBold
                            color: BrutalPalette.mutedForeground
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        RunStatusChip {
                            objectName: "runStatusChip"
                            visible: row.transcript.retryNote.length === 0
                            text: row.transcript.runStatusText
                            symbol: row.transcript.runStatusSymbol
                            memory: row.transcript.memoryText
                            showsProgress: row.transcript.showsProgress
                            progress: row.transcript.progress
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    Loader {
                        objectName: "replyMarkdown"
                        width: parent.width
                        active: row.values.body === "markdown"
                        visible: active
                        sourceComponent: RichMarkdown { text: row.values.text; style: row.markdownStyle }
                    }
                    Text {
                        objectName: "replyPlaceholder"
                        visible: row.values.body === "placeholder"
                        width: parent.width
                        text: row.values.placeholder
                        wrapMode: Text.Wrap
                        font.pointSize: row.calloutFont.pointSize
                        font.weight: Font.Medium
                        color: BrutalPalette.mutedForeground
                    }
                }
            }
            Loader { objectName: "sourcesSlot"; visible: !row.streamed && row.values.citationCount > 0; active: visible; width: parent.width - 40; sourceComponent: Component { MessageSources { actions: row.transcript.messageActions; messageID: row.values.messageID } } }
            Loader { objectName: "toolCallsSlot"; visible: row.values.toolCallCount > 0; active: visible; width: parent.width - 40; sourceComponent: Component { ToolCallList { messageID: row.values.messageID; toolCalls: row.transcript.toolCalls; live: row.transcript.agentLive } } }
            Row {
                objectName: "replyFooter"
                visible: !row.streamed
                spacing: 10
                leftPadding: 6
                Loader { objectName: "variantSwitcherSlot"; visible: row.values.variantCount >= 2; active: visible; sourceComponent: Component { ReplyVariantSwitcher { actions: row.transcript.messageActions; messageID: row.values.messageID } } }
                Text {
                    objectName: "footerLine"
                    text: row.values.footer
                    font: { Appearance.revision; return Appearance.font("caption", "medium") }
                    color: BrutalPalette.mutedForeground
                }
                Loader { objectName: "actionBarSlot"; sourceComponent: Component { MessageActionBar { actions: row.transcript.messageActions; messageID: row.values.messageID; hovering: rowActions.hovering } } }
            }
        }
    }

    // The row's hover, context menu and the user row's two action surfaces.
    MessageRowActions { id: rowActions; row: row; actions: row.transcript.messageActions }
    Component { id: userBar; Item { width: parent ? parent.width : 0; height: bar.height; MessageActionBar { id: bar; anchors.right: parent.right; actions: row.transcript.messageActions; messageID: row.values.messageID; hovering: rowActions.hovering } } }
    Component { id: inlineEditor; InlineMessageEditor { id: editorItem; width: parent ? parent.width : 0; leftPadding: 80; actions: row.transcript.messageActions; messageID: row.values.messageID; storedText: row.values.text; Component.onCompleted: row.editor = editorItem } }

    Component {
        id: compaction
        Column {
            objectName: "compactionMarker"
            spacing: 6
            topPadding: 4
            bottomPadding: 4
            Row {
                width: parent.width
                spacing: 8
                readonly property real lineWidth: (width - compactionLabel.implicitWidth - 16) / 2
                Rectangle { width: parent.lineWidth; height: 1; color: Qt.rgba(BrutalPalette.ink.r, BrutalPalette.ink.g, BrutalPalette.ink.b, 0.2); anchors.verticalCenter: parent.verticalCenter }
                Row {
                    id: compactionLabel
                    spacing: 4
                    Symbol { symbol: "arrow.triangle.2.circlepath"; size: row.captionFont.pointSize; colour: BrutalPalette.mutedForeground; anchors.verticalCenter: parent.verticalCenter }
                    Text { objectName: "compactionTitle"; text: row.values.compactionTitle; font: row.captionFont; color: BrutalPalette.mutedForeground }
                }
                Rectangle { width: parent.lineWidth; height: 1; color: Qt.rgba(BrutalPalette.ink.r, BrutalPalette.ink.g, BrutalPalette.ink.b, 0.2); anchors.verticalCenter: parent.verticalCenter }
            }
            BrutalSurface {
                id: handoff
                objectName: "handoffSummary"
                property bool open: false
                visible: row.values.handoffSummary.length > 0
                width: parent.width
                height: handoffColumn.height + 16
                fill: BrutalPalette.muted
                cornerRadius: 12
                Column {
                    id: handoffColumn
                    x: 12
                    y: 8
                    width: parent.width - 24
                    AbstractButton {
                        objectName: "handoffDisclosure"
                        text: "View handoff summary"
                        Accessible.name: text
                        // The title's size (the content row's second child: no
                        // ids under a deferred content item).
                        implicitWidth: contentItem.children[1].implicitWidth + 20
                        implicitHeight: contentItem.children[1].implicitHeight
                        onClicked: handoff.open = !handoff.open
                        contentItem: Row {
                            spacing: 4
                            Symbol { symbol: handoff.open ? "chevron.down" : "chevron.right"; size: row.captionFont.pointSize; colour: BrutalPalette.foreground; anchors.verticalCenter: parent.verticalCenter }
                            Text { text: "View handoff summary"; font: row.captionFont; color: BrutalPalette.foreground }
                        }
                    }
                    TextEdit {
                        visible: handoff.open
                        width: parent.width
                        topPadding: 4
                        text: row.values.handoffSummary
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        font.pointSize: row.calloutFont.pointSize
                        color: BrutalPalette.mutedForeground
                    }
                }
            }
        }
    }

    Component {
        id: plain
        Text {
            objectName: "plainMessage"
            text: row.values.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pointSize: row.calloutFont.pointSize
            color: BrutalPalette.mutedForeground
        }
    }
    // qmllint enable unqualified
}
