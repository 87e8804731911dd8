// A sheet of the agent views: one column on the background tone with 24
// points of margin, a fixed width, the title in the display face and a
// wrapping explanation in the muted tone, then the sheet's own blocks. It
// opens while `shown` holds; every way of closing it reports `dismissed`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design

Popup {
    id: root
    property bool shown: false
    property string title
    property string explanation
    property real sheetWidth: 520
    property real blockSpacing: 16
    default property alias blocks: column.data
    signal dismissed()

    modal: true
    focus: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    padding: 24
    width: sheetWidth + 2 * padding
    closePolicy: Popup.NoAutoClose
    background: Rectangle { color: BrutalPalette.background; border.width: 2; border.color: BrutalPalette.ink; radius: 12 }
    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onClosed: dismissed()

    contentItem: ColumnLayout {
        id: column
        objectName: root.objectName
        implicitWidth: root.sheetWidth
        spacing: root.blockSpacing
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Text {
                objectName: "sheetTitle"
                text: root.title
                font: { Appearance.revision; return Appearance.displayFont(24) }
                color: BrutalPalette.foreground
            }
            Text {
                objectName: "sheetExplanation"
                Layout.fillWidth: true
                visible: text.length > 0
                text: root.explanation
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: { Appearance.revision; return Appearance.font("callout") }
                color: BrutalPalette.mutedForeground
            }
        }
    }
}
