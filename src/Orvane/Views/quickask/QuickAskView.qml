// The content of the Quick Ask panel: one card at the top of a transparent
// panel with the question field, the selected text as a removable chip, one
// status line and the streamed answer with Copy and Open in Chat. Escape is
// the panel's; a running answer keeps running when it hides.
import QtQuick
import QtQuick.Templates as T
import Orvane.Design
import Orvane.Markdown
import Orvane.Views.QuickAsk

Item {
    id: root
    required property QuickAskModel model

    implicitWidth: 640
    implicitHeight: 520
    // The height the card takes with its margins and shadow.
    readonly property real contentHeight: card.y + card.height + card.shadow + 8

    function focusQuestion() { questionField.forceActiveFocus() }
    Component.onCompleted: focusQuestion()
    Connections {
        target: root.model
        function onShowCountChanged() { root.focusQuestion() }
    }

    BrutalSurface {
        id: card
        objectName: "quickAskCard"
        x: 12
        y: 12
        width: parent.width - 24
        height: rows.implicitHeight + 28
        fill: BrutalPalette.card
        shape: "rounded"
        cornerRadius: 16
        shadow: 4
        lineWidth: 2

        Column {
            id: rows
            x: 14
            y: 14
            width: parent.width - 28
            spacing: 10

            Row {
                id: questionRow
                width: parent.width
                spacing: 10
                Symbol {
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "sparkle.magnifyingglass"
                    size: 18
                    colour: BrutalPalette.mutedForeground
                }
                T.TextField {
                    id: questionField
                    objectName: "quickAskQuestion"
                    anchors.verticalCenter: parent.verticalCenter
                    width: questionRow.width - 28 - (stopButton.visible ? stopButton.width + 10 : 0)
                    implicitHeight: contentHeight + topPadding + bottomPadding
                    topPadding: 4
                    bottomPadding: 4
                    verticalAlignment: TextInput.AlignVCenter
                    text: root.model.question
                    placeholderText: root.model.placeholder
                    color: BrutalPalette.foreground
                    placeholderTextColor: BrutalPalette.mutedForeground
                    selectionColor: BrutalPalette.link
                    selectedTextColor: BrutalPalette.card
                    font: { Appearance.revision; return Appearance.font("title3", "regular") }
                    onTextEdited: root.model.question = text
                    onAccepted: root.model.ask()
                    Text {
                        objectName: "quickAskPlaceholder"
                        x: questionField.leftPadding
                        width: questionField.width - questionField.leftPadding - questionField.rightPadding
                        height: questionField.height
                        visible: questionField.text.length === 0 && !questionField.preeditText
                        text: questionField.placeholderText
                        font: questionField.font
                        color: questionField.placeholderTextColor
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                }
                BrutalGhostButton {
                    id: stopButton
                    objectName: "quickAskStop"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: root.model.busy
                    text: "Stop"
                    onClicked: root.model.stop()
                }
            }

            Rectangle {
                objectName: "quickAskChip"
                visible: root.model.hasSelection
                width: parent.width
                height: chipRow.implicitHeight + 16
                radius: 8
                color: BrutalPalette.muted
                Row {
                    id: chipRow
                    x: 8
                    y: 8
                    width: parent.width - 16
                    spacing: 6
                    Symbol {
                        symbol: "text.quote"
                        size: 12
                        colour: BrutalPalette.mutedForeground
                    }
                    Text {
                        objectName: "quickAskSelection"
                        width: chipRow.width - 12 - 22 - 12
                        text: root.model.selection
                        textFormat: Text.PlainText
                        maximumLineCount: 2
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        color: BrutalPalette.mutedForeground
                        font: { Appearance.revision; return Appearance.font("caption", "regular") }
                    }
                    DismissButton {
                        objectName: "quickAskRemoveSelection"
                        help: "Remove the selected text"
                        onClicked: root.model.removeSelection()
                    }
                }
            }

            Row {
                objectName: "quickAskStatus"
                visible: root.model.status.length > 0
                spacing: 6
                Symbol {
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: root.model.status === "loading" ? "memorychip"
                        : root.model.status === "failed" ? "exclamationmark.triangle" : "ellipsis"
                    size: 12
                    colour: statusLabel.color
                }
                Text {
                    id: statusLabel
                    objectName: "quickAskStatusText"
                    width: Math.min(implicitWidth, rows.width - 18)
                    text: root.model.statusText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: root.model.status === "failed" ? BrutalPalette.danger : BrutalPalette.mutedForeground
                    font: {
                        Appearance.revision
                        return Appearance.font(root.model.status === "failed" ? "callout" : "caption", "regular")
                    }
                }
            }

            Column {
                objectName: "quickAskAnswerBlock"
                visible: root.model.answer.length > 0
                width: parent.width
                spacing: 10
                Rectangle {
                    width: parent.width
                    height: 1
                    color: BrutalPalette.mutedForeground
                    opacity: 0.35
                }
                Flickable {
                    id: answerScroll
                    objectName: "quickAskAnswerScroll"
                    width: parent.width
                    height: Math.min(answerText.height, 300)
                    contentHeight: answerText.height
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    RichMarkdown {
                        id: answerText
                        objectName: "quickAskAnswer"
                        width: answerScroll.width
                        text: root.model.answer
                        style: MarkdownStyle {
                            dark: Appearance.dark
                            highContrast: Appearance.highContrast
                            accent: Appearance.accent
                            textSize: Appearance.textSize
                        }
                    }
                }
                Row {
                    width: parent.width
                    spacing: 8
                    BrutalButton {
                        id: copyButton
                        objectName: "quickAskCopy"
                        text: "Copy"
                        kind: "secondary"
                        controlSize: "small"
                        onClicked: root.model.copy()
                    }
                    BrutalButton {
                        id: openButton
                        objectName: "quickAskOpenInChat"
                        text: "Open in Chat"
                        kind: "secondary"
                        controlSize: "small"
                        enabled: root.model.canOpenInChat
                        onClicked: root.model.openInChat()
                    }
                    Item {
                        width: Math.max(0, parent.width - copyButton.width - openButton.width - hint.implicitWidth - 24)
                        height: 1
                    }
                    Text {
                        id: hint
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Esc closes"
                        color: BrutalPalette.mutedForeground
                        font: { Appearance.revision; return Appearance.font("caption", "regular") }
                    }
                }
            }
        }
    }
}
