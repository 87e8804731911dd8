// A chat bubble's surface: the bubble outline (large corners, the small one
// at the bottom on the speaker's side) with an optional hard shadow, the
// fill over the card colour, the content and an ink border drawn inside the
// edge. Every layer is made of clipped rectangles, no path items: the
// software scene graph draws a path item of a row scrolled out of the
// transcript outside the transcript's clip, over the toolbar.
import QtQuick
import Orvane.Design

Item {
    id: root
    property color fill: BrutalPalette.muted
    property bool tailOnRight: false
    property real shadow: 0
    property real lineWidth: 2
    default property alias content: holder.data

    BubbleOutline {
        id: corners
        width: root.width
        height: root.height
        tailOnRight: root.tailOnRight
    }
    readonly property real largeRadius: corners.largeRadius
    readonly property real tailRadius: corners.tailRadius

    // One layer of the outline, in three pieces that do not overlap (so a
    // translucent colour stays even): the columns beside and above the
    // tail's corner show a rectangle with the large radius, the corner's
    // square one with the tail's radius.
    // Each layer is given the bubble's size and corners: an inline
    // component reaches nothing of the file's root by its id.
    component Outline: Item {
        id: outline
        property color colour: "transparent"
        property real borderWidth: 0
        property real largeRadius: 0
        property real tailRadius: 0
        property bool tailOnRight: false
        readonly property real side: largeRadius
        readonly property real tailX: tailOnRight ? width - side : 0

        Item {
            clip: true
            x: outline.tailOnRight ? 0 : outline.side
            width: outline.width - outline.side
            height: outline.height
            Rectangle {
                x: -parent.x
                width: outline.width
                height: outline.height
                radius: outline.largeRadius
                antialiasing: true
                color: outline.colour
                border.width: outline.borderWidth
                border.color: BrutalPalette.ink
            }
        }
        Item {
            clip: true
            x: outline.tailX
            width: outline.side
            height: outline.height - outline.side
            Rectangle {
                x: -parent.x
                width: outline.width
                height: outline.height
                radius: outline.largeRadius
                antialiasing: true
                color: outline.colour
                border.width: outline.borderWidth
                border.color: BrutalPalette.ink
            }
        }
        Item {
            objectName: "bubbleTailCorner"
            clip: true
            x: outline.tailX
            y: outline.height - outline.side
            width: outline.side
            height: outline.side
            // Twice the corner's size, so only its corner at the tail is
            // inside the square.
            Rectangle {
                x: outline.tailOnRight ? -outline.side : 0
                y: -outline.side
                width: 2 * outline.side
                height: 2 * outline.side
                radius: outline.tailRadius
                antialiasing: true
                color: outline.colour
                border.width: outline.borderWidth
                border.color: BrutalPalette.ink
            }
        }
    }

    Outline {
        objectName: "bubbleShadow"
        visible: root.shadow > 0
        x: root.shadow
        y: root.shadow
        width: root.width
        height: root.height
        largeRadius: root.largeRadius
        tailRadius: root.tailRadius
        tailOnRight: root.tailOnRight
        colour: BrutalPalette.ink
    }
    Outline {
        objectName: "bubbleFill"
        width: root.width
        height: root.height
        largeRadius: root.largeRadius
        tailRadius: root.tailRadius
        tailOnRight: root.tailOnRight
        colour: Qt.tint(BrutalPalette.card, root.fill)
    }
    Item {
        id: holder
        anchors.fill: parent
    }
    Outline {
        objectName: "bubbleBorder"
        visible: root.lineWidth > 0
        width: root.width
        height: root.height
        largeRadius: root.largeRadius
        tailRadius: root.tailRadius
        tailOnRight: root.tailOnRight
        borderWidth: root.lineWidth
    }
}
