// The Chat page: "Getting Started" with the daily tip switch and the setup
// list switch and how many of the mode's steps are left.
import QtQuick
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Settings

SettingsPageFrame {
    id: page
    objectName: "chatSettingsPage"
    required property ChatSettingsModel model
    readonly property var v: model.view

    SettingsGroup {
        header: "Getting Started"
        SettingsToggle {
            objectName: "discoveryCards"
            label: "Show a tip on new chats"
            checked: page.v.discoveryCards
            onToggledTo: on => page.model.setDiscoveryCards(on)
        }
        SettingsCaption { text: "A new chat shows one thing Orvane can do, a different one each day. Tips about what you've already tried are skipped." }
        SettingsToggle {
            objectName: "showSetupList"
            label: "Show the setup list in the sidebar"
            checked: page.v.showSetupList
            enabled: page.v.setupListEnabled
            onToggledTo: on => page.model.setShowSetupList(on)
        }
        SettingsCaption { objectName: "setupProgress"; text: page.v.progress }
    }
}
