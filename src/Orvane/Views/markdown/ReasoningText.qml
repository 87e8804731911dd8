// A reply's reasoning as plain text. While it streams only its last 2000
// characters are laid out, under a note that counts the whole; when done, a
// long text is shown as selectable chunks of about 2000 bytes.
pragma ComponentBehavior: Bound
import QtQuick
import Orvane.Markdown

Column {
    id: reasoning
    property string text
    property bool streaming
    property real size: 15
    property MarkdownStyle style: MarkdownStyle {}
    readonly property var tail: streaming ? Markdown.reasoningTail(text) : ({ "text": "", "cut": false, "note": "" })
    spacing: streaming ? 4 : 0

    Text {
        objectName: "reasoningNote"
        visible: reasoning.streaming && reasoning.tail.cut
        width: reasoning.width
        text: reasoning.tail.note
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.italic: true
        font.pointSize: Markdown.points(reasoning.size)
        color: Qt.rgba(reasoning.style.mutedForeground.r, reasoning.style.mutedForeground.g,
                       reasoning.style.mutedForeground.b, 0.8)
    }

    Text {
        objectName: "reasoningTail"
        visible: reasoning.streaming
        width: reasoning.width
        text: reasoning.tail.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pointSize: Markdown.points(reasoning.size)
        color: reasoning.style.mutedForeground
    }

    Repeater {
        model: reasoning.streaming ? [] : (Markdown.isLong(reasoning.text) ? Markdown.plainChunks(reasoning.text)
                                                                             : [reasoning.text])
        delegate: TextEdit {
            required property string modelData
            objectName: "reasoningChunk"
            width: reasoning.width
            text: modelData
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.pointSize: Markdown.points(reasoning.size)
            color: reasoning.style.mutedForeground
        }
    }
}
