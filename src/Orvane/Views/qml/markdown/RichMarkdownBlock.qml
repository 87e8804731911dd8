// One block of a message body: its Markdown and display formulas, 8 points
// apart. Markdown that holds only white space (between two formulas) draws
// nothing.
import QtQuick
import Orvane.Markdown.Native

Column {
    id: block
    property string text
    property MarkdownStyle style: MarkdownStyle {}
    spacing: 8

    Repeater {
        model: Markdown.segments(block.text)
        delegate: Loader {
            required property var modelData
            width: block.width
            visible: sourceComponent !== null
            sourceComponent: modelData.kind === "math" ? mathView
                                                       : (Markdown.isBlank(modelData.text) ? null : markdownView)
        }
    }

    Component {
        id: markdownView
        MarkdownView {
            width: parent ? parent.width : 0
            markdown: parent ? parent.modelData.text : ""
            style: block.style
        }
    }

    Component {
        id: mathView
        MathBlockView {
            width: parent ? parent.width : 0
            latex: parent ? parent.modelData.text : ""
            style: block.style
        }
    }
}
