// A flat surface behind and around its content: from back to front an ink
// copy of the shape offset right and down by `shadow` (none at 0 or less),
// the card colour, `fill` over it (a translucent fill tints the card), the
// content, and an ink border inside the outline. The shadow never changes
// the surface's size; a circle is the largest one centred in the item.
import QtQuick
import Orvane.Design

Item {
    id: root
    property color fill: "transparent"
    // "rounded", "capsule" or "circle".
    property string shape: "rounded"
    property real cornerRadius: 0
    property real shadow: 0
    property real lineWidth: 2
    default property alias content: holder.data

    readonly property real side: Math.min(width, height)
    readonly property rect outline: shape === "circle"
        ? Qt.rect((width - side) / 2, (height - side) / 2, side, side)
        : Qt.rect(0, 0, width, height)
    readonly property real outlineRadius: shape === "rounded" ? Math.min(cornerRadius, side / 2) : side / 2

    Rectangle {
        objectName: "surfaceShadow"
        visible: root.shadow > 0
        x: root.outline.x + root.shadow
        y: root.outline.y + root.shadow
        width: root.outline.width
        height: root.outline.height
        radius: root.outlineRadius
        antialiasing: true
        color: BrutalPalette.ink
    }
    Rectangle {
        objectName: "surfaceBase"
        x: root.outline.x
        y: root.outline.y
        width: root.outline.width
        height: root.outline.height
        radius: root.outlineRadius
        antialiasing: true
        color: BrutalPalette.card
    }
    Rectangle {
        objectName: "surfaceFill"
        x: root.outline.x
        y: root.outline.y
        width: root.outline.width
        height: root.outline.height
        radius: root.outlineRadius
        antialiasing: true
        color: root.fill
    }
    Item {
        id: holder
        anchors.fill: parent
    }
    Rectangle {
        objectName: "surfaceBorder"
        visible: root.lineWidth > 0
        x: root.outline.x
        y: root.outline.y
        width: root.outline.width
        height: root.outline.height
        radius: root.outlineRadius
        antialiasing: true
        color: "transparent"
        border.width: root.lineWidth
        border.color: BrutalPalette.ink
    }
}
