// One section of a settings page: its plain header (none when empty) over a
// card that holds the section's rows.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

ColumnLayout {
    id: group
    property string header: ""
    default property alias rows: groupRows.data
    Layout.fillWidth: true
    spacing: 6

    Text {
        visible: group.header !== ""
        Layout.topMargin: 6
        text: group.header
        font: { Appearance.revision; return Appearance.font("headline") }
        color: BrutalPalette.foreground
    }
    BrutalCard {
        Layout.fillWidth: true
        implicitHeight: groupRows.implicitHeight + 24
        fill: BrutalPalette.card
        shadow: 2
        ColumnLayout {
            id: groupRows
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 8
        }
    }
}
