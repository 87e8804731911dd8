// A titled card of the load sheet: a dot of the section's colour and the
// title in capitals above a card holding the section's rows.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

ColumnLayout {
    id: root
    property string title
    property color fill: BrutalPalette.signalNeutral
    default property alias content: body.data

    spacing: 8
    Layout.fillWidth: true

    Row {
        objectName: "loadSectionHeader"
        Layout.leftMargin: 4
        spacing: 6
        Accessible.role: Accessible.Heading
        Accessible.name: root.title
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 10
            height: 10
            radius: 5
            color: root.fill
            border.width: 1.5
            border.color: BrutalPalette.ink
            Accessible.ignored: true
        }
        Text {
            objectName: "loadSectionTitle"
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            font: { Appearance.revision; const f = Appearance.font("caption", "heavy"); f.capitalization = Font.AllUppercase; f.letterSpacing = 0.8; return f }
            color: BrutalPalette.mutedForeground
        }
    }
    BrutalCard {
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 28
        fill: BrutalPalette.card
        shadow: 3
        ColumnLayout {
            id: body
            x: 14
            y: 14
            width: parent.width - 28
            spacing: 10
        }
    }
}
