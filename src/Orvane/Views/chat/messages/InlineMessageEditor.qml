// The inline editor in place of a user message's bubble: the field (1 to 12
// lines, then it scrolls), Cancel and Send, and the note that the rest of the
// chat will be replaced. Return sends, Shift+Return adds a line break, Escape
// cancels; the caret goes to the end of the text and is scrolled into view.
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.Messages

Column {
    id: root
    required property MessageActionsModel actions
    required property string messageID
    required property string storedText
    readonly property real textSize: { Appearance.revision; return Appearance.textSize }
    readonly property bool canSend: { actions.revision; return actions.canSendEdit(field.text) }

    objectName: "inlineEditor"
    spacing: 8

    function focusAtEnd(text) {
        field.text = text
        field.forceActiveFocus()
        field.cursorPosition = field.length
        // Qt 6.4's linter takes Qt.callLater for a property holding a script
        // value, not the method it is.
        Qt.callLater(function() { flick.ensureVisible(field.cursorRectangle) }) // qmllint disable type
    }
    function send() { if (root.canSend) root.actions.sendEdit(root.messageID, field.text) }
    function cancel() { root.actions.cancelEdit(root.messageID) }

    Component.onCompleted: focusAtEnd(storedText)

    BubbleSurface {
        id: surface
        anchors.right: parent.right
        width: Math.min(root.width - 80, Math.max(200, field.implicitWidth + 28))
        height: flick.height + 18
        fill: BrutalPalette.card
        tailOnRight: true
        shadow: 3
        Flickable {
            id: flick
            x: 14
            y: 9
            width: surface.width - 28
            readonly property real lineHeight: fontMetrics.lineSpacing
            height: Math.min(field.implicitHeight, lineHeight * 12 + field.topPadding + field.bottomPadding)
            contentHeight: field.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            function ensureVisible(r) {
                if (contentY >= r.y) contentY = r.y
                else if (contentY + height <= r.y + r.height) contentY = r.y + r.height - height
            }
            TextArea.flickable: TextArea {
                id: field
                objectName: "inlineEditorField"
                placeholderText: "Message"
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                padding: 0
                background: null
                color: BrutalPalette.foreground
                font.pointSize: Appearance.textPoints(Math.max(11, root.textSize - 2))
                font.weight: Font.Medium
                Accessible.name: "Edit message"
                onCursorRectangleChanged: flick.ensureVisible(cursorRectangle)
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Escape) {
                        root.cancel()
                        event.accepted = true
                    } else if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                               && !(event.modifiers & Qt.ShiftModifier)) {
                        root.send()
                        event.accepted = true
                    }
                }
            }
        }
        FontMetrics { id: fontMetrics; font: field.font }
    }
    Row {
        anchors.right: parent.right
        spacing: 8
        BrutalButton {
            objectName: "inlineEditorCancel"
            text: "Cancel"
            kind: "secondary"
            controlSize: "small"
            onClicked: root.cancel()
        }
        BrutalButton {
            objectName: "inlineEditorSend"
            text: "Send"
            kind: "primary"
            controlSize: "small"
            enabled: root.canSend
            onClicked: root.send()
        }
    }
    Text {
        anchors.right: parent.right
        text: "Everything after this message will be replaced."
        font: { Appearance.revision; return Appearance.font("caption") }
        color: BrutalPalette.mutedForeground
    }
}
