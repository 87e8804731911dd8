// The square picture of an attachment: the picture itself when it is one and
// its file reads as a picture, else its symbol on a pink (picture) or lime
// (anything else) fill; rounded, outlined in ink.
import QtQuick
import Orvane.Design

Item {
    id: root
    // Whether the attachment counts as a picture, and its stored file.
    property bool picture: false
    property url source
    // The fallback: "photo", "folder" or "doc.text", on "pink" or "lime".
    property string symbol: "doc.text"
    property string fillName: "lime"
    property real size: 32
    readonly property bool showsPicture: image.status === Image.Ready

    implicitWidth: size
    implicitHeight: size

    Rectangle {
        id: tile
        objectName: "attachmentIconTile"
        anchors.fill: parent
        radius: 8
        color: root.fillName === "pink" ? BrutalPalette.pink : BrutalPalette.signalLime
        visible: !root.showsPicture
        Symbol {
            objectName: "attachmentIconSymbol"
            anchors.centerIn: parent
            symbol: root.symbol
            size: root.size * 0.45
            colour: BrutalPalette.fixedInk
        }
    }
    Image {
        id: image
        objectName: "attachmentIconPicture"
        anchors.fill: parent
        source: root.picture ? root.source : ""
        sourceSize.width: root.size * 2
        sourceSize.height: root.size * 2
        fillMode: Image.PreserveAspectCrop
        asynchronous: false
        cache: false
        visible: root.showsPicture
    }
    Rectangle {
        anchors.fill: parent
        radius: 8
        color: "transparent"
        border.width: 1.5
        border.color: BrutalPalette.ink
    }
}
