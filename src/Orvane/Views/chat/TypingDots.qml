// Three dots bobbing one after the other while a reply has no text yet: the
// first in the accent colour, then green and pink. Still and level when
// motion is reduced.
pragma ComponentBehavior: Bound
import QtQuick
import Orvane.Design

Row {
    id: root
    spacing: 5
    readonly property bool still: Appearance.reducesMotion
    Accessible.role: Accessible.Indicator
    Accessible.name: "Thinking"

    Repeater {
        model: 3
        delegate: Item {
            id: dot
            required property int index
            objectName: "typingDot" + index
            width: 9
            height: 9
            readonly property color fill: index === 0 ? BrutalPalette.accent
                                        : index === 1 ? BrutalPalette.green : BrutalPalette.pink
            // 0 until the animation moves it.
            property real lift

            Rectangle {
                y: -dot.lift
                width: 9
                height: 9
                radius: 4.5
                color: dot.fill
                border.width: 1.5
                border.color: BrutalPalette.ink
            }

            SequentialAnimation on lift {
                running: !root.still && root.visible
                loops: Animation.Infinite
                PauseAnimation { duration: 150 * dot.index }
                SequentialAnimation {
                    loops: Animation.Infinite
                    NumberAnimation { from: 0; to: 3; duration: 450; easing.type: Easing.InOutQuad }
                    NumberAnimation { from: 3; to: 0; duration: 450; easing.type: Easing.InOutQuad }
                }
                onRunningChanged: if (!running) dot.lift = 0
            }
        }
    }
}
