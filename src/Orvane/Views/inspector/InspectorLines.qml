// A card's label-and-value rows from the view model's [{label, value}]. The
// rows are made per place, so a new value (the speed while a reply streams)
// changes a row's text instead of making the rows again.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts

ColumnLayout {
    id: root
    property var lines: []
    Layout.fillWidth: true
    spacing: 8
    Repeater {
        model: root.lines.length
        delegate: InspectorInfoRow {
            required property int index
            readonly property var line: root.lines[index] || ({})
            label: line.label || ""
            value: line.value || ""
        }
    }
}
