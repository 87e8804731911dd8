// The design's on/off switch: a capsule track with an ink border and a hard
// shadow, filled with the accent when on and the muted colour when off, and
// a card-coloured knob with an ink border that slides to the right when on.
// The border is the palette's ink, so an off switch stands out in dark mode
// as well as in light. Pressed, the track sinks into its shadow as the
// buttons do; disabled it is drawn at half opacity. A label (`text`) follows
// the track.
import QtQuick
import QtQuick.Templates as T
import Orvane.Design

T.Switch {
    id: control
    // The track's fill when on.
    property color onFill: BrutalPalette.accent

    readonly property real trackShadow: down && enabled ? 0 : 2
    readonly property real trackOffset: down && enabled ? 2 : 0

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding,
                            implicitIndicatorWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)
    padding: 4
    spacing: 8
    opacity: enabled ? 1 : 0.5
    font: { Appearance.revision; return Appearance.font("body", "medium") }
    Accessible.name: text

    indicator: Item {
        objectName: "switchTrack"
        implicitWidth: 40
        implicitHeight: 22
        x: control.text ? control.leftPadding : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2

        BrutalSurface {
            objectName: "switchSurface"
            x: control.trackOffset
            y: control.trackOffset
            width: parent.width
            height: parent.height
            shape: "capsule"
            shadow: control.trackShadow
            lineWidth: 2
            fill: control.checked ? control.onFill : BrutalPalette.muted

            Rectangle {
                objectName: "switchKnob"
                width: parent.height - 8
                height: width
                radius: width / 2
                y: 4
                x: control.checked ? parent.width - width - 4 : 4
                antialiasing: true
                color: control.checked ? BrutalPalette.fixedInk : BrutalPalette.card
                border.width: 2
                border.color: BrutalPalette.ink
                Behavior on x {
                    enabled: !Appearance.reducesMotion
                    NumberAnimation { duration: 120; easing.type: Easing.OutQuad }
                }
            }
        }
        // Keyboard focus: a ring in the link colour around the track.
        Rectangle {
            visible: control.visualFocus
            anchors.fill: parent
            anchors.margins: -3
            radius: height / 2
            color: "transparent"
            border.width: 2
            border.color: BrutalPalette.link
        }
    }

    contentItem: Text {
        leftPadding: control.text ? control.indicator.width + control.spacing : 0
        text: control.text
        font: control.font
        color: BrutalPalette.foreground
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        visible: control.text.length > 0
    }
}
