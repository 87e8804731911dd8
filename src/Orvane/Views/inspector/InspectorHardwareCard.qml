// The hardware card: what the application knows about this computer.
import QtQuick
import QtQuick.Layouts
import Orvane.Views.Inspector

InspectorCard {
    id: root
    required property InspectorModel inspector
    readonly property var face: inspector.face
    title: qsTr("This Computer")
    fill: "#5FA7FF"
    InspectorLines { lines: (root.face.hardware || {}).lines || [] }
}
