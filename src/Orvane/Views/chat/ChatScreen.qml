// The chat screen: the conversation area (empty state or transcript), the
// status strip and the composer, one above the other. The composer keeps its
// natural height; the conversation area gives up height first.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Views.Agent
import Orvane.Views.Empty
import Orvane.Views.Chat

Rectangle {
    id: root
    // The screen's view model (ChatScreenModel).
    required property ChatScreenModel screen
    // The window's status strip, made in its slot between the conversation
    // and the composer, and shown there while `statusStripShown`.
    property Component statusStrip: null
    property bool statusStripShown: false

    color: palette.base

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            id: conversation
            objectName: "conversationArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 0
            clip: true

            Loader {
                anchors.fill: parent
                active: !root.screen.showsTranscript
                sourceComponent: emptyState
            }
            // The transcript's files are compiled only once a chat has
            // messages, so that a start on an empty chat stays quick.
            Loader {
                id: transcriptLoader
                anchors.fill: parent
                readonly property bool wanted: root.screen.showsTranscript
                onWantedChanged: load()
                Component.onCompleted: load()
                function load() {
                    if (wanted)
                        setSource("MessageList.qml", { "transcript": root.screen.transcript })
                    else
                        source = ""
                }
            }
        }

        // Filled by the status strip.
        Loader {
            objectName: "statusStripSlot"
            Layout.fillWidth: true
            active: root.statusStrip !== null
            visible: active && root.statusStripShown
            sourceComponent: root.statusStrip
        }

        Composer {
            objectName: "composer"
            Layout.fillWidth: true
            Layout.fillHeight: false
            Layout.preferredHeight: implicitHeight
            Layout.minimumHeight: implicitHeight
            composer: root.screen.composer
            // A Loader makes these components in this file's context; the linter
            // checks such lookups only in components bound to their file, which a
            // Loader cannot make in Qt 6.4.
            // qmllint disable unqualified
            agentFolderBar: Component { AgentFolderBar { views: root.screen.agentViews; sheetArea: root } }
            projectHooksNotice: Component { ProjectHooksNotice { views: root.screen.agentViews } }
            // qmllint enable unqualified
        }
    }

    // qmllint disable unqualified
    Component {
        id: emptyState
        EmptyChatView { objectName: "emptyState"; model: root.screen.emptyChat }
    }
    // qmllint enable unqualified
}
