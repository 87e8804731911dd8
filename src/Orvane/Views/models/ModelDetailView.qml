// The detail page of one catalogue model: header with facts and chips, the
// variant card (picker in power mode, engine notice, badges, action, removal,
// fit explanation and breakdown, download error), the description drawn as
// Markdown, and the link to its repository. `face` comes from the view
// model; `screen` is the ModelsScreenModel that acts on it.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Markdown
import Orvane.Views.Models

Flickable {
    id: root
    property var face: ({})
    property ModelsScreenModel screen: null

    objectName: "modelDetail"
    contentHeight: column.implicitHeight + 48
    clip: true
    ScrollBar.vertical: ScrollBar {}

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: Math.min(root.width - 48, 760)
        spacing: 16

        ColumnLayout {
            spacing: 6
            Chip {
                visible: root.face.picked === true
                text: "PICK FOR THIS COMPUTER"
                symbol: "star.fill"
                tint: BrutalPalette.accent
            }
            TextEdit {
                objectName: "modelDetailName"
                readOnly: true
                selectByMouse: true
                text: root.face.name || ""
                color: BrutalPalette.foreground
                wrapMode: TextEdit.Wrap
                Layout.fillWidth: true
                font: { Appearance.revision; return Appearance.displayFont(28) }
            }
            Flow {
                spacing: 8
                Layout.fillWidth: true
                Repeater {
                    model: root.face.facts || []
                    Text {
                        id: entry
                        required property var modelData
                        text: modelData.text
                        color: modelData.link.length > 0 ? BrutalPalette.link : BrutalPalette.mutedForeground
                        font: { Appearance.revision; return Appearance.font("callout", "medium") }
                        TapHandler {
                            enabled: entry.modelData.link.length > 0
                            onTapped: root.screen.openLink(entry.modelData.link)
                        }
                    }
                }
                Text {
                    visible: root.face.gated === true
                    text: "Licence acceptance needed"
                    color: BrutalPalette.mutedForeground
                    font: { Appearance.revision; return Appearance.font("callout", "medium") }
                }
            }
            CapabilityChips { face: root.face.chips || ({ chips: [], smallNote: "" }); Layout.fillWidth: true }
        }

        BrutalCard {
            objectName: "variantCard"
            visible: root.face.hasVariant === true
            Layout.fillWidth: true
            fill: BrutalPalette.card
            cornerRadius: 16
            implicitHeight: card.implicitHeight + 36
            ColumnLayout {
                id: card
                x: 18
                y: 18
                width: parent.width - 36
                spacing: 12
                ComboBox {
                    objectName: "variantPicker"
                    visible: (root.face.picker || []).length > 1
                    model: root.face.picker || []
                    textRole: "title"
                    Layout.preferredWidth: 340
                    valueRole: "id"
                    currentIndex: (root.face.picker || []).findIndex(v => v.id === root.face.selectedID)
                    onActivated: index => root.screen.chooseVariant(root.face.picker[index].id)
                    ToolTip.visible: hovered
                    ToolTip.text: "Quantisation and engine to download"
                }
                Text {
                    objectName: "engineNotice"
                    visible: (root.face.engineNotice || "").length > 0
                    text: root.face.engineNotice || ""
                    color: BrutalPalette.warning
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    font: { Appearance.revision; return Appearance.font("callout", "regular") }
                }
                RowLayout {
                    spacing: 12
                    FormatBadge { visible: (root.face.format || "").length > 0; title: root.face.format || "" }
                    FitBadge {
                        objectName: "detailFit"
                        visible: (root.face.fit || "").length > 0
                        label: root.face.fit || "runsGreat"
                    }
                    Text {
                        text: [root.face.size, root.face.speed].filter(t => t && t.length > 0).join("  ")
                        color: BrutalPalette.mutedForeground
                        font: { Appearance.revision; return Appearance.font("callout", "medium") }
                    }
                    Item { Layout.fillWidth: true }
                    VariantActionButton {
                        face: root.face.action || ({})
                        onTriggered: root.screen.pressDetailAction()
                        onControl: (jobID, button) => root.screen.downloadControl(jobID, button)
                    }
                    BrutalButton {
                        objectName: "removalButton"
                        visible: root.face.removal !== undefined
                        text: root.face.removal ? root.face.removal.title : ""
                        kind: "destructive"
                        ToolTip.visible: hovered
                        ToolTip.text: root.face.removal ? root.face.removal.help : ""
                        onClicked: removal.open()
                    }
                }
                Text {
                    visible: (root.face.explanation || "").length > 0
                    text: root.face.explanation || ""
                    color: BrutalPalette.mutedForeground
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    font: { Appearance.revision; return Appearance.font("callout", "regular") }
                }
                FitBreakdownView {
                    visible: root.face.breakdown !== undefined
                    face: root.face.breakdown || ({ rows: [], roughNote: "" })
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "downloadError"
                    visible: (root.face.downloadError || "").length > 0
                    text: root.face.downloadError || ""
                    color: BrutalPalette.warning
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    font: { Appearance.revision; return Appearance.font("callout", "regular") }
                }
            }
        }

        MarkdownView {
            objectName: "modelDescription"
            style: MarkdownStyle {
                dark: Appearance.dark
                highContrast: Appearance.highContrast
                accent: Appearance.accent
                textSize: Appearance.textSize
            }
            visible: root.face.descriptionIsMarkdown === true
            markdown: root.face.descriptionIsMarkdown ? root.face.description : ""
            Layout.fillWidth: true
        }
        Text {
            objectName: "modelShortDescription"
            visible: root.face.descriptionIsMarkdown !== true
            text: root.face.description || ""
            textFormat: Text.PlainText
            color: BrutalPalette.foreground
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Text {
            objectName: "viewOnHuggingFace"
            visible: (root.face.repoURL || "").length > 0
            text: "View on Hugging Face"
            color: BrutalPalette.link
            font: { Appearance.revision; return Appearance.font("callout", "semibold") }
            TapHandler { onTapped: root.screen.openLink(root.face.repoURL) }
        }
    }

    Dialog {
        id: removal
        objectName: "removalDialog"
        anchors.centerIn: parent
        modal: true
        title: root.face.removal ? root.face.removal.dialogTitle : ""
        Label { text: root.face.removal ? root.face.removal.message : ""; wrapMode: Text.Wrap }
        footer: DialogButtonBox {
            Button {
                text: root.face.removal ? root.face.removal.button : ""
                DialogButtonBox.buttonRole: Dialog.DestructiveRole
                onClicked: { root.screen.removeDetailModel(); removal.close() }
            }
            Button {
                text: "Cancel"
                DialogButtonBox.buttonRole: Dialog.RejectRole
                onClicked: removal.close()
            }
        }
    }
}
