// A capsule progress bar on a card surface. With a value the done part is
// the track times the value (full above 1, empty at 0 or below and for a
// value that is not a number, full for infinity), and at least as wide as
// the bar is high once any progress shows. Without a value the fill shows at
// half opacity across the track. Changes are animated unless motion is
// reduced.
import QtQuick
import Orvane.Design

Item {
    id: root
    // A number, or undefined while there is no fraction to show.
    property var value: undefined
    property color fill: BrutalPalette.accent
    property real barHeight: 10

    readonly property bool determinate: value !== undefined && value !== null
    readonly property real track: Math.max(width - 4, 0)
    readonly property real doneWidth: {
        if (!determinate)
            return track
        const v = Number(value)
        if (isNaN(v))
            return 0
        const least = v > 0 ? barHeight - 4 : 0
        const part = v <= 0 ? 0 : v <= 1 ? track * v : track
        return Math.max(least, part)
    }
    readonly property string accessibleValue: Design.progressValueText(determinate ? value : undefined)

    implicitWidth: 120
    implicitHeight: barHeight
    Accessible.role: Accessible.ProgressBar
    Accessible.description: accessibleValue

    BrutalSurface {
        anchors.fill: parent
        fill: BrutalPalette.card
        shape: "capsule"
        shadow: 0
        lineWidth: 1.5

        Rectangle {
            objectName: "progressDone"
            x: 2
            y: 2
            height: Math.max(parent.height - 4, 0)
            width: root.doneWidth
            radius: height / 2
            antialiasing: true
            visible: width > 0
            color: root.fill
            opacity: root.determinate ? 1 : 0.5
            Behavior on width {
                enabled: !Appearance.reducesMotion
                NumberAnimation { duration: 200; easing.type: Easing.OutQuad }
            }
        }
    }
}
