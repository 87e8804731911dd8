// A chat bubble's surface: the bubble outline (large corners, the small one
// at the bottom on the speaker's side) with an optional hard shadow, the
// fill, the content and an ink border drawn inside the edge.
import QtQuick
import QtQuick.Shapes
import Orvane.Design

Item {
    id: root
    property color fill: BrutalPalette.muted
    property bool tailOnRight: false
    property real shadow: 0
    property real lineWidth: 2
    default property alias content: holder.data

    BubbleOutline {
        id: outer
        width: root.width
        height: root.height
        tailOnRight: root.tailOnRight
    }
    BubbleOutline {
        id: border
        width: root.width
        height: root.height
        inset: root.lineWidth / 2
        tailOnRight: root.tailOnRight
    }

    Shape {
        objectName: "bubbleShadow"
        visible: root.shadow > 0
        x: root.shadow
        y: root.shadow
        ShapePath {
            strokeWidth: -1
            fillColor: BrutalPalette.ink
            PathSvg { path: outer.path }
        }
    }
    Shape {
        objectName: "bubbleFill"
        ShapePath {
            strokeWidth: -1
            fillColor: BrutalPalette.card
            PathSvg { path: outer.path }
        }
        ShapePath {
            strokeWidth: -1
            fillColor: root.fill
            PathSvg { path: outer.path }
        }
    }
    Item {
        id: holder
        anchors.fill: parent
    }
    Shape {
        objectName: "bubbleBorder"
        visible: root.lineWidth > 0
        ShapePath {
            strokeWidth: root.lineWidth
            strokeColor: BrutalPalette.ink
            fillColor: "transparent"
            PathSvg { path: border.path }
        }
    }
}
