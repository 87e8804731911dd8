// The live card while a chat model is loaded: speeds, memory, the context
// in use and the engine.
import QtQuick
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Inspector

InspectorCard {
    id: root
    required property InspectorModel inspector
    readonly property var face: inspector.face
    readonly property var card: face.live || ({})
    visible: card.present === true
    title: qsTr("Live")
    fill: "#33E78C"

    InspectorLines { lines: root.card.lines || [] }
    InspectorGauge { gauge: root.card.gauge || ({}) }
    InspectorInfoRow { label: qsTr("Engine"); value: root.card.engine || "" }
}
