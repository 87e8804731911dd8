// A model's file format ("GGUF", "MLX") in small monospaced type inside a thin
// rounded outline, both in the muted foreground colour.
import QtQuick
import Orvane.Design

Item {
    id: root
    property string title

    implicitWidth: label.implicitWidth + 10
    implicitHeight: label.implicitHeight + 2
    Accessible.role: Accessible.StaticText
    Accessible.name: title + " format"

    Text {
        id: label
        objectName: "formatBadgeText"
        x: 5
        y: 1
        text: root.title
        textFormat: Text.PlainText
        color: BrutalPalette.mutedForeground
        font: { Appearance.revision; return Appearance.font("caption2", "semibold", "monospaced") }
    }
    Rectangle {
        objectName: "formatBadgeBorder"
        anchors.fill: parent
        radius: 4
        antialiasing: true
        color: "transparent"
        border.width: 1
        border.color: BrutalPalette.mutedForeground
        opacity: 0.6
    }
}
