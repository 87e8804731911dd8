// One block of a message body: its Markdown and display formulas, 8 points
// apart. Markdown that holds only white space (between two formulas) draws
// nothing. With `richBlocks` a chart fence is drawn as a chart card, and the
// blocks whose views are web pages (diagrams, artifacts) as their code.
import QtQuick
import Orvane.Markdown.Native

Column {
    id: block
    property string text
    property MarkdownStyle style: MarkdownStyle {}
    property bool richBlocks: false
    spacing: 8

    Repeater {
        model: Markdown.segments(block.text, block.richBlocks)
        delegate: Loader {
            required property var modelData
            width: block.width
            visible: sourceComponent !== null
            sourceComponent: modelData.kind === "math" ? mathView
                           : modelData.kind === "chart" ? chartView
                           : modelData.kind !== "markdown" ? codeView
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

    Component {
        id: codeView
        MarkdownView {
            width: parent ? parent.width : 0
            markdown: parent ? parent.modelData.code : ""
            style: block.style
        }
    }

    // Qt Charts loads only when a chart is shown.
    Component {
        id: chartView
        Loader {
            objectName: "chartCardLoader"
            width: parent ? parent.width : 0
            source: Qt.resolvedUrl("ChartCard.qml")
            onLoaded: {
                item.width = Qt.binding(function() { return width; });
                item.style = block.style;
                item.card = parent.modelData.card;
            }
        }
    }
}
