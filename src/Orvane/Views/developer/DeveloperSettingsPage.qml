// The developer page: the local API server's switch, status and port, who
// may connect, its API keys (a new key shown once), the request limit, what
// the server serves (models, aliases, origins, the agent API), the settings
// to copy into client tools and what the server keeps private.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Settings
import Orvane.Views.Developer

SettingsPageFrame {
    id: page
    objectName: "developerSettingsPage"
    required property DeveloperSettingsModel model
    readonly property var v: model.view

    Component.onCompleted: model.appear()

    SettingsGroup {
        header: "Server"
        SettingsToggle {
            objectName: "serverSwitch"
            label: "Local API server"
            checked: page.v.serverOn
            enabled: !page.v.transitioning
            onToggledTo: on => page.model.setServerOn(on)
        }
        DeveloperStatusRow {
            objectName: "statusRow"
            dot: page.v.statusDot || "stopped"
            text: page.v.statusText || ""
            RequestLogButton { sheet: page.model.requestLog }
        }
        SettingsRow {
            label: "Port"
            BrutalField {
                objectName: "portField"
                Layout.preferredWidth: 70
                text: page.v.portText || ""
                onTextEdited: page.model.setPortText(text)
                onAccepted: page.model.applyPort()
                Accessible.name: "Port"
            }
            BrutalButton {
                objectName: "applyPortButton"
                kind: "secondary"
                controlSize: "small"
                text: "Apply"
                enabled: page.v.canApplyPort === true
                onClicked: page.model.applyPort()
            }
        }
        SettingsCaption { text: "OpenAI- and Anthropic-compatible endpoints for tools and scripts on this computer. While the server runs, closing the window keeps Orvane in the system tray." }
    }

    SettingsGroup {
        header: "Access"
        SettingsToggle {
            objectName: "bindAllSwitch"
            label: "Allow other devices on my network"
            checked: page.v.bindAll === true
            enabled: page.v.bindAllEnabled === true
            onToggledTo: on => page.model.setBindAll(on)
        }
        SettingsCaption { objectName: "accessCaption"; text: page.v.accessCaption || "" }
        SettingsToggle {
            objectName: "requireKeySwitch"
            label: "Require a key on this computer too"
            checked: page.v.requireKey === true
            enabled: page.v.requireKeyEnabled === true
            onToggledTo: on => page.model.setRequireKey(on)
        }
    }

    SettingsGroup {
        header: "API keys"
        Repeater {
            model: page.v.keys || []
            delegate: SettingsRow {
                id: keyRow
                required property var modelData
                label: keyRow.modelData.name + "\n" + keyRow.modelData.prefix
                Text {
                    text: keyRow.modelData.lastUse
                    font: { Appearance.revision; return Appearance.font("callout") }
                    color: BrutalPalette.mutedForeground
                }
                BrutalButton {
                    kind: "destructive"
                    controlSize: "small"
                    text: "Revoke\u2026"
                    onClicked: page.model.askToRevoke(keyRow.modelData.id)
                }
            }
        }
        ColumnLayout {
            visible: (page.v.revealedKey || "") !== ""
            Layout.fillWidth: true
            spacing: 6
            SettingsCaption {
                tone: "warning"
                font.weight: Font.DemiBold
                text: "Copy this key now. Orvane keeps only a fingerprint and can't show it again."
            }
            RowLayout {
                Layout.fillWidth: true
                TextEdit {
                    objectName: "revealedKey"
                    readOnly: true
                    selectByMouse: true
                    text: page.v.revealedKey || ""
                    font.family: "monospace"
                    color: BrutalPalette.foreground
                }
                Item { Layout.fillWidth: true }
                BrutalButton { kind: "secondary"; controlSize: "small"; text: "Copy"; onClicked: page.model.copyRevealedKey() }
                BrutalButton { kind: "primary"; controlSize: "small"; text: "Done"; onClicked: page.model.hideRevealedKey() }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            BrutalField {
                objectName: "keyNameField"
                Layout.fillWidth: true
                placeholderText: "e.g. Laptop"
                text: page.v.newKeyName || ""
                onTextEdited: page.model.setNewKeyName(text)
                Accessible.name: "Key name"
            }
            BrutalButton {
                objectName: "createKeyButton"
                kind: "primary"
                controlSize: "small"
                text: "Create Key"
                onClicked: page.model.createKey()
            }
        }
        SettingsCaption { tone: "danger"; text: page.v.keyError || "" }
        SettingsRow {
            label: "Requests per client"
            SettingsPicker {
                objectName: "requestsPerClient"
                model: page.v.limitLabels || []
                currentIndex: page.v.limitIndex === undefined ? -1 : page.v.limitIndex
                onChosen: index => page.model.setRequestsPerMinuteIndex(index)
            }
        }
        SettingsCaption { text: "A client that passes the limit gets a 429 answer telling it how long to wait. Clients are told apart by API key, or by address when they send none." }
    }

    DeveloperServerSections { model: page.model.sections }

    SettingsGroup {
        objectName: "snippetsSection"
        header: "Connect a tool"
        Repeater {
            model: page.v.snippets || []
            delegate: ClientSnippetView {
                id: snippet
                required property var modelData
                required property int index
                title: snippet.modelData.title
                text: snippet.modelData.text
                onCopyClicked: page.model.copySnippet(index)
            }
        }
        SettingsCaption { text: "Ollama clients can list, chat, generate and embed; pulling or deleting models happens in Orvane. Add \"keep_alive\": \"10m\" (or \"ttl\": 600) to a request to choose how long its model stays loaded afterwards; -1 keeps it loaded and 0 unloads it after the reply." }
    }

    SettingsGroup {
        objectName: "privacySection"
        header: "Privacy"
        SettingsCaption { text: "The server answers only with models on this computer. It never sends prompts or replies anywhere else, and it logs only the method, path, status and timing of each request, never their contents. Unless \"Allow other devices\" is on, nothing outside this computer can reach it." }
    }

    Dialog {
        objectName: "revokeDialog"
        visible: (page.v.revokeTitle || "") !== ""
        anchors.centerIn: parent
        modal: true
        title: page.v.revokeTitle || ""
        standardButtons: Dialog.Cancel
        onRejected: page.model.cancelRevoke()
        Label { text: "Tools using this key stop working immediately. This can't be undone." }
        footer: DialogButtonBox {
            Button { text: "Revoke"; DialogButtonBox.buttonRole: Dialog.DestructiveRole; onClicked: page.model.confirmRevoke() }
            Button { text: "Cancel"; DialogButtonBox.buttonRole: Dialog.RejectRole; onClicked: page.model.cancelRevoke() }
        }
    }
}
