// A pop-up picker of settings rows: the platform combo box over a model of
// {text, value} items, with a drawn chevron for its indicator.
import QtQuick
import QtQuick.Controls
import Orvane.Design

ComboBox {
    id: control
    textRole: "text"
    valueRole: "value"
    implicitWidth: 180
    indicator: Text {
        x: control.width - width - 8
        anchors.verticalCenter: parent.verticalCenter
        text: "\u25BE"
        color: BrutalPalette.foreground
        font: { Appearance.revision; return Appearance.font("callout") }
    }
}
