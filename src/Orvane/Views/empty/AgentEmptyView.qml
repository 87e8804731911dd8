// An empty chat that runs a custom agent: its avatar, the "Agent" tag, its
// name and description, up to four starters, the hint when it may search
// the web but no search is set up, and its "Not for:" note.
import QtQuick
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Empty

Column {
    id: root
    // AgentEmptyModel.
    required property AgentEmptyModel model
    readonly property real cardWidth: Math.min(440, width)

    spacing: 18

    Column {
        objectName: "agentHeader"
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 10
        AgentAvatar {
            objectName: "agentAvatar"
            visible: root.model.showsAvatar
            anchors.horizontalCenter: parent.horizontalCenter
            avatar: root.model.avatar
            folder: root.model.folder
            size: 44
        }
        CapsuleTag {
            objectName: "agentTag"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Agent"
            fill: BrutalPalette.teal
        }
        Text {
            objectName: "agentName"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, root.width)
            text: root.model.name
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: BrutalPalette.foreground
            font: {
                Appearance.revision
                const f = Appearance.displayFont(36)
                f.letterSpacing = -0.72
                return f
            }
        }
        Text {
            objectName: "agentDescription"
            visible: root.model.description.length > 0
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, 460, root.width)
            text: root.model.description
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: BrutalPalette.mutedForeground
            font: { Appearance.revision; return Appearance.font("title3", "medium") }
        }
    }

    StarterList {
        objectName: "agentStarters"
        visible: root.model.starters.length > 0
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.cardWidth
        starters: root.model.starters
        cardsEnabled: root.model.startersEnabled
        onSend: (text) => root.model.sendStarter(text)
    }

    Rectangle {
        objectName: "webHint"
        visible: root.model.showsWebHint
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.cardWidth
        height: hintRow.implicitHeight + 24
        radius: 12
        color: Qt.rgba(BrutalPalette.orange.r, BrutalPalette.orange.g, BrutalPalette.orange.b, 0.18)
        RowLayout {
            id: hintRow
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 10
            Symbol {
                Layout.alignment: Qt.AlignVCenter
                symbol: "globe"
                size: Appearance.pointSize("callout")
                colour: BrutalPalette.foreground
            }
            Text {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                text: root.model.webHint
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: BrutalPalette.foreground
                font: { Appearance.revision; return Appearance.font("callout") }
            }
            BrutalButton {
                objectName: "webHintSetUp"
                Layout.alignment: Qt.AlignVCenter
                kind: "secondary"
                text: "Set Up\u2026"
                onClicked: root.model.setUpWebSearch()
            }
        }
    }

    Item {
        objectName: "agentNote"
        visible: root.model.note.length > 0
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.cardWidth
        height: noteRow.implicitHeight
        Row {
            id: noteRow
            width: parent.width
            spacing: 6
            Symbol {
                symbol: "hand.raised"
                size: Appearance.pointSize("callout")
                colour: BrutalPalette.mutedForeground
            }
            Text {
                objectName: "agentNoteText"
                width: parent.width - x
                text: "Not for: " + root.model.note
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                color: BrutalPalette.mutedForeground
                font: { Appearance.revision; return Appearance.font("callout") }
            }
        }
    }
}
