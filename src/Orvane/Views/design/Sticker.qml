// A decorative shape ("burst", "sparkle" or "flower") filled and outlined in
// ink, `size` points square. Hidden from accessibility.
import QtQuick
import Orvane.Design

Item {
    id: root
    property string shape: "burst"
    property color fill: BrutalPalette.pink
    property real size: 40

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    StickerPath {
        objectName: "stickerPath"
        anchors.fill: parent
        shape: root.shape
        fill: root.fill
        stroke: BrutalPalette.ink
    }
}
