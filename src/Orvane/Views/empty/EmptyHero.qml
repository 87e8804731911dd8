// The hero block of the empty states: stickers around the mascot, a coloured
// eyebrow tag, a large title and a detail line, centred.
import QtQuick
import Orvane.Design

Column {
    id: root
    property string eyebrow
    property color fill: BrutalPalette.accent
    property string title
    property string detail
    // The width the title and detail may wrap within.
    property real available: 460
    // For a short view: no art, and a smaller title, so that the title and
    // what follows it fit above the composer.
    property bool compact: false

    spacing: 12

    Item {
        objectName: "heroArt"
        visible: !root.compact
        anchors.horizontalCenter: parent.horizontalCenter
        width: 200
        height: 76
        Sticker {
            shape: "burst"
            fill: BrutalPalette.accent
            size: 30
            rotation: 12
            x: (parent.width - width) / 2 - 64
            y: (parent.height - height) / 2 - 14
        }
        Sticker {
            shape: "sparkle"
            fill: BrutalPalette.blue
            size: 24
            x: (parent.width - width) / 2 + 62
            y: (parent.height - height) / 2 - 22
        }
        DotMascot {
            size: 64
            anchors.centerIn: parent
        }
    }
    CapsuleTag {
        objectName: "heroEyebrow"
        anchors.horizontalCenter: parent.horizontalCenter
        text: root.eyebrow
        fill: root.fill
    }
    Text {
        objectName: "heroTitle"
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, root.available)
        text: root.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: BrutalPalette.foreground
        font: {
            Appearance.revision
            const f = Appearance.displayFont(root.compact ? 26 : 36)
            f.letterSpacing = root.compact ? -0.52 : -0.72
            return f
        }
    }
    Text {
        objectName: "heroDetail"
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, 460, root.available)
        text: root.detail
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: BrutalPalette.mutedForeground
        font: { Appearance.revision; return Appearance.font("title3", "medium") }
    }
}
