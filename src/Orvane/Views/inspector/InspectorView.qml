// The inspector panel: the cards the view model chose, in its order, in a
// scrolling column on the background colour, and the panel's sheets.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Inspector
import Orvane.Views.Agent

Rectangle {
    id: root
    objectName: "inspectorView"
    required property InspectorModel inspector
    // The checkpoint list of the active session, for the rewind sheet.
    property CheckpointListModel checkpoints: null
    // Where the inspector's sheets stand: the chat column beside it.
    property Item sheetArea: null
    // What the inspector shows, by key (keys come and go with the cards).
    readonly property var face: inspector.face
    color: BrutalPalette.background

    ScrollView {
        id: scroller
        anchors.fill: parent
        ScrollBar.vertical.policy: ScrollBar.AsNeeded
        contentWidth: availableWidth
        ColumnLayout {
            width: scroller.availableWidth - 24
            x: 12
            y: 12
            spacing: 16
            Repeater {
                model: root.face.cards || []
                // The Loaders of this file make their components in its context, where the
                // ids they name are this file's. The linter checks such lookups only in
                // components bound to their file (ComponentBehavior: Bound), which a
                // Loader cannot make in Qt 6.4; the blocks that hold them are marked.
                // qmllint disable unqualified
                delegate: Loader {
                    required property string modelData
                    objectName: "inspectorCard_" + modelData
                    Layout.fillWidth: true
                    sourceComponent: ({
                        project: projectCard, changes: changesCard, projectFiles: filesCard, memory: memoryCard,
                        model: modelCard, preset: presetCard, systemPrompt: promptCard,
                        chatSettings: samplingCard, live: liveCard, hardware: hardwareCard
                    })[modelData] || null
                }
                // qmllint enable unqualified
            }
            Item { implicitHeight: 12 }
        }
    }
    InspectorSheets { inspector: root.inspector }

    // qmllint disable unqualified
    Component { id: projectCard; InspectorProjectCard { inspector: root.inspector; checkpoints: root.checkpoints; sheetArea: root.sheetArea } }
    Component { id: changesCard; InspectorChangesCard { inspector: root.inspector } }
    Component { id: filesCard; InspectorFilesCard { inspector: root.inspector } }
    Component { id: memoryCard; InspectorMemoryCard { inspector: root.inspector } }
    Component { id: modelCard; InspectorModelCard { inspector: root.inspector } }
    Component { id: presetCard; InspectorPresetCard { inspector: root.inspector } }
    Component { id: promptCard; InspectorPromptCard { inspector: root.inspector } }
    Component { id: samplingCard; InspectorSamplingCard { inspector: root.inspector } }
    Component { id: liveCard; InspectorLiveCard { inspector: root.inspector } }
    Component { id: hardwareCard; InspectorHardwareCard { inspector: root.inspector } }
    // qmllint enable unqualified
}
