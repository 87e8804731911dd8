// A divider inside a card: a hairline in the ink tone at 20 %.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

Rectangle {
    Layout.fillWidth: true
    implicitHeight: 1
    color: BrutalPalette.ink
    opacity: 0.2
}
