// The Model card: the model chosen for loading with its fit on this
// computer, its facts, and the buttons to load, reload, unload or change it.
import QtQuick
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Inspector

InspectorCard {
    id: root
    required property InspectorModel inspector
    readonly property var face: inspector.face
    readonly property var card: face.model || ({})
    title: qsTr("Model")
    fill: BrutalPalette.accent

    Text {
        visible: root.card.present !== true
        text: qsTr("No model selected.")
        font: { Appearance.revision; return Appearance.font("callout") }
        color: BrutalPalette.mutedForeground
    }
    BrutalButton {
        visible: root.card.present !== true
        kind: "primary"
        controlSize: "small"
        text: qsTr("Open Model File\u2026")
        onClicked: root.inspector.chooseModelFile()
    }
    ColumnLayout {
        visible: root.card.present === true
        Layout.fillWidth: true
        spacing: 8
        TextEdit {
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            text: root.card.name || ""
            font: { Appearance.revision; return Appearance.font("callout", "semibold") }
            color: BrutalPalette.foreground
        }
        FitBadge { visible: root.card.fit !== undefined; label: root.card.fit || "runsGreat" }
        Text {
            Layout.fillWidth: true
            text: root.card.explanation || ""
            wrapMode: Text.Wrap
            font: { Appearance.revision; return Appearance.font("caption") }
            color: BrutalPalette.mutedForeground
        }
        InspectorDivider {}
        InspectorLines { lines: root.card.lines || [] }
        RowLayout {
            visible: root.card.noTemplate === true
            spacing: 4
            Symbol { symbol: "exclamationmark.triangle"; size: 11; colour: BrutalPalette.warning }
            Text {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: qsTr("No chat template; replies may be odd.")
                font: { Appearance.revision; return Appearance.font("caption") }
                color: BrutalPalette.warning
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            Chip {
                visible: root.card.loaded === true
                text: qsTr("Loaded")
                symbol: "checkmark.circle.fill"
                tint: "#33E78C"
            }
            BrutalButton {
                visible: root.card.loaded !== true
                objectName: "loadButton"
                kind: "primary"
                controlSize: "small"
                text: root.card.loadText || ""
                enabled: root.card.canLoad === true
                onClicked: root.inspector.loadInspected()
            }
            Item { Layout.fillWidth: true }
            BrutalButton {
                kind: "secondary"
                controlSize: "small"
                text: root.card.loaded === true ? qsTr("Unload") : qsTr("Change\u2026")
                onClicked: root.card.loaded === true ? root.inspector.unloadModel() : root.inspector.chooseModelFile()
            }
        }
        // Load greyed says why.
        Text {
            objectName: "cannotLoadText"
            visible: text.length > 0
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: root.card.cannotLoadText || ""
            font: { Appearance.revision; return Appearance.font("caption") }
            color: BrutalPalette.warning
        }
        Text {
            visible: root.card.tooBigWarning === true
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: qsTr("It may still load, but your computer is likely to slow down or the engine may stop.")
            font: { Appearance.revision; return Appearance.font("caption") }
            color: BrutalPalette.mutedForeground
        }
    }
}
