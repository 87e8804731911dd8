// A starter prompt as a card button: a sparkle tile of `fill`, the prompt
// and an arrow on the card surface. It lifts under the pointer and sinks
// onto its shadow while pressed, only while enabled; disabled it is greyed
// to 0.55 and inert.
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane.Design

T.Button {
    id: control
    property string prompt
    property color fill: BrutalPalette.green

    readonly property bool sunk: down && enabled
    readonly property bool lifted: hover.hovered && enabled && !sunk
    readonly property real surfaceShadow: sunk ? 0 : lifted ? 6 : 4
    readonly property real offset: sunk ? 4 : lifted ? -2 : 0

    text: prompt
    leftPadding: 14
    rightPadding: 14
    topPadding: 12
    bottomPadding: 12
    implicitWidth: leftPadding + rightPadding + implicitContentWidth
    implicitHeight: topPadding + bottomPadding + implicitContentHeight
    opacity: enabled ? 1 : 0.55
    Accessible.name: prompt

    transform: Translate {
        objectName: "promptCardOffset"
        x: control.offset
        y: control.offset
        Behavior on x { enabled: !Appearance.reducesMotion; NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
        Behavior on y { enabled: !Appearance.reducesMotion; NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
    }

    HoverHandler { id: hover }

    contentItem: RowLayout {
        spacing: 12
        BrutalSurface {
            fill: control.fill
            cornerRadius: 8
            shadow: 0
            lineWidth: 1.5
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
            Layout.alignment: Qt.AlignVCenter
            Symbol {
                anchors.centerIn: parent
                symbol: "sparkle"
                size: Appearance.pointSize("callout")
                colour: BrutalPalette.fixedInk
            }
        }
        Text {
            objectName: "promptText"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: control.prompt
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            color: BrutalPalette.foreground
            font: { Appearance.revision; return Appearance.font("callout", "semibold") }
        }
        Symbol {
            Layout.alignment: Qt.AlignVCenter
            symbol: "arrow.right"
            size: Appearance.pointSize("callout")
            colour: BrutalPalette.foreground
        }
    }

    background: BrutalSurface {
        objectName: "promptCardSurface"
        fill: BrutalPalette.card
        cornerRadius: 16
        lineWidth: 2
        shadow: control.surfaceShadow
    }
}
