// The request log sheet: the title, the server's recent requests newest
// first (statuses from 400 on in the danger colour), the usage of today, the
// last 7 and the last 30 days with today's busiest models, and the footer
// with the privacy note, "Clear Usage", "Clear Log" and "Done". It is shown
// while its model is; "Done", Return and Escape close it.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Developer

Popup {
    id: root
    objectName: "requestLogSheet"
    // The RequestLogSheetModel.
    required property RequestLogSheetModel sheet
    readonly property var v: sheet ? sheet.view : ({})

    modal: true
    focus: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    padding: 24
    width: Math.max(720, Math.min(parent ? parent.width - 40 : 720, 860)) + 2 * padding
    height: Math.max(400, Math.min(parent ? parent.height - 40 : 400, 620)) + 2 * padding
    closePolicy: Popup.CloseOnEscape
    readonly property bool shown: sheet !== null && sheet.shown === true
    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    // Closed by Escape, or gone with its page or window: the model learns
    // the sheet is gone, so that it is not shown again unasked.
    onClosed: if (sheet && sheet.shown) sheet.done()
    Component.onDestruction: if (sheet && sheet.shown) sheet.done()
    background: Rectangle { color: BrutalPalette.background; border.width: 2; border.color: BrutalPalette.ink; radius: 12 }

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.opened
        onActivated: root.sheet.done()
    }

    // A cell of the table: the columns' widths, -1 for the two that share
    // what is left.
    component LogCell: Text {
        property int column: 0
        readonly property real fixedWidth: [80, 90, -1, -1, 50, 80][column]
        Layout.preferredWidth: fixedWidth > 0 ? fixedWidth : 100
        Layout.minimumWidth: fixedWidth > 0 ? fixedWidth : 0
        Layout.maximumWidth: fixedWidth > 0 ? fixedWidth : Infinity
        Layout.fillWidth: fixedWidth <= 0
        elide: Text.ElideRight
        textFormat: Text.PlainText
        font: { Appearance.revision; return Appearance.font("callout") }
        color: BrutalPalette.foreground
    }

    component UsageLine: RowLayout {
        property string label
        property string value
        property color tone: BrutalPalette.foreground
        spacing: 8
        Text {
            Layout.preferredWidth: 150
            text: parent.label
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font: { Appearance.revision; return Appearance.font("callout") }
            color: parent.tone
        }
        Text {
            Layout.fillWidth: true
            text: parent.value
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font: { Appearance.revision; return Appearance.font("callout") }
            color: parent.tone
        }
    }

    // A row of the table (a component of its own: no ids under the sheet's
    // deferred content item).
    component LogRow: RowLayout {
        id: logRow
        required property var modelData
        objectName: "requestLogRow"
        width: ListView.view.width
        spacing: 8
        LogCell { column: 0; text: logRow.modelData.time }
        LogCell { column: 1; text: logRow.modelData.client }
        LogCell { column: 2; text: logRow.modelData.request; font.family: "monospace" }
        LogCell { column: 3; text: logRow.modelData.model }
        LogCell {
            objectName: "requestLogStatus"
            column: 4
            text: logRow.modelData.status
            color: logRow.modelData.failed ? BrutalPalette.danger : BrutalPalette.foreground
        }
        LogCell { column: 5; text: logRow.modelData.timeTaken }
    }

    contentItem: ColumnLayout {
        spacing: 14

        Text {
            objectName: "requestLogTitle"
            text: qsTr("Request Log")
            font: {
                Appearance.revision
                const f = Appearance.displayFont(24)
                f.letterSpacing = -0.48
                return f
            }
            color: BrutalPalette.foreground
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 120
            color: BrutalPalette.card
            border.width: 1.5
            border.color: BrutalPalette.ink
            radius: 8
            clip: true
            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 8
                spacing: 4
                RowLayout {
                    objectName: "requestLogHeader"
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: [qsTr("Time"), qsTr("Client"), qsTr("Request"), qsTr("Model"), qsTr("Status"),
                                qsTr("Time taken")]
                        delegate: LogCell {
                            required property var modelData
                            required property int index
                            column: index
                            text: modelData
                            font: { Appearance.revision; return Appearance.font("callout", "semibold") }
                            color: BrutalPalette.mutedForeground
                        }
                    }
                }
                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: BrutalPalette.ink; opacity: 0.3 }
                ListView {
                    objectName: "requestLogTable"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    spacing: 2
                    model: root.v.rows || []
                    ScrollBar.vertical: ScrollBar {}
                    delegate: LogRow {}
                }
            }
        }

        ColumnLayout {
            objectName: "usageSummary"
            Layout.fillWidth: true
            spacing: 4
            Text {
                text: qsTr("Usage")
                font: { Appearance.revision; return Appearance.font("headline", "bold") }
                color: BrutalPalette.foreground
            }
            Repeater {
                model: root.v.periods || []
                delegate: UsageLine {
                    required property var modelData
                    objectName: "usagePeriod"
                    Layout.fillWidth: true
                    label: qsTr(modelData.label)
                    value: modelData.value
                }
            }
            Repeater {
                model: root.v.modelRows || []
                delegate: UsageLine {
                    required property var modelData
                    objectName: "usageModelRow"
                    Layout.fillWidth: true
                    label: modelData.label
                    value: modelData.value
                    tone: BrutalPalette.mutedForeground
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                Layout.fillWidth: true
                text: qsTr("Contents of requests are never logged.")
                wrapMode: Text.Wrap
                font: { Appearance.revision; return Appearance.font("caption") }
                color: BrutalPalette.mutedForeground
            }
            BrutalButton {
                objectName: "clearUsageButton"
                kind: "secondary"
                text: qsTr("Clear Usage")
                enabled: root.v.canClearUsage === true
                onClicked: root.sheet.clearUsage()
            }
            BrutalButton {
                objectName: "clearLogButton"
                kind: "secondary"
                text: qsTr("Clear Log")
                enabled: root.v.canClearLog === true
                onClicked: root.sheet.clearLog()
            }
            BrutalButton {
                objectName: "requestLogDoneButton"
                kind: "primary"
                text: qsTr("Done")
                onClicked: root.sheet.done()
            }
        }
    }
}
