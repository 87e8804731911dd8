// The developer page's sections on what the server serves: loading models on
// request, model aliases, allowed browser origins and the agent API.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Settings
import Orvane.Views.Developer

ColumnLayout {
    id: sections
    required property DeveloperSectionsModel model
    readonly property var v: model.view
    Layout.fillWidth: true
    spacing: 10

    SettingsGroup {
        objectName: "modelsSection"
        header: "Models"
        SettingsToggle {
            objectName: "autoLoadSwitch"
            label: "Load models on request"
            checked: sections.v.autoLoad === true
            onToggledTo: on => sections.model.setAutoLoad(on)
        }
        SettingsRow {
            label: "Unload idle models after"
            SettingsPicker {
                objectName: "idleUnloadPicker"
                model: sections.v.idleUnloadLabels || []
                currentIndex: sections.v.idleUnloadIndex === undefined ? -1 : sections.v.idleUnloadIndex
                Accessible.name: "Unload idle models after"
                onChosen: index => sections.model.setIdleUnloadIndex(index)
            }
        }
        SettingsRow {
            label: "Parallel requests (GGUF models)"
            SettingsPicker {
                objectName: "parallelPicker"
                model: sections.v.parallelLabels || []
                currentIndex: sections.v.parallelIndex === undefined ? -1 : sections.v.parallelIndex
                Accessible.name: "Parallel requests (GGUF models)"
                onChosen: index => sections.model.setParallelSlotsIndex(index)
            }
        }
        SettingsCaption { text: "Each parallel request gets its own full context, so memory for context grows with this number. Applies to models the server loads from now on. MLX models answer one request at a time." }
        SettingsCaption { text: "A request naming a downloaded model loads it if it fits alongside what's already loaded. Use the model IDs from /v1/models, or an alias below." }
    }

    SettingsGroup {
        objectName: "aliasesSection"
        header: "Model aliases"
        Repeater {
            model: sections.v.aliases || []
            delegate: SettingsRow {
                id: aliasRow
                required property var modelData
                objectName: "aliasRow"
                label: aliasRow.modelData.name
                Text {
                    text: aliasRow.modelData.model
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    Layout.maximumWidth: 260
                    font: { Appearance.revision; return Appearance.font("body") }
                    color: BrutalPalette.mutedForeground
                }
                DeveloperRemoveButton {
                    subject: aliasRow.modelData.name
                    onClicked: sections.model.removeAlias(aliasRow.modelData.name)
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            BrutalField {
                objectName: "aliasNameField"
                Layout.fillWidth: true
                placeholderText: "e.g. gpt-4o-mini"
                text: sections.v.newAliasName || ""
                onTextEdited: sections.model.setNewAliasName(text)
                Accessible.name: "Name clients send"
            }
            SettingsPicker {
                objectName: "aliasModelPicker"
                model: sections.v.aliasModels || []
                currentIndex: sections.v.newAliasModelIndex === undefined ? 0 : sections.v.newAliasModelIndex
                Accessible.name: "Model"
                onChosen: index => sections.model.setNewAliasModelIndex(index)
            }
            BrutalButton {
                objectName: "addAliasButton"
                kind: "secondary"
                controlSize: "small"
                text: "Add"
                enabled: sections.v.canAddAlias === true
                onClicked: sections.model.addAlias()
            }
        }
        SettingsCaption { text: "Tools that insist on their own model names can be pointed at a local model." }
    }

    SettingsGroup {
        objectName: "originsSection"
        header: "Browser access (CORS)"
        Repeater {
            model: sections.v.origins || []
            delegate: SettingsRow {
                id: originRow
                required property var modelData
                objectName: "originRow"
                label: originRow.modelData
                DeveloperRemoveButton {
                    subject: originRow.modelData
                    onClicked: sections.model.removeOrigin(originRow.modelData)
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            BrutalField {
                objectName: "originField"
                Layout.fillWidth: true
                placeholderText: "http://localhost:3000"
                text: sections.v.newOrigin || ""
                onTextEdited: sections.model.setNewOrigin(text)
                Accessible.name: "Origin"
            }
            BrutalButton {
                objectName: "addOriginButton"
                kind: "secondary"
                controlSize: "small"
                text: "Add"
                enabled: sections.v.canAddOrigin === true
                onClicked: sections.model.addOrigin()
            }
        }
        SettingsCaption { text: "Only needed for web pages that call the server from a browser. \"*\" allows any site." }
    }

    SettingsGroup {
        objectName: "agentAPISection"
        header: "Agent API"
        SettingsToggle {
            objectName: "agentAPISwitch"
            label: "Let API clients run coding sessions"
            checked: sections.v.agentAPI === true
            onToggledTo: on => sections.model.setAgentAPI(on)
        }
        Repeater {
            model: sections.v.elevatedKeys || []
            delegate: SettingsToggle {
                id: apiToggle
                required property var modelData
                objectName: "elevatedKey"
                label: apiToggle.modelData.label
                checked: apiToggle.modelData.on === true
                onToggledTo: on => sections.model.setMayRaiseShellMode(apiToggle.modelData.id, on)
            }
        }
        SettingsCaption { text: "Adds /v1/agent/sessions. Every call needs an API key. Shell commands always ask, unless a key above may raise the mode. Sessions appear in the sidebar." }
    }
}
