// A card's label-and-value rows from the view model's [{label, value}].
import QtQuick
import QtQuick.Layouts

ColumnLayout {
    id: root
    property var lines: []
    Layout.fillWidth: true
    spacing: 8
    Repeater {
        model: root.lines
        delegate: InspectorInfoRow {
            required property var modelData
            label: modelData.label
            value: modelData.value
        }
    }
}
