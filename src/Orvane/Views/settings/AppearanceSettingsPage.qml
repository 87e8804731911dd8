// The Appearance page: Look (light or dark, accent swatches, contrast), the
// chat text size with its preview, the window text size, and motion. Drawn
// from its AppearanceSettingsModel's view; every control writes a setting.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Markdown
import Orvane.Views.Settings

SettingsPageFrame {
    id: page
    objectName: "appearanceSettingsPage"
    required property AppearanceSettingsModel model
    readonly property var v: model.view

    // A size row: the value, the stepper's halves and "Reset".
    component SizeRow: SettingsRow {
        id: sizeRow
        property string value
        property bool canGrow
        property bool canShrink
        property bool resettable
        property string accessibleName
        signal step(bool up)
        signal reset()
        label: "Size"
        Text {
            objectName: sizeRow.objectName + "Value"
            text: sizeRow.value
            font: { Appearance.revision; return Appearance.font("body", "", "monospaced") }
            color: BrutalPalette.mutedForeground
        }
        BrutalButton {
            objectName: sizeRow.objectName + "Down"
            kind: "secondary"; controlSize: "small"; text: "\u2212"
            enabled: sizeRow.canShrink
            Accessible.name: sizeRow.accessibleName + " smaller"
            onClicked: sizeRow.step(false)
        }
        BrutalButton {
            objectName: sizeRow.objectName + "Up"
            kind: "secondary"; controlSize: "small"; text: "+"
            enabled: sizeRow.canGrow
            Accessible.name: sizeRow.accessibleName + " larger"
            onClicked: sizeRow.step(true)
        }
        BrutalButton {
            objectName: sizeRow.objectName + "Reset"
            kind: "secondary"; controlSize: "small"; text: "Reset"
            enabled: sizeRow.resettable
            onClicked: sizeRow.reset()
        }
    }

    SettingsGroup {
        header: "Look"
        SettingsRow {
            label: "Appearance"
            Repeater {
                model: [{ id: "system", text: "Match the computer" }, { id: "light", text: "Light" }, { id: "dark", text: "Dark" }]
                BrutalButton {
                    required property var modelData
                    objectName: "appearance-" + modelData.id
                    controlSize: "small"
                    kind: page.v.appearance === modelData.id ? "primary" : "secondary"
                    text: modelData.text
                    onClicked: page.model.setAppearance(modelData.id)
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                Layout.fillWidth: true
                text: "Accent colour"
                font: { Appearance.revision; return Appearance.font("body") }
                color: BrutalPalette.foreground
            }
            Repeater {
                model: page.v.swatches
                Item {
                    id: swatch
                    required property var modelData
                    objectName: "swatch-" + modelData.id
                    implicitWidth: 22
                    implicitHeight: 22
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData.accessibleName
                    Accessible.description: modelData.accessibleValue
                    Accessible.selected: modelData.selected
                    ToolTip.visible: hover.hovered
                    ToolTip.text: modelData.name
                    Rectangle {
                        anchors.fill: parent
                        radius: width / 2
                        color: swatch.modelData.colour
                        border.color: BrutalPalette.ink
                        border.width: swatch.modelData.selected ? 3 : 1
                    }
                    Symbol {
                        anchors.centerIn: parent
                        visible: swatch.modelData.selected
                        symbol: "checkmark"
                        size: 11
                        colour: BrutalPalette.fixedInk
                    }
                    HoverHandler { id: hover }
                    TapHandler { onTapped: page.model.setAccent(swatch.modelData.id) }
                }
            }
        }
        SettingsCaption { text: "The colour of the main buttons, your own messages, highlights and selected rows. Status colours and the fit labels keep their own colours." }
        SettingsToggle {
            objectName: "increaseContrast"
            label: "Increase contrast"
            checked: page.v.increaseContrast
            onToggledTo: on => page.model.setIncreaseContrast(on)
        }
        SettingsCaption { text: "Darker text, links and status colours, and pure black or white outlines. Orvane also does this when your desktop asks for high contrast." }
    }

    SettingsGroup {
        header: "Chat text"
        SizeRow {
            objectName: "textSize"
            accessibleName: "Chat text size"
            value: page.v.textSizeLabel
            canGrow: page.v.textSizeCanGrow
            canShrink: page.v.textSizeCanShrink
            resettable: page.v.textSizeResettable
            onStep: up => page.model.stepTextSize(up)
            onReset: page.model.resetTextSize()
        }
        RichMarkdown {
            objectName: "textSizePreview"
            Layout.fillWidth: true
            Layout.topMargin: 2
            Layout.bottomMargin: 2
            text: "This is how a reply looks. `code` and **bold** scale with it."
            style: MarkdownStyle {
                dark: Appearance.dark
                highContrast: Appearance.highContrast
                accent: Appearance.accent
                textSize: Appearance.textSize
            }
        }
        SettingsCaption { objectName: "textSizeCaption"; text: "Applies to replies, your messages, the message box, code, formulas and Quick Ask. Also in the View menu: Ctrl++ bigger, Ctrl+\u2212 smaller, Ctrl+0 standard." }
    }

    SettingsGroup {
        header: "Window text"
        SizeRow {
            objectName: "interfaceScale"
            accessibleName: "Window text size"
            value: page.v.scaleLabel
            canGrow: page.v.scaleCanGrow
            canShrink: page.v.scaleCanShrink
            resettable: page.v.scaleResettable
            onStep: up => page.model.stepInterfaceScale(up)
            onReset: page.model.resetInterfaceScale()
        }
        SettingsCaption { text: "Applies to everything that is not chat text: the sidebar, buttons, labels, settings, agent rows, file previews and the terminal. Your desktop's text size does not reach all of these, so this is Orvane's own." }
    }

    SettingsGroup {
        header: "Motion"
        SettingsToggle {
            objectName: "reduceMotion"
            label: "Reduce motion"
            checked: page.v.reduceMotion
            onToggledTo: on => page.model.setReduceMotion(on)
        }
        SettingsCaption { text: "Stops the typing dots, the mascot and animated scrolling. Orvane also does this when your desktop turns animations off." }
    }
}
