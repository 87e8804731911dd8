// The setup checklist card at the foot of the thread sidebar: "Get started"
// with the chip of steps left (folding the list), the hide button, and one
// row per step of the mode; done rows are ticked, struck through and
// disabled. Drawn from its SetupChecklistCardModel's view.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Settings

Item {
    id: card
    objectName: "setupChecklistCard"
    required property SetupChecklistCardModel model
    readonly property var v: model.view
    visible: v.visible
    implicitWidth: Appearance.scaled(240)
    implicitHeight: visible ? box.implicitHeight + 20 : 0

    Rectangle {
        id: box
        x: 10
        y: 10
        width: card.width - 20
        implicitHeight: column.implicitHeight + 20
        radius: 12
        color: BrutalPalette.card
        border.width: 1
        border.color: Qt.rgba(BrutalPalette.ink.r, BrutalPalette.ink.g, BrutalPalette.ink.b, 0.25)

        ColumnLayout {
            id: column
            x: 10
            y: 10
            width: parent.width - 20
            spacing: 6

            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Item {
                    objectName: "setupChecklistHeader"
                    implicitWidth: header.implicitWidth
                    implicitHeight: header.implicitHeight
                    RowLayout {
                        id: header
                        spacing: 6
                        Symbol { objectName: "setupChevron"; symbol: card.v.chevron; size: Appearance.pointSize("caption2") }
                        Text {
                            text: "Get started"
                            font: { Appearance.revision; return Appearance.font("callout", "bold") }
                            color: BrutalPalette.foreground
                        }
                        Chip { objectName: "setupChip"; text: card.v.chip; tint: BrutalPalette.card }
                    }
                    TapHandler { onTapped: card.model.toggleExpanded() }
                }
                Item { Layout.fillWidth: true }
                AbstractButton {
                    objectName: "hideSetupList"
                    implicitWidth: 18
                    implicitHeight: 18
                    ToolTip.visible: hovered
                    ToolTip.text: "Hide this list"
                    Accessible.name: "Hide the setup list"
                    onClicked: card.model.hide()
                    contentItem: Symbol { symbol: "xmark"; size: 12; colour: BrutalPalette.mutedForeground }
                    background: Item {}
                }
            }

            Repeater {
                model: card.v.rows
                AbstractButton {
                    id: row
                    required property var modelData
                    objectName: "setupRow-" + modelData.id
                    Layout.fillWidth: true
                    enabled: !modelData.done
                    Accessible.name: modelData.title
                    Accessible.description: modelData.accessibleValue
                    onClicked: card.model.perform(modelData.id)
                    contentItem: RowLayout {
                        spacing: 8
                        Item {
                            implicitWidth: 16
                            implicitHeight: 16
                            Symbol {
                                anchors.centerIn: parent
                                symbol: row.modelData.symbol
                                size: 14
                                colour: row.modelData.done ? BrutalPalette.green : BrutalPalette.foreground
                            }
                        }
                        Text {
                            Layout.fillWidth: true
                            text: row.modelData.title
                            font: {
                                Appearance.revision
                                const f = Appearance.font("callout")
                                f.strikeout = row.modelData.done
                                return f
                            }
                            color: row.modelData.done ? BrutalPalette.mutedForeground : BrutalPalette.foreground
                        }
                    }
                    background: Item {}
                }
            }
        }
    }
}
