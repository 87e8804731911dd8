// The logo: a yellow rounded square with a hard shadow, three text lines and
// a green dot, in fixed colours. Read by accessibility as the product name.
import QtQuick
import Orvane.Design

Item {
    id: root
    property real size: 64

    implicitWidth: size
    implicitHeight: size
    Accessible.role: Accessible.Graphic
    Accessible.name: "Orvane"

    LogoPainting {
        anchors.fill: parent
    }
}
