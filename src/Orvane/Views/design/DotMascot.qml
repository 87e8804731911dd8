// The pixel mascot, `size` points wide with square pixels. Each time it is
// shown while motion is allowed it hops: up by 6 % of its width in 0.9
// seconds and back, forever. With reduced motion it stands still. Not read
// by accessibility.
import QtQuick
import Orvane.Design

Item {
    id: root
    property real size: 70
    readonly property real hopHeight: size * 0.06
    readonly property bool hopping: hop.running
    readonly property real offset: painting.y

    implicitWidth: size
    implicitHeight: size * 12 / 14
    Accessible.ignored: true

    function startHop() {
        if (visible && !Appearance.reducesMotion && !hop.running)
            hop.start()
    }
    Component.onCompleted: startHop()
    onVisibleChanged: startHop()

    MascotPainting {
        id: painting
        objectName: "mascotPainting"
        width: root.width
        height: root.height
    }

    SequentialAnimation {
        id: hop
        loops: Animation.Infinite
        NumberAnimation { target: painting; property: "y"; to: -root.hopHeight; duration: 900; easing.type: Easing.InOutQuad }
        NumberAnimation { target: painting; property: "y"; to: 0; duration: 900; easing.type: Easing.InOutQuad }
    }
}
