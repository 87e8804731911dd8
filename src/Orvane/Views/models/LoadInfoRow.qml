// A label and a value on one line, at least 8 points apart, read as one
// element. The caller sets the font.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

RowLayout {
    id: root
    property string label
    property string value
    property font font: Appearance.font("caption")

    Layout.fillWidth: true
    spacing: 0
    Accessible.role: Accessible.StaticText
    readonly property string accessibleText: label + ", " + value
    Accessible.name: accessibleText

    Text {
        objectName: "infoLabel"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        text: root.label
        elide: Text.ElideRight
        font: root.font
        color: BrutalPalette.mutedForeground
        Accessible.ignored: true
    }
    Item { Layout.preferredWidth: 8; Layout.minimumWidth: 8 }
    Text {
        objectName: "infoValue"
        text: root.value
        font: root.font
        color: BrutalPalette.foreground
        Accessible.ignored: true
    }
}
