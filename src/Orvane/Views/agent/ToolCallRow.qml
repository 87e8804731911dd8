// One tool call as a small card with a disclosure: the tool's icon, a
// one-line title and the call's status (checkmark, chip or spinner); opened,
// the call's diff, a patch's files, the sub-agents it started and one box of
// live output, stored result or raw arguments.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Agent

BrutalSurface {
    id: root
    objectName: "toolCallRow"
    // The row's data (ToolCallsModel.rowMap) and the live section's model,
    // which writes sub-agent reports.
    property var row: ({})
    property AgentLiveModel live: null
    property bool expanded: false
    // A sub-agent's report to open beside the session.
    signal openReport(string path)

    readonly property font calloutFont: { Appearance.revision; return Appearance.font("callout", "medium") }
    readonly property color orange: Qt.rgba(1, 152 / 255, 69 / 255, 1)
    readonly property color coral: Qt.rgba(1, 124 / 255, 124 / 255, 1)

    fill: BrutalPalette.card
    cornerRadius: 10
    shadow: 0
    lineWidth: 1.5
    implicitHeight: content.implicitHeight + 12

    ColumnLayout {
        id: content
        x: 10
        y: 6
        width: root.width - 20
        spacing: 0

        AbstractButton {
            objectName: "toolCallDisclosure"
            Layout.fillWidth: true
            implicitHeight: contentItem.implicitHeight
            Accessible.name: root.row.title || ""
            onClicked: root.expanded = !root.expanded
            contentItem: RowLayout {
                spacing: 6
                Symbol {
                    symbol: root.expanded ? "chevron.down" : "chevron.right"
                    size: 10
                    colour: BrutalPalette.mutedForeground
                }
                Item {
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                    Symbol {
                        objectName: "toolCallIcon"
                        anchors.centerIn: parent
                        property string name: root.row.icon || ""
                        symbol: name
                        size: 13
                        colour: BrutalPalette.foreground
                    }
                }
                Text {
                    objectName: "toolCallTitle"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 4
                    text: root.row.title || ""
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    font: root.calloutFont
                    color: BrutalPalette.foreground
                }
                Symbol {
                    objectName: "toolCallDone"
                    visible: root.row.status === "done"
                    symbol: "checkmark"
                    size: 13
                    colour: BrutalPalette.success
                    Accessible.name: qsTr("Done")
                }
                Chip {
                    objectName: "toolCallChip"
                    visible: (root.row.chip || "").length > 0
                    text: root.row.chip || ""
                    tint: root.row.chipTint === "coral" ? root.coral : root.row.chipTint === "card" ? BrutalPalette.card : root.orange
                }
                BusyIndicator {
                    objectName: "toolCallProgress"
                    visible: root.row.status === "running"
                    running: visible
                    Layout.preferredWidth: 14
                    Layout.preferredHeight: 14
                }
            }
        }

        ColumnLayout {
            objectName: "toolCallContent"
            visible: root.expanded
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 6

            DiffView {
                objectName: "toolCallDiff"
                visible: root.row.hasDiff === true
                Layout.fillWidth: true
                rows: root.row.diffRows || []
                more: root.row.diffMore || ""
            }
            Repeater {
                model: root.row.patchFiles || []
                delegate: ColumnLayout {
                    required property var modelData
                    objectName: "patchPreviewRow"
                    Layout.fillWidth: true
                    spacing: 4
                    Text {
                        objectName: "patchPreviewTitle"
                        Layout.fillWidth: true
                        text: parent.modelData.title
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        font: { Appearance.revision; return Appearance.font("caption", "semibold") }
                        color: BrutalPalette.mutedForeground
                    }
                    DiffView {
                        visible: parent.modelData.hasDiff
                        Layout.fillWidth: true
                        rows: parent.modelData.diffRows
                        more: parent.modelData.diffMore
                    }
                }
            }
            Repeater {
                model: root.live ? (root.row.subSessions || []) : []
                delegate: SubSessionRow {
                    required property var modelData
                    Layout.fillWidth: true
                    live: root.live
                    index: modelData.index
                    task: modelData.task
                    hasSummary: modelData.hasSummary
                    summary: modelData.summary
                    onOpenReport: (path) => root.openReport(path)
                }
            }
            OutputBox {
                objectName: "toolCallLiveOutput"
                visible: root.row.hasLiveOutput === true
                Layout.fillWidth: true
                text: root.row.liveOutput || ""
            }
            OutputBox {
                objectName: "toolCallBox"
                visible: root.row.hasBox === true
                Layout.fillWidth: true
                text: root.row.box || ""
            }
        }
    }
}
