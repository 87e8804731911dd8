// The blocks of a Markdown text, top to bottom. Each block keeps the space
// the theme gives it above and below; paragraphs, headings and table cells
// are read-only, selectable rich text made by the C++ side from escaped text
// runs, so nothing in a reply can add markup or make Qt load anything.
import QtQuick
import QtQuick.Controls
import Orvane.Markdown

Column {
    id: list
    property var blocks: []
    property MarkdownStyle style: MarkdownStyle {}
    property color textColour: style ? style.foreground : "black"
    spacing: 0

    // The Loaders below make the blocks' components in this file's context,
    // where the ids they name are this file's, and each component's parent
    // is its Loader, which holds the block as `modelData`. The linter checks
    // such lookups only in components bound to their file (ComponentBehavior:
    // Bound), which a Loader cannot make in Qt 6.4, and takes a component's
    // parent for a plain item.
    // qmllint disable unqualified type
    Repeater {
        model: list.blocks
        delegate: Loader {
            required property var modelData
            width: list.width
            sourceComponent: {
                switch (modelData.kind) {
                case "heading": return heading
                case "quote": return quote
                case "list": return bulletList
                case "code": return codeBlock
                case "table": return table
                case "rule": return rule
                case "image": return image
                default: return paragraph
                }
            }
        }
    }

    Component {
        id: paragraph
        Item {
            readonly property var block: parent ? parent.modelData : ({})
            width: parent ? parent.width : 0
            implicitHeight: body.implicitHeight + 12
            // Long words and paths wrap anywhere; what no line break can
            // split (a formula's picture wider than the line) is cut at the
            // block's edge rather than drawn past its bubble. (The text's
            // own clip reaches a cursor's width further.)
            clip: true
            TextEdit {
                id: body
                objectName: "markdownParagraph"
                width: parent.width
                text: block.html || ""
                textFormat: TextEdit.RichText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: list.textColour
                font.pointSize: Markdown.points(list.style.textSize)
                onLinkActivated: link => Markdown.openLink(link)
            }
        }
    }

    Component {
        id: heading
        Item {
            readonly property var block: parent ? parent.modelData : ({})
            readonly property int level: block.level || 1
            readonly property real above: level <= 2 ? 16 : level === 3 ? 14 : 12
            readonly property real below: level === 1 ? 10 : level === 2 ? 8 : 6
            width: parent ? parent.width : 0
            implicitHeight: above + title.implicitHeight + below
            clip: true
            TextEdit {
                id: title
                objectName: "markdownHeading"
                y: parent.above
                width: parent.width
                text: block.html || ""
                textFormat: TextEdit.RichText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: list.textColour
                font.pointSize: Markdown.points(list.style.headingSize(parent.level))
                font.weight: parent.level <= 2 ? Font.Black : Font.Bold
                onLinkActivated: link => Markdown.openLink(link)
            }
        }
    }

    Component {
        id: quote
        Item {
            readonly property var block: parent ? parent.modelData : ({})
            width: parent ? parent.width : 0
            implicitHeight: inner.item ? inner.item.implicitHeight : 0
            Rectangle {
                objectName: "quoteBar"
                width: 3
                height: parent.height
                radius: 2
                color: list.style.ink
            }
            Loader {
                id: inner
                x: 3 + 12
                width: parent.width - x - 12
                source: "MarkdownBlockList.qml"
                onLoaded: {
                    item.width = Qt.binding(() => inner.width)
                    item.style = Qt.binding(() => list.style)
                    item.textColour = Qt.binding(() => list.style.mutedForeground)
                    item.blocks = Qt.binding(() => parent.block.children)
                }
            }
        }
    }

    Component {
        id: bulletList
        Column {
            readonly property var block: parent ? parent.modelData : ({})
            width: parent ? parent.width : 0
            Repeater {
                model: block.children || []
                delegate: Item {
                    id: entry
                    required property var modelData
                    width: parent.width
                    implicitHeight: Math.max(marker.implicitHeight, content.item ? content.item.implicitHeight : 0)
                    Text {
                        id: marker
                        objectName: "listMarker"
                        width: list.style.textSize * 1.6
                        text: entry.modelData.marker
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignRight
                        rightPadding: 6
                        color: list.textColour
                        font.pointSize: Markdown.points(list.style.textSize)
                    }
                    Loader {
                        id: content
                        x: marker.width
                        width: entry.width - x
                        source: "MarkdownBlockList.qml"
                        onLoaded: {
                            item.width = Qt.binding(() => content.width)
                            item.style = Qt.binding(() => list.style)
                            item.textColour = Qt.binding(() => list.textColour)
                            item.blocks = Qt.binding(() => entry.modelData.children)
                        }
                    }
                }
            }
        }
    }

    Component {
        id: codeBlock
        Item {
            readonly property var block: parent ? parent.modelData : ({})
            width: parent ? parent.width : 0
            implicitHeight: frame.implicitHeight + 12
            CodeBlockFrame {
                id: frame
                width: parent.width
                language: block.language || ""
                code: block.code || ""
                html: block.html || ""
                style: list.style
            }
        }
    }

    Component {
        id: table
        Item {
            id: tableItem
            readonly property var block: parent ? parent.modelData : ({})
            readonly property int columns: Math.max(1, block.columns || 1)
            width: parent ? parent.width : 0
            implicitHeight: grid.implicitHeight + 12
            Column {
                id: grid
                width: parent.width
                spacing: -1
                Repeater {
                    model: tableItem.block.rows || []
                    delegate: Row {
                        id: tableRow
                        required property var modelData
                        required property int index
                        // The header and the first, third… body rows take the
                        // card colour, the others the muted one.
                        readonly property color background: index === 0 || index % 2 === 1 ? list.style.card
                                                                                            : list.style.muted
                        readonly property real cellWidth: (grid.width + tableItem.columns - 1) / tableItem.columns
                        readonly property real rowHeight: {
                            let tallest = 0
                            for (let i = 0; i < children.length; ++i)
                                if (children[i].textHeight !== undefined)
                                    tallest = Math.max(tallest, children[i].textHeight)
                            return tallest + 12
                        }
                        spacing: -1
                        Repeater {
                            model: tableRow.modelData
                            delegate: Rectangle {
                                required property string modelData
                                readonly property real textHeight: cellText.implicitHeight
                                readonly property int rowIndex: tableRow.index
                                objectName: "tableCell"
                                width: tableRow.cellWidth
                                height: tableRow.rowHeight
                                clip: true
                                color: tableRow.background
                                border.color: list.style.ink
                                border.width: 1
                                TextEdit {
                                    id: cellText
                                    x: 6
                                    y: 6
                                    width: parent.width - 12
                                    text: parent.modelData
                                    textFormat: TextEdit.RichText
                                    readOnly: true
                                    selectByMouse: true
                                    wrapMode: TextEdit.Wrap
                                    color: list.textColour
                                    font.pointSize: Markdown.points(list.style.textSize)
                                    font.bold: tableRow.index === 0
                                    onLinkActivated: link => Markdown.openLink(link)
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: rule
        Item {
            width: parent ? parent.width : 0
            implicitHeight: 16 + 2 + 16
            Rectangle {
                objectName: "thematicBreak"
                y: 16
                width: parent.width
                height: 2
                color: list.style.ink
            }
        }
    }

    Component {
        id: image
        Item {
            readonly property var block: parent ? parent.modelData : ({})
            readonly property bool showsPlaceholder: block.placeholder || picture.status === Image.Error
            width: parent ? parent.width : 0
            implicitHeight: (showsPlaceholder ? placeholder.implicitHeight : picture.height) + 12
            Image {
                id: picture
                objectName: "replyImage"
                visible: !parent.showsPlaceholder
                source: parent.block.placeholder ? "" : (parent.block.source || "")
                asynchronous: true
                fillMode: Image.PreserveAspectFit
                width: Math.min(implicitWidth, parent.width)
                height: implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
            }
            Label {
                id: placeholder
                objectName: "imagePlaceholder"
                visible: parent.showsPlaceholder
                text: "\u{1F5BC} " + (parent.block.placeholderText || "")
                textFormat: Text.PlainText
                color: list.style.mutedForeground
                font.pointSize: Markdown.points(list.style.textSize * 0.8)
                ToolTip.text: parent.block.address || ""
                ToolTip.visible: hover.hovered
                HoverHandler {
                    id: hover
                }
            }
        }
    }
    // qmllint enable unqualified type
}
