// The agent's task list inside the Project card: "Tasks (done/all)" and one
// row per task with its status symbol on top; done tasks are struck through.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

ColumnLayout {
    id: root
    // {heading, rows: [{id, text, status}]}
    property var tasks: ({})
    Layout.fillWidth: true
    spacing: 4
    Text {
        text: root.tasks.heading || ""
        font: { Appearance.revision; return Appearance.font("caption", "bold") }
        color: BrutalPalette.mutedForeground
    }
    Repeater {
        model: root.tasks.rows || []
        delegate: RowLayout {
            id: row
            required property var modelData
            readonly property bool done: modelData.status === "completed"
            objectName: "taskRow"
            Layout.fillWidth: true
            spacing: 6
            Symbol {
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 1
                size: 12
                symbol: row.done ? "checkmark.circle.fill" : row.modelData.status === "inProgress" ? "circle.dotted.circle" : "circle"
                colour: row.done ? "#33E78C" : row.modelData.status === "inProgress" ? "#5FA7FF" : BrutalPalette.mutedForeground
            }
            Text {
                Layout.fillWidth: true
                text: row.modelData.text
                wrapMode: Text.Wrap
                font: {
                    Appearance.revision
                    const f = Appearance.font("caption")
                    f.strikeout = row.done
                    return f
                }
                color: row.done ? BrutalPalette.mutedForeground : BrutalPalette.foreground
            }
        }
    }
}
