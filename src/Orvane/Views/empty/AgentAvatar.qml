// A custom agent's avatar: its picture (1.2 × size, rounded at 0.25 ×
// size) once read, else its text (an emoji) or the fallback, in the system
// font at `size` points and the inherited colour.
import QtQuick
import Orvane.Design
import Orvane.Views.Empty

Item {
    id: root
    // The agent's avatar string ("" for none), its folder ("" for none) and
    // picture bytes the caller holds.
    property string avatar: ""
    property string folder: ""
    property var imageData: undefined
    property real size: 44
    property string fallback: "\u{1F916}"
    property color color: BrutalPalette.foreground
    readonly property bool showsPicture: picture.showsPicture
    readonly property string shownText: picture.text

    implicitWidth: showsPicture ? picture.side : label.implicitWidth
    implicitHeight: showsPicture ? picture.side : label.implicitHeight
    Accessible.role: showsPicture ? Accessible.Graphic : Accessible.StaticText
    Accessible.name: showsPicture ? "Agent picture" : picture.text

    AvatarPicture {
        id: picture
        objectName: "avatarPicture"
        avatar: root.avatar
        folder: root.folder
        imageData: root.imageData === undefined ? "" : root.imageData
        size: root.size
        fallback: root.fallback
        visible: showsPicture
        anchors.centerIn: parent
        width: side
        height: side
    }
    Text {
        id: label
        objectName: "avatarText"
        visible: !picture.showsPicture
        anchors.centerIn: parent
        text: picture.text
        textFormat: Text.PlainText
        color: root.color
        font.pixelSize: root.size
    }
}
