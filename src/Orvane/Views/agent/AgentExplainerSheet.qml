// What Code Mode does, shown once before the first coding session: what the
// model may read, that changes and commands wait for approval, that
// checkpoints are saved, a warning about commands, and "Not Now" (Escape)
// or the go-on button (Return). The thread sidebar presents it.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Agent

ColumnLayout {
    id: root
    objectName: "agentExplainer"
    required property AgentExplainerModel explainer
    readonly property var face: explainer.face
    readonly property font calloutFont: { Appearance.revision; return Appearance.font("callout") }
    implicitWidth: 460 + 48
    spacing: 16

    // Both keys answer, so that no key closes the sheet without an answer.
    Shortcut {
        // Qt 6.4's linter does not find the StandardKey enumeration that Qt
        // Quick exports; it is there when the file runs.
        sequences: [StandardKey.Cancel] // qmllint disable unqualified
        enabled: root.visible
        onActivated: root.explainer.notNow()
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.visible
        onActivated: root.explainer.goOn()
    }

    Text {
        Layout.leftMargin: 24
        Layout.topMargin: 24
        text: qsTr("Code Mode")
        font: { Appearance.revision; return Appearance.displayFont(24) }
        color: BrutalPalette.foreground
    }
    ColumnLayout {
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        Layout.preferredWidth: 460
        spacing: 8
        Repeater {
            model: [
                { icon: "eye", text: "The model can read the files in the folder you pick, and only that folder." },
                { icon: "pencil", text: "It proposes changes as diffs. Nothing is written until you click Apply." },
                { icon: "terminal", text: "It can ask to run commands. Each one waits for you to click Run." },
                { icon: "clock.arrow.circlepath", text: "Before it changes anything, Orvane saves a checkpoint you can rewind to." }
            ]
            delegate: RowLayout {
                id: entry
                required property var modelData
                objectName: "explainerLine"
                Layout.fillWidth: true
                spacing: 0
                Item {
                    Layout.preferredWidth: 20
                    Layout.preferredHeight: 16
                    Layout.alignment: Qt.AlignTop
                    Symbol { anchors.centerIn: parent; symbol: entry.modelData.icon; size: 13; colour: BrutalPalette.foreground }
                }
                Text {
                    Layout.fillWidth: true
                    text: entry.modelData.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: root.calloutFont
                    color: BrutalPalette.foreground
                }
            }
        }
    }
    Text {
        objectName: "explainerWarning"
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        Layout.preferredWidth: 460
        text: qsTr("Commands run as you, with your permissions. Read them before you click Run.")
        wrapMode: Text.Wrap
        font: { Appearance.revision; return Appearance.font("callout", "semibold") }
        color: BrutalPalette.warning
    }
    RowLayout {
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        Layout.bottomMargin: 24
        Layout.preferredWidth: 460
        spacing: 12
        Item { Layout.fillWidth: true }
        BrutalButton {
            objectName: "explainerNotNow"
            kind: "secondary"
            text: qsTr("Not Now")
            onClicked: root.explainer.notNow()
        }
        BrutalButton {
            objectName: "explainerGoOn"
            kind: "primary"
            text: root.face.primaryTitle || ""
            onClicked: root.explainer.goOn()
        }
    }
}
