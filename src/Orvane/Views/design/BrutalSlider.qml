// The design's slider: a capsule track on a card surface with an ink border
// (as the progress bar), its part up to the value filled with `fill`, and a
// round card-coloured handle with an ink border and a hard shadow that sinks
// into its shadow while dragged. Disabled it is drawn at half opacity.
// Horizontal only; steps, snapping and keys are the control's own.
import QtQuick
import QtQuick.Templates as T
import Orvane.Design

T.Slider {
    id: control
    property color fill: BrutalPalette.accent

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitHandleWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitHandleHeight + topPadding + bottomPadding)
    padding: 4
    opacity: enabled ? 1 : 0.5

    background: Item {
        implicitWidth: 200
        implicitHeight: 26
        x: control.leftPadding
        y: control.topPadding
        width: control.availableWidth
        height: control.availableHeight

        BrutalSurface {
            objectName: "sliderTrack"
            // The track runs from the handle's centre at the start to its
            // centre at the end, so the filled part ends under the handle.
            x: control.handle.width / 2 - height / 2
            width: parent.width - control.handle.width + height
            height: 10
            anchors.verticalCenter: parent.verticalCenter
            fill: BrutalPalette.card
            shape: "capsule"
            shadow: 0
            lineWidth: 1.5

            Rectangle {
                objectName: "sliderDone"
                x: 2
                y: 2
                height: parent.height - 4
                width: Math.max(height, control.visualPosition * (parent.width - parent.height) + height)
                radius: height / 2
                antialiasing: true
                color: control.fill
            }
        }
    }

    handle: Item {
        objectName: "sliderHandle"
        implicitWidth: 20
        implicitHeight: 20
        x: control.leftPadding + control.visualPosition * (control.availableWidth - width)
        y: control.topPadding + (control.availableHeight - height) / 2

        BrutalSurface {
            x: control.pressed ? 2 : 0
            y: control.pressed ? 2 : 0
            width: parent.width
            height: parent.height
            shape: "circle"
            shadow: control.pressed ? 0 : 2
            lineWidth: 2
            fill: BrutalPalette.card
        }
        Rectangle {
            visible: control.visualFocus
            anchors.fill: parent
            anchors.margins: -3
            radius: width / 2
            color: "transparent"
            border.width: 2
            border.color: BrutalPalette.link
        }
    }
}
