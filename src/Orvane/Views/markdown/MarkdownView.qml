// One Markdown text drawn with the Markdown theme.
import QtQuick
import Orvane.Markdown

MarkdownBlockList {
    id: view
    objectName: "markdownView"
    property string markdown

    MarkdownDocument {
        id: document
        markdown: view.markdown
        style: view.style
    }

    blocks: document.blocks
}
