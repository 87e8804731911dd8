// The card surface of a rich block: rounded, bordered, with a hard shadow
// 2 points down and right; its content is laid out in `column`.
import QtQuick
import Orvane.Markdown

Item {
    id: card
    property MarkdownStyle style
    default property alias content: column.data
    implicitHeight: surface.height + 2

    Rectangle {
        x: 2
        y: 2
        width: surface.width
        height: surface.height
        radius: 12
        color: card.style.ink
    }
    Rectangle {
        id: surface
        width: card.width - 2
        height: column.implicitHeight
        radius: 12
        color: card.style.card
        border.color: card.style.ink
        border.width: 1.5
        clip: true
        Column {
            id: column
            width: parent.width
        }
    }
}
