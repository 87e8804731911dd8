// One block of a message body: its Markdown and display formulas, 8 points
// apart. Markdown that holds only white space (between two formulas) draws
// nothing. With `richBlocks` a chart fence is drawn as a chart card, an HTML
// or SVG artifact as its sealed preview card and a Mermaid diagram as its
// drawing; where the program has no web engine, artifacts show as their
// code and diagrams as their text.
import QtQuick
import Orvane.Markdown

Column {
    id: block
    property string text
    property MarkdownStyle style: MarkdownStyle {}
    property bool richBlocks: false
    readonly property string artifactView: richBlocks ? Markdown.webView("ArtifactWebView") : ""
    readonly property string mermaidWebView: richBlocks ? Markdown.webView("MermaidWebView") : ""
    spacing: 8

    // Held here so that the blocks' models (owned by this script) live as
    // long as their rows.
    readonly property var segments: Markdown.segments(block.text, block.richBlocks)

    // The Loaders below make the segments' components in this file's
    // context, where the ids they name are this file's, and each component's
    // parent is its Loader, which holds the segment as `modelData`. The
    // linter checks such lookups only in components bound to their file
    // (ComponentBehavior: Bound), which a Loader cannot make in Qt 6.4, and
    // takes a component's parent for a plain item.
    // qmllint disable unqualified type
    Repeater {
        model: block.segments
        delegate: Loader {
            required property var modelData
            width: block.width
            visible: sourceComponent !== null
            sourceComponent: modelData.kind === "math" ? mathView
                           : modelData.kind === "chart" ? chartView
                           : modelData.kind === "artifact" && block.artifactView !== "" ? artifactView
                           : modelData.kind === "mermaid" ? mermaidView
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

    Component {
        id: artifactView
        ArtifactCard {
            width: parent ? parent.width : 0
            style: block.style
            preview: parent ? parent.modelData.preview : null
            code: parent ? parent.modelData.code : ""
            webView: block.artifactView
        }
    }

    Component {
        id: mermaidView
        MermaidCard {
            width: parent ? parent.width : 0
            style: block.style
            diagram: parent ? parent.modelData.diagram : null
            webView: block.mermaidWebView
        }
    }
    // qmllint enable unqualified type
}
