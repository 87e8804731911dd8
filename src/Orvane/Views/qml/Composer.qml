// The composer: a text area with Send and Stop. Return sends, Shift+Return
// starts a new line.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Pane {
    id: root
    // The composer's view model (ComposerModel).
    required property var composer

    padding: 12

    RowLayout {
        anchors.fill: parent
        spacing: 8

        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(Math.max(input.implicitHeight, 40), 160)
            TextArea {
                id: input
                objectName: "composerText"
                placeholderText: "Message"
                wrapMode: TextEdit.Wrap
                text: root.composer.text
                onTextChanged: if (text !== root.composer.text) root.composer.text = text
                Keys.onReturnPressed: (event) => {
                    if (event.modifiers & Qt.ShiftModifier) {
                        event.accepted = false
                    } else {
                        root.composer.send()
                    }
                }
            }
        }

        Button {
            objectName: "sendButton"
            text: "Send"
            enabled: root.composer.canSend
            onClicked: root.composer.send()
        }

        Button {
            objectName: "stopButton"
            text: "Stop"
            enabled: root.composer.canStop
            onClicked: root.composer.stop()
        }
    }
}
