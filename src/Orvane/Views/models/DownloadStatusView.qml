// Where one download stands: a spinner with "Waiting…" or "Checking…", the
// bar with its percentage and a pause button, the paused bar with "Resume",
// or the warning with the failure and "Retry". `face` comes from the view
// model; `control(jobID, button)` asks for pause, resume or retry.
import QtQuick
import QtQuick.Controls
import Orvane.Design

Row {
    id: root
    property var face: ({})
    signal control(string jobID, string button)

    objectName: "downloadStatus"
    spacing: 8
    readonly property bool spinning: face.kind === "waiting" || face.kind === "checking"
    readonly property bool hasBar: face.kind === "progress" || face.kind === "paused"

    BusyIndicator {
        visible: root.spinning
        running: visible
        width: 18
        height: 18
        anchors.verticalCenter: parent.verticalCenter
    }
    BrutalProgressBar {
        objectName: "downloadStatusBar"
        visible: root.hasBar
        value: root.face.fraction
        fill: root.face.barFill === "yellow" ? "#FFD32E" : "#33E78C"
        barHeight: 12
        width: root.face.barWidth || 60
        anchors.verticalCenter: parent.verticalCenter
    }
    Symbol {
        visible: root.face.kind === "failed"
        symbol: "exclamationmark.triangle.fill"
        colour: BrutalPalette.warning
        anchors.verticalCenter: parent.verticalCenter
        Accessible.name: "Download failed"
        HoverHandler { id: failHover }
        ToolTip.visible: failHover.hovered
        ToolTip.text: root.face.help || ""
    }
    Text {
        objectName: "downloadStatusPercent"
        visible: root.face.kind === "progress"
        text: root.face.percent || ""
        color: BrutalPalette.mutedForeground
        font: { Appearance.revision; const f = Appearance.font("callout", "semibold"); return f }
        anchors.verticalCenter: parent.verticalCenter
    }
    Text {
        objectName: "downloadStatusText"
        visible: text.length > 0
        text: root.face.text || ""
        width: Math.min(implicitWidth, 320)
        maximumLineCount: 2
        wrapMode: Text.Wrap
        elide: Text.ElideRight
        color: BrutalPalette.mutedForeground
        font: { Appearance.revision; return Appearance.font("callout", "regular") }
        anchors.verticalCenter: parent.verticalCenter
    }
    BrutalGhostButton {
        objectName: "downloadPauseButton"
        visible: root.face.button === "pause"
        text: ""
        width: 24
        height: 24
        Accessible.name: "Pause"
        ToolTip.visible: hovered
        ToolTip.text: "Pause"
        anchors.verticalCenter: parent.verticalCenter
        onClicked: root.control(root.face.jobID, "pause")
        Symbol { anchors.centerIn: parent; symbol: "pause.fill"; size: 12 }
    }
    BrutalButton {
        objectName: "downloadStatusButton"
        visible: root.face.button === "resume" || root.face.button === "retry"
        text: root.face.buttonTitle || ""
        kind: root.face.button === "retry" ? "primary" : "secondary"
        controlSize: root.face.buttonSize || "small"
        anchors.verticalCenter: parent.verticalCenter
        onClicked: root.control(root.face.jobID, root.face.button)
    }
}
