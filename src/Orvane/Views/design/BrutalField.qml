// The entry field of search and entry rows: plain text on a card-coloured
// rounded surface with a thin ink border.
import QtQuick
import QtQuick.Templates as T
import Orvane.Design

T.TextField {
    id: control

    leftPadding: 10
    rightPadding: 10
    topPadding: 6
    bottomPadding: 6
    implicitWidth: Math.max(200, contentWidth + leftPadding + rightPadding)
    implicitHeight: contentHeight + topPadding + bottomPadding
    color: BrutalPalette.foreground
    placeholderTextColor: BrutalPalette.mutedForeground
    selectionColor: BrutalPalette.link
    selectedTextColor: BrutalPalette.card
    verticalAlignment: TextInput.AlignVCenter
    font: { Appearance.revision; return Appearance.font("callout", "medium") }

    Text {
        objectName: "fieldPlaceholder"
        x: control.leftPadding
        y: control.topPadding
        width: control.width - control.leftPadding - control.rightPadding
        height: control.height - control.topPadding - control.bottomPadding
        visible: control.text.length === 0 && !control.preeditText
        text: control.placeholderText
        font: control.font
        color: control.placeholderTextColor
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: BrutalSurface {
        objectName: "fieldSurface"
        fill: BrutalPalette.card
        shape: "rounded"
        cornerRadius: 8
        shadow: 0
        lineWidth: 1.5
    }
}
