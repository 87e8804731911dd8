// The card of a Mermaid diagram: "Diagram", the switch between the drawing
// and its text (when it can be drawn and has not failed), and Copy; under it
// the drawing at the height the page reports or the text, after a drawing
// error with its reason. `diagram` is the block's MermaidDiagramModel,
// `webView` the address of the web view (empty: the text only).
import QtQuick
import QtQuick.Controls
import Orvane.Markdown

RichBlockSurface {
    id: card
    objectName: "mermaidCard"
    property MermaidDiagramModel diagram: null
    property string webView
    readonly property bool drawing: !!diagram && diagram.showsDrawing && webView !== ""

    RichBlockHeader {
        width: parent.width
        style: card.style
        label: qsTr("Diagram")
        showsToggle: !!card.diagram && card.diagram.showsToggle && card.webView !== ""
        toggleLabel: card.diagram ? card.diagram.toggleLabel : ""
        source: card.diagram ? card.diagram.source : ""
        copyHelp: qsTr("Copy the diagram's source")
        onToggled: card.diagram.toggle()
    }
    Loader {
        objectName: "mermaidDrawingFrame"
        active: card.drawing
        visible: active
        x: 8
        width: parent.width - 16
        height: active ? card.diagram.drawingHeight + 16 : 0
        Accessible.name: qsTr("Diagram. Use Show Source to read it as text.")
        source: card.webView
        onLoaded: {
            item.y = 8;
            item.width = Qt.binding(() => width);
            item.height = Qt.binding(() => card.diagram.drawingHeight);
            item.dark = Qt.binding(() => card.style.dark);
            item.diagram = card.diagram;
        }
    }
    Text {
        objectName: "mermaidFailure"
        visible: !!card.diagram && card.diagram.failureText !== ""
        x: 12
        width: parent.width - 24
        topPadding: 4
        text: card.diagram ? card.diagram.failureText : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pointSize: Markdown.points(12)
        color: card.style.mutedForeground
    }
    ScrollView {
        objectName: "mermaidSource"
        visible: !card.drawing
        width: parent.width
        height: visible ? sourceText.implicitHeight + 24 + 12 : 0
        ScrollBar.horizontal.policy: ScrollBar.AsNeeded
        ScrollBar.vertical.policy: ScrollBar.AlwaysOff
        contentWidth: sourceText.implicitWidth + 24
        TextEdit {
            id: sourceText
            objectName: "mermaidSourceText"
            x: 12
            y: 12
            readOnly: true
            selectByMouse: true
            text: card.diagram ? card.diagram.source : ""
            textFormat: TextEdit.PlainText
            font.family: "monospace"
            font.pointSize: Markdown.points(13)
            color: card.style.foreground
        }
    }
}
