// The context gauge: "Context" with used and total, over a 10-point bar,
// sky blue up to 90 % and orange above.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

Item {
    id: root
    // {text, value, orange}
    property var gauge: ({})
    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 4 + bar.barHeight
    InspectorInfoRow {
        id: row
        width: root.width
        label: qsTr("Context")
        value: root.gauge.text || ""
    }
    BrutalProgressBar {
        id: bar
        objectName: "contextBar"
        y: row.implicitHeight + 4
        width: root.width
        height: barHeight
        barHeight: 10
        value: root.gauge.value || 0
        fill: root.gauge.orange ? "#FF9845" : "#5FA7FF"
    }
}
