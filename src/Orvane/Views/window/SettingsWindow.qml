// The settings window: the sidebar of the mode's sections and the selected
// section's page, titled after it. The selection is the root state's
// settings tab, so the window follows any caller at once. Pages of sections
// built elsewhere fill their slot (a Component taking `state`); an empty
// slot shows a short notice.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views
import Orvane.Views.Settings
import Orvane.Views.DataSettings
import Orvane.Views.Developer
import Orvane.Views.AgentSettings
import Orvane.Views.Agents

ApplicationWindow {
    id: window
    objectName: "settingsWindow"
    // The SettingsWindowModel.
    property SettingsWindowModel settings: null
    readonly property var sizes: settings ? settings.sizes : ({})
    // The slots of the pages other areas build.
    // Loaders make this file's components in its context, where the ids they
    // name are this file's; the linter checks such lookups only in components
    // bound to their file, which a Loader cannot make in Qt 6.4.
    // qmllint disable unqualified
    property Component storagePage: Component { StorageSettingsPage { model: window.settings.data.storage; models: window.settings.data.storageModels } }
    property Component skillsPage: Component { SkillsSettingsPage { model: window.settings.skills } }
    property Component memoryPage: Component { MemorySettingsPage { model: window.settings.data.memory } }
    property Component agentPage: Component { AgentSettingsPage { model: window.settings.coding } }
    property Component webSearchPage: Component { WebSearchSettingsPage { model: window.settings.data.webSearch } }
    property Component developerPage: Component { DeveloperSettingsPage { model: window.settings.developer } }
    property Component privacyPage: Component { PrivacySettingsPage { model: window.settings.data.privacy } }
    // qmllint enable unqualified

    title: settings ? settings.title : "Settings"
    width: 920
    height: 680
    minimumWidth: sizes.minimumWidth || 760
    minimumHeight: sizes.minimumHeight || 520
    color: BrutalPalette.background

    Shortcut {
        sequence: "Ctrl+W"
        onActivated: window.close()
    }

    // qmllint disable unqualified
    Component { id: generalPage; GeneralSettingsPage { model: window.settings.general } }
    Component { id: chatPage; ChatSettingsPage { model: window.settings.chat } }
    Component { id: appearancePage; AppearanceSettingsPage { model: window.settings.appearance } }
    Component { id: modelsPage; ModelSettingsPage { model: window.settings.models } }
    Component { id: enginesPage; EngineSettingsPage { model: window.settings.engines } }
    Component { id: huggingFacePage; HuggingFaceSettingsPage { model: window.settings.huggingFace } }
    // qmllint enable unqualified
    Component {
        id: placeholderPage
        Rectangle {
            objectName: "settingsPlaceholder"
            color: BrutalPalette.background
            Text {
                anchors.centerIn: parent
                text: "This page is not available yet."
                font: { Appearance.revision; return Appearance.font("body") }
                color: BrutalPalette.mutedForeground
            }
        }
    }

    function pageOf(section) {
        switch (section) {
        case "general": return generalPage
        case "chat": return chatPage
        case "appearance": return appearancePage
        case "models": return modelsPage
        case "engines": return enginesPage
        case "hugging-face": return huggingFacePage
        case "storage": return storagePage || placeholderPage
        case "skills": return skillsPage || placeholderPage
        case "memory": return memoryPage || placeholderPage
        case "agent": return agentPage || placeholderPage
        case "web-search": return webSearchPage || placeholderPage
        case "developer": return developerPage || placeholderPage
        case "privacy": return privacyPage || placeholderPage
        }
        return placeholderPage
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        visible: window.settings !== null

        Rectangle {
            objectName: "settingsSidebar"
            Layout.fillHeight: true
            Layout.minimumWidth: window.sizes.sidebarMinimum || 170
            Layout.preferredWidth: window.sizes.sidebarIdeal || 190
            Layout.maximumWidth: window.sizes.sidebarMaximum || 240
            color: BrutalPalette.muted

            ListView {
                id: sectionList
                objectName: "settingsSections"
                anchors.fill: parent
                anchors.margins: 8
                spacing: 2
                model: window.settings ? window.settings.rows : []
                currentIndex: window.settings ? window.settings.highlightedRow : -1
                // The rows reach the window's id, which the linter does not check in
                // this unbound file (see the pages above).
                // qmllint disable unqualified
                delegate: AbstractButton {
                    id: sectionRow
                    required property var modelData
                    required property int index
                    readonly property bool highlighted: window.settings && index === window.settings.highlightedRow
                    objectName: "section-" + modelData.id
                    width: ListView.view.width
                    implicitHeight: Appearance.scaled(30)
                    Accessible.role: Accessible.ListItem
                    Accessible.name: modelData.title
                    Accessible.selected: highlighted
                    onClicked: window.settings.select(modelData.id)
                    background: Rectangle {
                        radius: 6
                        color: sectionRow.highlighted ? BrutalPalette.accent : "transparent"
                        border.width: sectionRow.highlighted ? 1.5 : 0
                        border.color: BrutalPalette.ink
                    }
                    contentItem: RowLayout {
                        spacing: 8
                        Item { implicitWidth: 4 }
                        Symbol {
                            symbol: sectionRow.modelData.symbol
                            size: 14
                            colour: sectionRow.highlighted ? BrutalPalette.fixedInk : BrutalPalette.foreground
                        }
                        Text {
                            Layout.fillWidth: true
                            text: sectionRow.modelData.title
                            elide: Text.ElideRight
                            font: { Appearance.revision; return Appearance.font("body") }
                            color: sectionRow.highlighted ? BrutalPalette.fixedInk : BrutalPalette.foreground
                        }
                    }
                }
                // qmllint enable unqualified
            }
        }
        Rectangle {
            Layout.fillHeight: true
            implicitWidth: 2
            color: BrutalPalette.ink
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0
            Text {
                objectName: "settingsPageTitle"
                Layout.leftMargin: 20
                Layout.topMargin: 14
                text: window.settings ? window.settings.title : ""
                font: { Appearance.revision; return Appearance.font("title2", "bold") }
                color: BrutalPalette.foreground
            }
            AgentSheetsHost {
                sheets: window.settings ? window.settings.agentSheets : null
            }
            SkillSheetsHost { sheets: window.settings ? window.settings.skillSheets : null }
            Loader {
                id: pageLoader
                objectName: "settingsPage"
                Layout.fillWidth: true
                Layout.fillHeight: true
                sourceComponent: window.settings ? window.pageOf(window.settings.selected) : null
            }
        }
    }
}
