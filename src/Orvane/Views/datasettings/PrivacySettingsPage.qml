// The privacy page: the usage-report switch with its caption, what reports
// hold and never hold, the permission rows, the diagnostics export and the
// link to the privacy policy.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Settings
import Orvane.Views.DataSettings

SettingsPageFrame {
    id: page
    objectName: "privacySettingsPage"
    required property PrivacySettingsModel model
    readonly property var v: model.view

    SettingsGroup {
        header: "Usage data"
        SettingsToggle {
            objectName: "shareReports"
            label: "Share anonymous usage and crash reports"
            checked: page.v.sharing
            onToggledTo: on => page.model.setSharing(on)
        }
        SettingsCaption { objectName: "shareCaption"; text: page.v.sharingCaption }
    }
    SettingsGroup {
        header: "What's collected"
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font: { Appearance.revision; return Appearance.font("callout") }
            color: BrutalPalette.foreground
            text: "Which features you use, which catalogue models you download and load, speed and size ranges, "
                  + "the kind of computer (chip, memory, GPU cores), app and engine versions, and crash reports "
                  + "with the engine name, engine version and fit label."
        }
    }
    SettingsGroup {
        header: "Never collected"
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font: { Appearance.revision; return Appearance.font("callout") }
            color: BrutalPalette.foreground
            text: "Chat text, prompts, model outputs, file names, folder paths, Hugging Face repos you browse, "
                  + "your Hugging Face token, API keys, and advertising identifiers. Private chats send nothing at all."
        }
    }
    SettingsGroup {
        header: "Permissions"
        PermissionRows {
            objectName: "privacyPermissionRows"
            Layout.fillWidth: true
            rowsModel: page.model.permissionRows
        }
        SettingsCaption {
            text: "Your computer keeps these in its system settings. Orvane only uses each one for the feature "
                  + "it's listed for."
        }
    }
    SettingsGroup {
        header: "Diagnostics"
        BrutalButton {
            objectName: "exportDiagnosticsButton"
            kind: "secondary"
            controlSize: "small"
            text: "Export Diagnostics\u2026"
            onClicked: page.model.exportDiagnostics()
        }
        SettingsCaption {
            text: "Saves a zip of Orvane's logs, a hardware summary and your settings, with paths and secrets "
                  + "removed, so you can attach it to a support email. Nothing is uploaded."
        }
    }
    SettingsGroup {
        Text {
            objectName: "privacyPolicyLink"
            textFormat: Text.StyledText
            font: { Appearance.revision; return Appearance.font("body") }
            linkColor: BrutalPalette.link
            text: "<a href=\"" + page.v.privacyPolicyURL + "\">Privacy Policy</a>"
            onLinkActivated: link => Qt.openUrlExternally(link)
            Accessible.role: Accessible.Link
            Accessible.name: "Privacy Policy"
        }
    }
}
