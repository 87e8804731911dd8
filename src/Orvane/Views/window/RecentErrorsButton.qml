// The recent errors on the status line: the count, and a popover above it
// listing them newest first with each one's recovery and "Copy Details".
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views

BrutalGhostButton {
    id: button
    // The status strip's view model (StatusStripModel).
    required property StatusStripModel strip
    readonly property int count: strip.recentErrors.length
    property alias showing: popover.visible

    visible: count > 0
    text: "" + count
    font: { Appearance.revision; return Appearance.font("caption", "semibold") }
    Accessible.name: "Recent errors, " + count
    ToolTip.visible: hovered && !popover.visible
    ToolTip.text: "Recent errors"
    onClicked: popover.visible ? popover.close() : popover.open()

    // Made at once (its parts name each other by id), as it always was.
    contentItem: Row { // qmllint disable deferred-property-id
        spacing: 3
        Symbol {
            id: clock
            anchors.verticalCenter: parent.verticalCenter
            symbol: "clock.arrow.circlepath"
            visible: loaded
            size: button.font.pixelSize > 0 ? button.font.pixelSize : 12
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            visible: !clock.loaded
            text: "\u27f2"
            font: button.font
            color: BrutalPalette.mutedForeground
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            font: button.font
            color: BrutalPalette.mutedForeground
        }
    }

    Popup {
        id: popover
        objectName: "recentErrorsPopover"
        y: -height - 4
        width: 360
        padding: 14
        background: BrutalSurface { fill: BrutalPalette.card }

        // Made at once (its parts name each other by id), as it always was.
        contentItem: ColumnLayout { // qmllint disable deferred-property-id
            spacing: 10
            RowLayout {
                Layout.fillWidth: true
                Label {
                    text: "Recent errors"
                    font: { Appearance.revision; return Appearance.font("headline", "bold") }
                    color: BrutalPalette.foreground
                }
                Item { Layout.fillWidth: true }
                BrutalGhostButton {
                    objectName: "clearRecentErrors"
                    text: "Clear"
                    onClicked: { button.strip.clearRecentErrors(); popover.close() }
                }
            }
            ScrollView {
                id: scroller
                objectName: "recentErrorsList"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(entries.implicitHeight, 320)
                clip: true
                ScrollBar.vertical.policy: entries.implicitHeight > 320 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                ColumnLayout {
                    id: entries
                    width: scroller.availableWidth
                    spacing: 10
                    Repeater {
                        model: button.strip.recentErrors
                        delegate: ColumnLayout {
                            id: errorRow
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 4
                            Label {
                                text: errorRow.modelData.time
                                font: { Appearance.revision; return Appearance.font("caption", "semibold") }
                                color: BrutalPalette.mutedForeground
                            }
                            TextEdit {
                                Layout.fillWidth: true
                                text: errorRow.modelData.message
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.Wrap
                                font: { Appearance.revision; return Appearance.font("callout") }
                                color: BrutalPalette.foreground
                            }
                            RowLayout {
                                spacing: 8
                                BrutalButton {
                                    objectName: "recentRecovery"
                                    kind: "secondary"
                                    controlSize: "small"
                                    text: errorRow.modelData.recoveryTitle
                                    onClicked: {
                                        const id = errorRow.modelData.id
                                        popover.close()
                                        button.strip.performRecentRecovery(id)
                                    }
                                }
                                BrutalGhostButton {
                                    objectName: "recentCopyDetails"
                                    text: "Copy Details"
                                    onClicked: button.strip.copyRecentDetails(errorRow.modelData.id)
                                }
                            }
                            Rectangle { Layout.fillWidth: true; height: 1; color: BrutalPalette.mutedForeground; opacity: 0.4 }
                        }
                    }
                }
            }
        }
    }
}
