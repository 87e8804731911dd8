// The memory card: the memories the last reply used, pinned ones with the
// pin, three lines each, and "Manage Memory…".
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Inspector

InspectorCard {
    id: root
    required property InspectorModel inspector
    readonly property var face: inspector.face
    readonly property var card: face.memory || ({})
    title: card.title || ""
    fill: "#20A89B"

    Repeater {
        model: root.card.rows || []
        delegate: RowLayout {
            id: entry
            required property var modelData
            objectName: "memoryRow"
            Layout.fillWidth: true
            spacing: 6
            Symbol {
                Layout.alignment: Qt.AlignTop
                size: 12
                symbol: entry.modelData.symbol
                colour: BrutalPalette.foreground
            }
            Text {
                Layout.fillWidth: true
                text: entry.modelData.text
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                font: { Appearance.revision; return Appearance.font("caption") }
                color: BrutalPalette.foreground
            }
        }
    }
    BrutalButton {
        kind: "secondary"
        controlSize: "mini"
        text: qsTr("Manage Memory\u2026")
        onClicked: root.inspector.manageMemory()
    }
}
