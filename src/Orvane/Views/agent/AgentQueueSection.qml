// The messages that wait for the agent's next step: what they wait for,
// the run status chip while a turn runs or "Send Now" after it, and one row
// per message with its pencil (edit in place: Save, Cancel) and its remove
// button.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Messages
import Orvane.Views.Agent

ColumnLayout {
    id: root
    objectName: "agentQueueSection"
    required property AgentLiveModel live
    property string draft: ""
    spacing: 6

    RowLayout {
        Layout.leftMargin: 40
        spacing: 8
        Symbol { symbol: "tray.and.arrow.down"; size: 12; colour: BrutalPalette.mutedForeground }
        Text {
            objectName: "queueHeader"
            text: root.live.queueHeader
            font: { Appearance.revision; return Appearance.font("caption", "semibold") }
            color: BrutalPalette.mutedForeground
        }
        RunStatusChip {
            visible: root.live.isRunning
            text: root.live.queueChip
            symbol: "tray.full"
        }
        BrutalButton {
            objectName: "sendNowButton"
            visible: !root.live.isRunning
            controlSize: "small"
            kind: "secondary"
            text: qsTr("Send Now")
            enabled: root.live.canSendNow
            onClicked: root.live.sendNow()
        }
    }

    // The new draft of the message in edit (the files added to it). The
    // repeater hands the row out as an item, which the linter cannot see into.
    function takeDraft(text) {
        const row = rows.itemAt(root.live.editingQueued)
        if (row) row.takeDraft(text) // qmllint disable type
    }

    Repeater {
        id: rows
        model: root.live.queuedMessages
        delegate: BrutalSurface {
            id: row
            required property string modelData
            required property int index
            readonly property bool editing: root.live.editingQueued === index
            function takeDraft(text) { editor.text = text }
            objectName: "queuedMessage"
            Layout.leftMargin: 40
            Layout.fillWidth: true
            implicitHeight: content.implicitHeight + 12
            fill: drops.containsDrag ? Qt.rgba(BrutalPalette.accent.r, BrutalPalette.accent.g, BrutalPalette.accent.b, 0.25)
                                     : BrutalPalette.muted
            cornerRadius: 16
            lineWidth: 2

            // Files dropped on the row: into its draft while in edit, else
            // named in the message. A drop without files is refused.
            DropArea {
                id: drops
                anchors.fill: parent
                onEntered: (drag) => drag.accepted = drag.hasUrls
                onDropped: (drop) => drop.accepted = drop.hasUrls && root.live.dropFiles(row.index, drop.urls, editor.text)
            }

            RowLayout {
                id: content
                x: 10
                y: 6
                width: row.width - 20
                spacing: 8
                ColumnLayout {
                    visible: !row.editing
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        Layout.fillWidth: true
                        text: row.modelData
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        elide: Text.ElideRight
                        font: { Appearance.revision; return Appearance.font("callout") }
                        color: BrutalPalette.foreground
                    }
                    // The files the message names; their remove buttons
                    // only while no message is in edit.
                    Repeater {
                        model: root.live.queuedChips[row.index] || []
                        delegate: RowLayout {
                            required property var modelData
                            objectName: "mentionChip"
                            Layout.fillWidth: true
                            spacing: 6
                            readonly property color tone: modelData.missing ? BrutalPalette.warning : BrutalPalette.mutedForeground
                            Symbol { symbol: parent.modelData.icon; size: 11; colour: parent.tone; Accessible.ignored: true }
                            Text {
                                objectName: "mentionChipText"
                                Layout.fillWidth: true
                                text: parent.modelData.text
                                elide: Text.ElideMiddle
                                maximumLineCount: 1
                                font: { Appearance.revision; return Appearance.font("caption") }
                                color: parent.tone
                            }
                            MessageActionButton {
                                objectName: "removeMention"
                                visible: root.live.editingQueued < 0
                                symbol: "xmark"
                                title: parent.modelData.removeHelp
                                onClicked: root.live.removeMention(parent.modelData.mention, row.index)
                            }
                        }
                    }
                }
                MessageActionButton {
                    objectName: "editQueued"
                    visible: !row.editing
                    symbol: "pencil"
                    title: qsTr("Change this message before it is sent")
                    Accessible.name: qsTr("Edit waiting message")
                    onClicked: root.live.editQueued(row.index)
                }
                ColumnLayout {
                    visible: row.editing
                    Layout.fillWidth: true
                    spacing: 4
                    TextArea {
                        id: editor
                        objectName: "queuedEditor"
                        Layout.fillWidth: true
                        placeholderText: qsTr("Message")
                        Accessible.name: qsTr("Waiting message text")
                        wrapMode: TextEdit.Wrap
                        background: null
                        font: { Appearance.revision; return Appearance.font("callout") }
                        onVisibleChanged: if (visible) { text = row.modelData; forceActiveFocus() }
                        Keys.onReturnPressed: (event) => {
                            if (event.modifiers & Qt.ShiftModifier) { event.accepted = false; return }
                            root.live.saveQueuedEdit(text)
                        }
                        Keys.onEscapePressed: root.live.cancelQueuedEdit()
                    }
                    Row {
                        spacing: 6
                        BrutalButton {
                            objectName: "saveQueued"
                            controlSize: "small"
                            kind: "secondary"
                            text: qsTr("Save")
                            ToolTip.visible: hovered
                            ToolTip.text: qsTr("Keep the new text; the message stays in its place in the line. Saving it empty removes it.")
                            onClicked: root.live.saveQueuedEdit(editor.text)
                        }
                        BrutalGhostButton {
                            objectName: "cancelQueued"
                            text: qsTr("Cancel")
                            onClicked: root.live.cancelQueuedEdit()
                        }
                        BrutalGhostButton {
                            objectName: "addFilesToQueued"
                            text: qsTr("Add Files\u2026")
                            Accessible.name: qsTr("Add files to the waiting message")
                            ToolTip.visible: hovering
                            ToolTip.text: qsTr("Name files in the message, as @path. The agent reads them itself; a file from outside the project is given as a copy.")
                            onClicked: root.live.chooseFilesForDraft(editor.text)
                        }
                    }
                }
                MessageActionButton {
                    objectName: "removeQueued"
                    symbol: "xmark"
                    title: qsTr("Remove this message")
                    Accessible.name: qsTr("Remove waiting message")
                    onClicked: root.live.removeQueued(row.index)
                }
            }
        }
    }
}
