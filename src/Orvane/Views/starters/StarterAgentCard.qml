// One starter agent: its avatar, name, description, what it may access (the
// stronger access in orange) and what it is not for, with the caller's
// control at the right of the title row.
import QtQuick
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Empty

Rectangle {
    id: root
    required property var card
    default property alias trailing: trailingSlot.data

    implicitHeight: row.implicitHeight + 24
    radius: 12
    color: "transparent"
    border.width: 1
    border.color: Qt.rgba(BrutalPalette.ink.r, BrutalPalette.ink.g, BrutalPalette.ink.b, 0.25)
    Accessible.role: Accessible.Grouping
    Accessible.name: card.title

    RowLayout {
        id: row
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 12
        AgentAvatar {
            Layout.alignment: Qt.AlignTop
            avatar: root.card.avatar
            size: 30
            fallback: "\u{1F916}"
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                Text {
                    objectName: "starterTitle_" + root.card.name
                    Layout.fillWidth: true
                    text: root.card.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: BrutalPalette.foreground
                    font: { Appearance.revision; const f = Appearance.font("headline"); f.bold = true; return f }
                }
                Item {
                    id: trailingSlot
                    implicitWidth: childrenRect.width
                    implicitHeight: childrenRect.height
                }
            }
            Text {
                Layout.fillWidth: true
                text: root.card.description
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: BrutalPalette.mutedForeground
                font: { Appearance.revision; return Appearance.font("callout") }
            }
            Flow {
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: root.card.access
                    delegate: Chip {
                        required property var modelData
                        objectName: "access_" + modelData.title
                        text: modelData.title
                        symbol: modelData.symbol
                        tint: modelData.strong ? BrutalPalette.orange : BrutalPalette.card
                    }
                }
            }
            Text {
                objectName: "notFor_" + root.card.name
                visible: root.card.notFor.length > 0
                Layout.fillWidth: true
                text: root.card.notFor
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: BrutalPalette.mutedForeground
                font: { Appearance.revision; return Appearance.font("caption") }
            }
        }
    }
}
