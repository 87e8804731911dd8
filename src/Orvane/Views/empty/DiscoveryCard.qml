// The tip of the day under an empty chat's starters: the tip's symbol on an
// accent tile, "Did you know?", its title and detail, and a button that
// stops tips. Says when it comes on screen, so the tip can be recorded.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

Item {
    id: root
    // {id, title, detail, symbol}
    property var tip: ({})
    property string dismissHelp
    signal shown()
    signal dismissed()

    implicitHeight: row.implicitHeight + 24
    Accessible.role: Accessible.Grouping
    Accessible.name: tip.title || ""

    Component.onCompleted: root.shown()

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: "transparent"
        border.width: 1
        border.color: Qt.rgba(BrutalPalette.ink.r, BrutalPalette.ink.g, BrutalPalette.ink.b, 0.25)
    }
    RowLayout {
        id: row
        x: 12
        y: 12
        width: root.width - 24
        spacing: 12
        BrutalSurface {
            fill: BrutalPalette.accent
            cornerRadius: 8
            shadow: 0
            lineWidth: 1.5
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
            Layout.alignment: Qt.AlignTop
            Symbol {
                anchors.centerIn: parent
                symbol: root.tip.symbol || ""
                size: Appearance.pointSize("callout")
                colour: BrutalPalette.fixedInk
            }
        }
        Column {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 3
            Text {
                width: parent.width
                text: "Did you know?"
                color: BrutalPalette.mutedForeground
                font: { Appearance.revision; return Appearance.font("caption", "bold") }
            }
            Text {
                objectName: "tipTitle"
                width: parent.width
                text: root.tip.title || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: BrutalPalette.foreground
                font: { Appearance.revision; return Appearance.font("callout", "bold") }
            }
            Text {
                objectName: "tipDetail"
                width: parent.width
                text: root.tip.detail || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: BrutalPalette.mutedForeground
                font: { Appearance.revision; return Appearance.font("callout") }
            }
        }
        DismissButton {
            objectName: "tipDismissButton"
            Layout.alignment: Qt.AlignTop
            help: root.dismissHelp
            onClicked: root.dismissed()
        }
    }
}
