// A quiet text button without border or shadow: muted text, and a muted
// background with the foreground colour only under the pointer. Its title
// may wrap.
import QtQuick
import QtQuick.Templates as T
import Orvane.Design

T.Button {
    id: control
    readonly property bool hovering: hover.hovered && enabled

    leftPadding: 6
    rightPadding: 6
    topPadding: 4
    bottomPadding: 4
    implicitWidth: leftPadding + rightPadding + implicitContentWidth
    implicitHeight: topPadding + bottomPadding + implicitContentHeight
    opacity: !enabled ? 0.4 : down ? 0.6 : 1
    font: {
        Appearance.revision
        return Appearance.font("callout", "semibold")
    }

    HoverHandler { id: hover }

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.hovering ? BrutalPalette.foreground : BrutalPalette.mutedForeground
        wrapMode: Text.Wrap
    }

    background: Rectangle {
        objectName: "ghostBackground"
        radius: 6
        color: control.hovering ? BrutalPalette.muted : "transparent"
    }
}
