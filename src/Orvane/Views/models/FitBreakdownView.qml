// Where a fit's memory goes: model, context, engine and scratch, the total
// and the GPU budget, with the note of a rough estimate. `face` is {rows,
// roughNote}; a row labelled "-" is the divider.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Orvane.Design

ColumnLayout {
    id: root
    property var face: ({ rows: [], roughNote: "" })
    objectName: "fitBreakdown"
    spacing: 6

    Repeater {
        model: root.face.rows
        RowLayout {
            id: entry
            required property var modelData
            spacing: 16
            Layout.fillWidth: true
            Rectangle {
                visible: entry.modelData.label === "-"
                Layout.fillWidth: true
                implicitHeight: 1
                color: BrutalPalette.mutedForeground
            }
            Text {
                visible: entry.modelData.label !== "-"
                text: entry.modelData.label
                color: BrutalPalette.mutedForeground
                font: { Appearance.revision; return Appearance.font("callout", "regular") }
                Layout.fillWidth: true
            }
            Text {
                visible: entry.modelData.label !== "-"
                text: entry.modelData.value
                horizontalAlignment: Text.AlignRight
                color: BrutalPalette.mutedForeground
                font: { Appearance.revision; return Appearance.font("callout", "regular") }
            }
        }
    }
    Text {
        visible: root.face.roughNote.length > 0
        text: root.face.roughNote
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        color: BrutalPalette.mutedForeground
        font: { Appearance.revision; return Appearance.font("caption", "regular") }
    }
}
