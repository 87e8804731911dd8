// The card of an HTML or SVG artifact: its kind, the switch between the
// sealed preview and the code, and Copy of the source; under it the preview
// at its measured height or, after a failure (with its reason) or when the
// code is asked for, the whole fenced block as a code block. `preview` is
// the block's ArtifactPreviewModel, `webView` the address of the web view.
import QtQuick
import Orvane.Markdown

RichBlockSurface {
    id: card
    objectName: "artifactCard"
    property ArtifactPreviewModel preview: null
    property string code
    property string webView

    RichBlockHeader {
        width: parent.width
        style: card.style
        label: card.preview ? card.preview.kindLabel : ""
        showsToggle: !!card.preview && card.preview.showsToggle
        toggleLabel: card.preview ? card.preview.toggleLabel : ""
        toggleHelp: card.preview ? card.preview.toggleHelp : ""
        source: card.preview ? card.preview.source : ""
        copyHelp: qsTr("Copy the code")
        onToggled: card.preview.toggle()
    }
    Loader {
        objectName: "artifactPreviewFrame"
        active: !!card.preview && card.preview.showsPreview
        visible: active
        x: 8
        width: parent.width - 16
        height: active ? card.preview.previewHeight + 8 : 0
        Accessible.name: card.preview ? card.preview.accessibilityLabel : ""
        source: card.webView
        onLoaded: {
            item.width = Qt.binding(() => width);
            item.height = Qt.binding(() => card.preview.previewHeight);
            item.preview = card.preview;
        }
    }
    Text {
        objectName: "artifactFailure"
        visible: !!card.preview && card.preview.failureText !== ""
        x: 12
        width: parent.width - 24
        bottomPadding: 4
        text: card.preview ? card.preview.failureText : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pointSize: Markdown.points(12)
        color: card.style.mutedForeground
    }
    MarkdownView {
        objectName: "artifactCode"
        visible: !!card.preview && !card.preview.showsPreview
        x: 8
        width: parent.width - 16
        height: visible ? implicitHeight + 4 : 0
        markdown: visible ? card.code : ""
        style: card.style
    }
}
