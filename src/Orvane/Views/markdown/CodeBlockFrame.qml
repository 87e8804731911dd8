// A fenced code block: a header with the language and the copy button over
// the highlighted code, which scrolls sideways instead of wrapping, on a card
// surface with a hard shadow.
import QtQuick
import QtQuick.Controls
import Orvane.Markdown

Item {
    id: frame
    property string language
    property string code
    property string html
    property MarkdownStyle style
    implicitHeight: surface.height + 2

    Rectangle {
        x: 2
        y: 2
        width: surface.width
        height: surface.height
        radius: 12
        color: frame.style.ink
    }

    Rectangle {
        id: surface
        objectName: "codeFrame"
        width: frame.width - 2
        height: column.implicitHeight
        radius: 12
        color: frame.style.card
        border.color: frame.style.ink
        border.width: 1.5
        clip: true

        Column {
            id: column
            width: parent.width

            Item {
                width: parent.width
                height: Math.max(label.implicitHeight, copy.implicitHeight) + 4
                Text {
                    id: label
                    objectName: "codeLanguage"
                    x: 12
                    y: 4
                    visible: frame.language.length > 0
                    text: frame.language.toUpperCase()
                    textFormat: Text.PlainText
                    font.letterSpacing: 0.8
                    font.pointSize: Markdown.points(11)
                    font.weight: Font.Black
                    color: frame.style.mutedForeground
                }
                CopyCodeButton {
                    id: copy
                    anchors.right: parent.right
                    anchors.rightMargin: 6
                    y: 4
                    code: frame.code
                }
            }

            Flickable {
                id: scroller
                objectName: "codeScroll"
                width: parent.width
                height: codeText.implicitHeight + 24
                contentWidth: codeText.implicitWidth + 24
                contentHeight: height
                clip: true
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.horizontal: ScrollBar {
                    policy: scroller.contentWidth > scroller.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                }
                Text {
                    id: codeText
                    objectName: "codeText"
                    x: 12
                    y: 12
                    text: frame.html
                    textFormat: Text.RichText
                    wrapMode: Text.NoWrap
                    font.family: "monospace"
                    font.pointSize: Markdown.points(frame.style.codeBlockSize)
                    color: frame.style.foreground
                }
            }
        }
    }
}
