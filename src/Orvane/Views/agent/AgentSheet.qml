// A sheet of the agent views: one column on the background tone with 24
// points of margin, a fixed width, the title in the display face and a
// wrapping explanation in the muted tone, then the sheet's own blocks. It
// opens while `shown` holds; every way of closing it reports `dismissed`.
// Given an `area` (the chat column), it stands centred across it and no
// wider than it; else it is centred on the window.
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
    property Item area: null
    default property alias blocks: column.data
    signal dismissed()
    // The area's place in the overlay, read again whenever the sheet opens or
    // the window's size changes.
    property rect areaBox: Qt.rect(0, 0, 0, 0)
    readonly property real areaMargin: 12

    function placeInArea() {
        if (!area || !parent) return
        const corner = area.mapToItem(parent, 0, 0)
        areaBox = Qt.rect(corner.x, corner.y, area.width, area.height)
    }

    modal: true
    focus: true
    parent: Overlay.overlay
    padding: 24
    width: area ? Math.min(sheetWidth + 2 * padding, Math.max(0, areaBox.width - 2 * areaMargin))
                : sheetWidth + 2 * padding
    x: area ? areaBox.x + (areaBox.width - width) / 2 : (parent ? (parent.width - width) / 2 : 0)
    y: parent ? (parent.height - height) / 2 : 0
    onAboutToShow: placeInArea()
    Connections {
        target: root.parent
        function onWidthChanged() { root.placeInArea() }
        function onHeightChanged() { root.placeInArea() }
    }
    closePolicy: Popup.NoAutoClose
    background: Rectangle { color: BrutalPalette.background; border.width: 2; border.color: BrutalPalette.ink; radius: 12 }
    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onClosed: dismissed()

    // The blocks go into the column by its id, so it is made with the sheet
    // rather than deferred as a content item without one would be.
    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        id: column
        objectName: root.objectName
        implicitWidth: root.width - 2 * root.padding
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
