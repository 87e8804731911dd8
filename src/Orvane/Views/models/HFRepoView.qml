// One Hugging Face repository: its name, facts (licence, architecture,
// longest context, link), gated, engine and projector notes, then its file
// groups with size, facts, small-for-coding chip, fit badge and action.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design

ListView {
    id: root
    property var face: ({})
    signal openLink(string url)
    signal triggered(string variantID)
    signal control(string jobID, string button)

    objectName: "hfRepo"
    clip: true
    spacing: 8
    leftMargin: 16
    rightMargin: 16
    topMargin: 16
    model: root.face.groups || []

    // The list's header is made from a component of this file, which Qt 6.4
    // does not make when the component is bound to its file (ComponentBehavior:
    // Bound), as the linter asks for to check the lookups of the file's ids in it
    // and in the delegates; the block that holds them is marked.
    // qmllint disable unqualified
    header: ColumnLayout {
        width: root.width - 32
        spacing: 4
        Text {
            objectName: "hfRepoTitle"
            text: root.face.title || ""
            elide: Text.ElideMiddle
            color: BrutalPalette.foreground
            Layout.fillWidth: true
            font: { Appearance.revision; return Appearance.displayFont(24) }
        }
        Flow {
            spacing: 10
            Layout.fillWidth: true
            Repeater {
                model: [
                    { text: root.face.licence || "", link: root.face.licenceLink || "" },
                    { text: root.face.architecture || "", link: "" },
                    { text: root.face.maxContext || "", link: "" },
                    { text: "Open on Hugging Face", link: root.face.pageURL || "" }
                ].filter(f => f.text.length > 0)
                Text {
                    id: entry
                    required property var modelData
                    text: modelData.text
                    color: modelData.link.length > 0 ? BrutalPalette.link : BrutalPalette.mutedForeground
                    font: { Appearance.revision; return Appearance.font("callout", "medium") }
                    TapHandler { enabled: entry.modelData.link.length > 0; onTapped: root.openLink(entry.modelData.link) }
                }
            }
        }
        RowLayout {
            visible: (root.face.gatedNote || "").length > 0
            Text {
                text: root.face.gatedNote || ""
                color: BrutalPalette.warning
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                font: { Appearance.revision; return Appearance.font("callout", "regular") }
            }
            Text {
                text: "Accept Licence"
                color: BrutalPalette.link
                TapHandler { onTapped: root.openLink(root.face.pageURL) }
            }
        }
        Text {
            visible: (root.face.engineNote || "").length > 0
            text: root.face.engineNote || ""
            color: BrutalPalette.warning
            font: { Appearance.revision; return Appearance.font("callout", "regular") }
        }
        Text {
            objectName: "hfProjectorNote"
            visible: (root.face.projectorNote || "").length > 0
            text: root.face.projectorNote || ""
            color: BrutalPalette.mutedForeground
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            font: { Appearance.revision; return Appearance.font("caption", "regular") }
        }
        Text {
            text: "Files"
            topPadding: 12
            color: BrutalPalette.foreground
            font: { Appearance.revision; return Appearance.font("headline", "heavy") }
        }
        Text {
            objectName: "hfNoFiles"
            visible: (root.face.emptyText || "").length > 0
            text: root.face.emptyText || ""
            color: BrutalPalette.mutedForeground
        }
    }

    delegate: BrutalCard {
        id: card
        required property var modelData
        width: root.width - 35
        implicitHeight: rowLayout.implicitHeight + 28
        fill: BrutalPalette.card
        shadow: 3
        RowLayout {
            id: rowLayout
            anchors.fill: parent
            anchors.margins: 14
            spacing: 10
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Text {
                    text: card.modelData.name
                    elide: Text.ElideMiddle
                    color: BrutalPalette.foreground
                    Layout.fillWidth: true
                    font: { Appearance.revision; return Appearance.font("headline", "heavy") }
                }
                Flow {
                    spacing: 6
                    Layout.fillWidth: true
                    Repeater {
                        model: card.modelData.facts
                        Text {
                            required property var modelData
                            text: modelData.text
                            color: modelData.warning ? BrutalPalette.warning : BrutalPalette.mutedForeground
                            font: { Appearance.revision; return Appearance.font("caption", "medium") }
                        }
                    }
                }
            }
            SmallForCodingChip { visible: card.modelData.smallNote.length > 0; note: card.modelData.smallNote }
            FitBadge {
                label: card.modelData.fit
                HoverHandler { id: fitHover }
                ToolTip.visible: fitHover.hovered
                ToolTip.text: card.modelData.fitTooltip
            }
            VariantActionButton {
                visible: card.modelData.action !== undefined
                face: card.modelData.action || ({})
                Layout.minimumWidth: 150
                onTriggered: root.triggered(card.modelData.variantID)
                onControl: (jobID, button) => root.control(jobID, button)
            }
        }
    }
    // qmllint enable unqualified
}
