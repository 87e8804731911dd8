// The hardware card: what the application knows about this computer.
import QtQuick
import QtQuick.Layouts

InspectorCard {
    id: root
    required property var inspector
    title: qsTr("This Computer")
    fill: "#5FA7FF"
    InspectorLines { lines: (root.inspector.face.hardware || {}).lines || [] }
}
