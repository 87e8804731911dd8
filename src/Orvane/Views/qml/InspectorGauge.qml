// The context gauge: "Context" with used and total, over a 10-point bar,
// sky blue up to 90 % and orange above.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

ColumnLayout {
    id: root
    // {text, value, orange}
    property var gauge: ({})
    Layout.fillWidth: true
    spacing: 4
    InspectorInfoRow { label: qsTr("Context"); value: root.gauge.text || "" }
    BrutalProgressBar {
        objectName: "contextBar"
        Layout.fillWidth: true
        barHeight: 10
        value: root.gauge.value || 0
        fill: root.gauge.orange ? "#FF9845" : "#5FA7FF"
    }
}
