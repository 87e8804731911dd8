// The chat's waiting messages after the last message: why they wait, the
// queued chip while the reply runs or "Send Now" after it, and one row per
// message with its text and files, its pencil and its remove button; the row
// in edit holds the editor (Return saves, Escape cancels, pasted files and
// pictures are added) and every row takes dropped files.
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.Messages

Column {
    id: root
    required property ChatQueueSectionModel queue
    readonly property font captionFont: { Appearance.revision; return Appearance.font("caption", "semibold") }
    readonly property font calloutFont: { Appearance.revision; return Appearance.font("callout") }

    objectName: "chatQueueSection"
    spacing: 6
    leftPadding: 40

    Row {
        spacing: 8
        Row {
            spacing: 4
            anchors.verticalCenter: parent.verticalCenter
            Symbol { symbol: "tray.and.arrow.down"; size: root.captionFont.pointSize; colour: BrutalPalette.mutedForeground; anchors.verticalCenter: parent.verticalCenter }
            Text { objectName: "chatQueueHeader"; text: root.queue.headerText; font: root.captionFont; color: BrutalPalette.mutedForeground }
        }
        RunStatusChip {
            objectName: "chatQueueChip"
            visible: root.queue.replyRunning
            text: root.queue.chipText
            symbol: "tray.full"
            anchors.verticalCenter: parent.verticalCenter
        }
        BrutalButton {
            objectName: "chatQueueSendNow"
            visible: !root.queue.replyRunning
            text: "Send Now"
            kind: "secondary"
            controlSize: "small"
            enabled: root.queue.sendNowEnabled
            ToolTip.visible: hovered
            ToolTip.text: "Send the first waiting message; the others follow as each reply finishes"
            onClicked: root.queue.sendNow()
        }
    }

    // A row's Loader makes the editor in the row's context, where `root` is
    // this section, and the rows see `root` through the file's context. The
    // linter asks for components bound to their file (ComponentBehavior:
    // Bound) to check that, but a Loader cannot make bound components in
    // Qt 6.4.
    // qmllint disable unqualified
    Repeater {
        model: root.queue.rows
        delegate: BrutalSurface {
            id: row
            required property var model
            // The row's values; the delegate stays while they change, so the
            // editor of the message in edit keeps its draft and focus.
            readonly property var entry: model.row
            readonly property bool inEdit: entry.inEdit
            objectName: "chatQueueRow"
            width: root.width - 40
            height: rowContent.height + 12
            fill: entry.dropTarget ? Qt.rgba(BrutalPalette.accent.r, BrutalPalette.accent.g, BrutalPalette.accent.b, 0.25) : BrutalPalette.muted
            cornerRadius: 16
            shadow: 0
            lineWidth: 2

            DropArea {
                anchors.fill: parent
                keys: ["text/uri-list"]
                onEntered: root.queue.dragEntered(row.entry.id)
                onExited: root.queue.dragLeft(row.entry.id)
                onDropped: (drop) => {
                    if (root.queue.dropURLs(row.entry.id, drop.urls)) drop.acceptProposedAction()
                    else drop.accepted = false
                }
            }

            Row {
                id: rowContent
                x: 10
                y: 6
                width: parent.width - 20
                spacing: 8
                Column {
                    id: content
                    width: rowContent.width - buttons.width - 8
                    spacing: 2
                    // Not in edit: the text and the files' names.
                    Text {
                        visible: !row.inEdit && row.entry.text.length > 0
                        width: parent.width
                        text: row.entry.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        elide: Text.ElideRight
                        font: root.calloutFont
                        color: BrutalPalette.foreground
                    }
                    Row {
                        visible: !row.inEdit && row.entry.files.length > 0
                        spacing: 4
                        Symbol { symbol: "paperclip"; size: root.captionFont.pointSize; colour: BrutalPalette.mutedForeground; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            objectName: "chatQueueFiles"
                            width: Math.min(implicitWidth, content.width - 20)
                            text: row.entry.files
                            elide: Text.ElideRight
                            font: { Appearance.revision; return Appearance.font("caption") }
                            color: BrutalPalette.mutedForeground
                        }
                    }
                    Loader {
                        width: parent.width
                        active: row.inEdit
                        visible: active
                        sourceComponent: editor
                    }
                }
                Row {
                    id: buttons
                    spacing: 4
                    MessageActionButton {
                        objectName: "chatQueueEdit"
                        visible: !row.inEdit
                        title: "Change this message before it is sent"
                        symbol: "pencil"
                        Accessible.name: "Edit waiting message"
                        onClicked: root.queue.edit(row.entry.id)
                    }
                    MessageActionButton {
                        objectName: "chatQueueRemove"
                        title: "Remove this message"
                        symbol: "xmark"
                        Accessible.name: "Remove waiting message"
                        onClicked: root.queue.remove(row.entry.id)
                    }
                }
            }

            Component {
                id: editor
                Column {
                    spacing: 4
                    TextArea {
                        id: field
                        objectName: "chatQueueField"
                        width: parent.width
                        placeholderText: "Message"
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        background: null
                        padding: 0
                        font: root.calloutFont
                        color: BrutalPalette.foreground
                        Accessible.name: "Waiting message text"
                        Component.onCompleted: {
                            text = root.queue.textOf(row.entry.id)
                            forceActiveFocus()
                            cursorPosition = length
                        }
                        Keys.onPressed: (event) => {
                            if (event.key === Qt.Key_Escape) {
                                root.queue.cancel()
                                event.accepted = true
                            } else if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && !(event.modifiers & Qt.ShiftModifier)) {
                                root.queue.save(field.text)
                                event.accepted = true
                            } else if (event.matches(StandardKey.Paste)) {
                                // Files and pictures go to the message; plain text to the field.
                                if (root.queue.pasteFromClipboard()) event.accepted = true
                            }
                        }
                    }
                    Repeater {
                        model: row.entry.attachments
                        delegate: Row {
                            id: attachment
                            required property var modelData
                            objectName: "chatQueueFile"
                            spacing: 6
                            Symbol { objectName: "chatQueueFileSymbol"; property string name: attachment.modelData.symbol; symbol: attachment.modelData.symbol; size: root.captionFont.pointSize; colour: BrutalPalette.mutedForeground; anchors.verticalCenter: parent.verticalCenter; Accessible.ignored: true }
                            Text {
                                objectName: "chatQueueFileName"
                                width: Math.min(implicitWidth, 240)
                                text: attachment.modelData.filename
                                elide: Text.ElideMiddle
                                font: { Appearance.revision; return Appearance.font("caption") }
                                color: BrutalPalette.foreground
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            MessageActionButton {
                                objectName: "chatQueueFileRemove"
                                title: attachment.modelData.help
                                symbol: "xmark"
                                Accessible.name: attachment.modelData.accessibility
                                onClicked: root.queue.removeFile(attachment.modelData.id)
                            }
                        }
                    }
                    Text {
                        objectName: "chatQueueRefusal"
                        visible: root.queue.refusal.length > 0
                        text: root.queue.refusal
                        font: { Appearance.revision; return Appearance.font("caption") }
                        color: BrutalPalette.danger
                    }
                    Row {
                        spacing: 6
                        BrutalButton { objectName: "chatQueueSave"; text: "Save"; kind: "secondary"; controlSize: "small"; ToolTip.visible: hovered; ToolTip.text: "Keep the new text; the message stays in its place in the line"; onClicked: root.queue.save(field.text) }
                        BrutalGhostButton { objectName: "chatQueueCancel"; text: "Cancel"; ToolTip.visible: hovering; ToolTip.text: "Leave the text as it was. Files taken off or added stay that way."; onClicked: root.queue.cancel() }
                        BrutalGhostButton {
                            objectName: "chatQueueAddFiles"
                            text: "Add Files\u2026"
                            enabled: root.queue.addFilesEnabled
                            Accessible.name: "Add files to the waiting message"
                            Accessible.description: root.queue.addFilesHelp
                            ToolTip.visible: hovering
                            ToolTip.text: root.queue.addFilesHelp
                            onClicked: root.queue.addFiles()
                        }
                    }
                }
            }
        }
    }
    // qmllint enable unqualified
}
