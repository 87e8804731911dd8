// The frame of every inspector card: a heading (a dot in the card's colour
// and the title in small capitals) over the body on a card surface.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

ColumnLayout {
    id: root
    property string title
    property color fill: "#5FA7FF"
    default property alias content: body.data

    spacing: 8

    RowLayout {
        Layout.leftMargin: 4
        spacing: 6
        Accessible.role: Accessible.Heading
        Accessible.name: root.title
        Rectangle {
            width: 10
            height: 10
            radius: 5
            color: root.fill
            border.width: 1.5
            border.color: BrutalPalette.ink
            Accessible.ignored: true
        }
        Text {
            objectName: "inspectorCardTitle"
            text: root.title.toUpperCase()
            font: {
                Appearance.revision
                const f = Appearance.font("caption", "heavy")
                f.letterSpacing = 0.8
                return f
            }
            color: BrutalPalette.mutedForeground
        }
    }
    BrutalCard {
        Layout.fillWidth: true
        Layout.rightMargin: 3
        shadow: 3
        implicitHeight: body.implicitHeight + 24
        ColumnLayout {
            id: body
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 8
        }
    }
}
