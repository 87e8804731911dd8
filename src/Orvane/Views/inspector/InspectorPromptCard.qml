// The System Prompt card: the chat's own instructions, kept as typed while
// the field has focus and stored when it loses focus (only when changed).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Inspector

InspectorCard {
    id: root
    required property InspectorModel inspector
    readonly property var face: inspector.face
    readonly property var card: face.systemPrompt || ({})
    readonly property string stored: card.stored || ""
    readonly property string threadID: card.threadID || ""
    visible: card.present === true
    title: qsTr("System Prompt")
    fill: "#FF9DEA"

    // A new thread, or a stored change while the field is not in use,
    // replaces the draft; typing is never overwritten.
    onThreadIDChanged: field.text = stored
    onStoredChanged: if (!field.activeFocus) field.text = stored

    BrutalSurface {
        Layout.fillWidth: true
        implicitHeight: Math.max(3, Math.min(10, field.lineCount)) * field.font.pixelSize * 1.3 + 16
        fill: BrutalPalette.card
        cornerRadius: 8
        lineWidth: 1.5
        ScrollView {
            anchors.fill: parent
            anchors.margins: 8
            TextArea {
                id: field
                objectName: "systemPromptField"
                padding: 0
                background: null
                wrapMode: TextEdit.Wrap
                placeholderText: qsTr("How the model should behave in this chat")
                font: { Appearance.revision; return Appearance.font("callout") }
                color: BrutalPalette.foreground
                Component.onCompleted: text = root.stored
                onActiveFocusChanged: if (!activeFocus) root.inspector.commitSystemPrompt(text)
            }
        }
    }
    Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: qsTr("Applies from the next message.")
        font: { Appearance.revision; return Appearance.font("caption") }
        color: BrutalPalette.mutedForeground
    }
}
