// One catalogue model as a card: name (with the pick tag), short
// description, format, size, quantisation, speed and capability chips, the
// fit badge and the variant's action. `face` comes from the view model.
// Where the card is too narrow for the fit and the action beside the
// details, they stand on a line of their own below them; the name and the
// pick tag wrap.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

BrutalCard {
    id: root
    property var face: ({})
    signal opened(string id)
    signal triggered(string id)
    signal control(string jobID, string button)

    objectName: "catalogueRow"
    fill: BrutalPalette.card
    shadow: 3
    implicitHeight: layout.implicitHeight + 28

    TapHandler { onTapped: root.opened(root.face.id) }

    // The details need about this much beside the fit and the action.
    readonly property real detailsMinimum: 220
    readonly property bool stacked: width - 28 < detailsMinimum + 12 + trail.implicitWidth

    GridLayout {
        id: layout
        objectName: "catalogueRowLayout"
        anchors.fill: parent
        anchors.margins: 14
        columns: root.stacked ? 1 : 2
        columnSpacing: 12
        rowSpacing: 10
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            WrappingRow {
                objectName: "catalogueRowTitle"
                spacing: 6
                Layout.fillWidth: true
                Text {
                    objectName: "catalogueRowName"
                    text: root.face.name || ""
                    wrapMode: Text.Wrap
                    color: BrutalPalette.foreground
                    font: { Appearance.revision; return Appearance.font("headline", "heavy") }
                }
                Chip {
                    visible: root.face.picked === true
                    text: "PICK FOR THIS COMPUTER"
                    symbol: "star.fill"
                    tint: BrutalPalette.accent
                    rotation: -2
                }
            }
            Text {
                text: root.face.shortDescription || ""
                color: BrutalPalette.mutedForeground
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                Layout.fillWidth: true
                font: { Appearance.revision; return Appearance.font("callout", "regular") }
            }
            Flow {
                spacing: 8
                Layout.fillWidth: true
                FormatBadge { visible: (root.face.format || "").length > 0; title: root.face.format || "" }
                Repeater {
                    model: [root.face.size, root.face.quant, root.face.speed].filter(t => t && t.length > 0)
                    Text {
                        required property string modelData
                        text: modelData
                        color: BrutalPalette.mutedForeground
                        font: { Appearance.revision; return Appearance.font("caption", "medium") }
                    }
                }
                CapabilityChips { face: root.face.chips || ({ chips: [], smallNote: "" }) }
            }
        }
        RowLayout {
            id: trail
            objectName: "catalogueRowTrail"
            spacing: 12
            Layout.alignment: root.stacked ? Qt.AlignLeft : Qt.AlignRight | Qt.AlignVCenter
            FitBadge {
                objectName: "catalogueRowFit"
                visible: (root.face.fit || "").length > 0
                label: root.face.fit || "runsGreat"
            }
            VariantActionButton {
                visible: root.face.action !== undefined
                face: root.face.action || ({})
                Layout.minimumWidth: 150
                onTriggered: root.triggered(root.face.id)
                onControl: (jobID, button) => root.control(jobID, button)
            }
        }
    }
}
