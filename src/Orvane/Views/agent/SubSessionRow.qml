// One sub-agent of a tool call: its number and task, a spinner while it
// works, and once it reported, its summary and "Open in Side Tab", which
// writes the report and asks the host to open it beside the session (when
// the report cannot be written, the row opens in place instead).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Agent

ColumnLayout {
    id: root
    objectName: "subSessionRow"
    required property AgentLiveModel live
    property int index
    property string task
    property bool hasSummary: false
    property string summary
    property bool expanded: false
    // The host opens the written report as a workspace tab on the trailing side.
    signal openReport(string path)
    spacing: 6

    RowLayout {
        Layout.leftMargin: 8
        spacing: 6
        enabled: root.hasSummary
        Item {
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
            Symbol { anchors.centerIn: parent; symbol: "point.3.connected.trianglepath.dotted"; size: 13; colour: BrutalPalette.foreground }
        }
        Text {
            objectName: "subSessionLabel"
            Layout.fillWidth: true
            text: root.live.subSessionLabel(root.index, root.task)
            elide: Text.ElideRight
            maximumLineCount: 1
            font: { Appearance.revision; return Appearance.font("callout") }
            color: BrutalPalette.foreground
            TapHandler { enabled: root.hasSummary; onTapped: root.expanded = !root.expanded }
        }
        Symbol {
            visible: root.hasSummary
            symbol: "checkmark"
            size: 13
            colour: BrutalPalette.success
            Accessible.name: qsTr("Done")
        }
        BusyIndicator { visible: !root.hasSummary; running: visible; Layout.preferredWidth: 12; Layout.preferredHeight: 12 }
    }
    OutputBox {
        Layout.fillWidth: true
        Layout.leftMargin: 8
        visible: root.expanded && root.hasSummary
        text: root.summary
    }
    BrutalGhostButton {
        objectName: "openInSideTab"
        Layout.leftMargin: 8
        visible: root.expanded && root.hasSummary
        text: qsTr("Open in Side Tab")
        ToolTip.visible: hovering
        ToolTip.text: qsTr("Shows this sub-agent's report in a tab you can split next to the session.")
        onClicked: {
            const path = root.live.writeSubSessionReport(root.index, root.task, root.summary)
            if (path.length > 0) root.openReport(path)
            else root.expanded = true
        }
    }
}
