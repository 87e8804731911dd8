// The Hugging Face page: the access token's entry face (a hidden field and
// Save) or its saved face ("Saved in your secret store" and Remove…), the last
// store failure, the footer with the link to the hub's token page, and the
// removal confirmation.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Settings

SettingsPageFrame {
    id: page
    objectName: "huggingFaceSettingsPage"
    required property HuggingFaceSettingsModel model
    readonly property var v: model.view

    Component.onCompleted: model.appear()

    SettingsGroup {
        SettingsRow {
            visible: page.v.hasToken
            label: "Access token"
            Text {
                objectName: "tokenSaved"
                text: "Saved in your secret store"
                font: { Appearance.revision; return Appearance.font("body") }
                color: BrutalPalette.mutedForeground
            }
            BrutalButton {
                objectName: "removeTokenButton"
                kind: "destructive"
                controlSize: "small"
                text: "Remove\u2026"
                onClicked: page.model.askToRemove()
            }
        }
        SettingsRow {
            visible: !page.v.hasToken
            label: "Access token"
            BrutalField {
                objectName: "tokenField"
                Layout.preferredWidth: 260
                echoMode: TextInput.Password
                placeholderText: "hf_\u2026"
                text: page.v.token
                onTextEdited: page.model.setToken(text)
                onAccepted: page.model.save()
                Accessible.name: "Access token"
            }
        }
        RowLayout {
            visible: !page.v.hasToken
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            BrutalButton {
                objectName: "saveTokenButton"
                kind: "primary"
                controlSize: "small"
                text: "Save"
                enabled: page.v.saveEnabled
                onClicked: page.model.save()
            }
        }
        SettingsCaption { objectName: "tokenError"; tone: "danger"; text: page.v.error }
    }
    Text {
        objectName: "tokenFooter"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        textFormat: Text.StyledText
        font: { Appearance.revision; return Appearance.font("caption") }
        color: BrutalPalette.mutedForeground
        linkColor: BrutalPalette.link
        text: "Only needed for gated models (such as Llama or Gemma) after you accept their licence on Hugging Face. "
              + "The token is sent only to " + page.v.hubHost + ". "
              + "<a href=\"" + page.v.tokenPageURL + "\">Create a token</a>"
        onLinkActivated: link => Qt.openUrlExternally(link)
    }

    Dialog {
        objectName: "removeTokenDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 440
        modal: true
        visible: page.v.confirmRemove
        title: "Remove your Hugging Face token?"
        Label { width: parent.width; wrapMode: Text.Wrap; text: "Gated models can't be downloaded until you add a token again." }
        footer: DialogButtonBox {
            Button {
                objectName: "confirmRemoveButton"
                text: "Remove"
                DialogButtonBox.buttonRole: Dialog.DestructiveRole
                onClicked: page.model.remove()
            }
            Button {
                text: "Cancel"
                DialogButtonBox.buttonRole: Dialog.RejectRole
            }
        }
        onRejected: page.model.cancelRemove()
    }
}
