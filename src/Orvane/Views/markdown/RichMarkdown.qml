// A message body as Markdown with math. Up to 6000 bytes it is one block;
// a longer body is shown as chunks of at least 3000 bytes, 12 points apart,
// and a chunk whose text did not change keeps its view while a reply streams.
// With `richBlocks` chart fences are drawn as chart cards.
pragma ComponentBehavior: Bound
import QtQuick
import Orvane.Markdown

Column {
    id: root
    property string text
    property MarkdownStyle style: MarkdownStyle {}
    property bool richBlocks: false
    spacing: 12

    MarkdownChunks {
        id: chunks
        text: root.text
    }

    Repeater {
        model: chunks
        delegate: RichMarkdownBlock {
            required property string chunk
            objectName: "markdownChunk"
            width: root.width
            text: chunk
            style: root.style
            richBlocks: root.richBlocks
        }
    }
}
