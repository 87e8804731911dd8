// The first download step: the pick's progress bar and line with its
// status view, the load once it is in the library, what went wrong, the
// background upgrade, and the buttons for each phase.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.Models

StepLayout {
    id: root
    objectName: "downloadStep"
    readonly property var d: flow.download
    symbol: "arrow.down.circle"
    title: d.title ?? ""
    subtitle: d.subtitle ?? ""

    Row {
        objectName: "loadingRow"
        visible: root.d.loading === true
        width: parent.width
        spacing: 10
        BusyIndicator { width: 18; height: 18; running: parent.visible; anchors.verticalCenter: parent.verticalCenter }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 28
            wrapMode: Text.Wrap
            text: "Loading the model into memory. This can take up to a minute the first time."
            color: BrutalPalette.foreground
            font: { Appearance.revision; return Appearance.font("callout") }
        }
    }
    Item {
        objectName: "downloadedRow"
        visible: root.d.showsLoad === true
        width: parent.width
        implicitHeight: loadButton.implicitHeight
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "Downloaded and checked."
            color: BrutalPalette.foreground
            font: { Appearance.revision; return Appearance.font("callout") }
        }
        BrutalButton {
            id: loadButton
            objectName: "loadModelButton"
            anchors.right: parent.right
            text: "Load Model"
            onClicked: root.flow.downloadAction("load")
        }
    }
    Column {
        objectName: "progressSection"
        visible: root.d.hasJob === true
        width: parent.width
        spacing: 8
        BrutalProgressBar {
            objectName: "firstDownloadBar"
            width: parent.width
            value: root.d.fraction ?? 0
            fill: BrutalPalette.green
            barHeight: 16
        }
        Item {
            width: parent.width
            implicitHeight: Math.max(progressLine.implicitHeight, statusView.implicitHeight)
            Text {
                id: progressLine
                objectName: "progressText"
                anchors.verticalCenter: parent.verticalCenter
                text: root.d.progressText ?? ""
                color: BrutalPalette.mutedForeground
                font: { Appearance.revision; const f = Appearance.font("callout"); f.features = { "tnum": 1 }; return f }
            }
            DownloadStatusView {
                id: statusView
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: root.d.status !== undefined
                face: root.d.status ?? ({})
                onControl: (jobID, button) => root.flow.controlDownload(jobID, button)
            }
        }
        Text {
            visible: root.d.status !== undefined
            topPadding: 4
            width: parent.width
            wrapMode: Text.Wrap
            text: "You can close this window. Orvane keeps downloading in the background, and your model is ready next time you open it."
            color: BrutalPalette.mutedForeground
            font: { Appearance.revision; return Appearance.font("callout") }
        }
    }
    OfflineNotice {
        objectName: "downloadOfflineNotice"
        visible: root.d.offline === true
        flow: root.flow
        message: "Connect to the internet to download your first model."
    }
    Row {
        objectName: "downloadProblem"
        visible: root.d.offline !== true && (root.d.problem ?? "").length > 0
        width: parent.width
        spacing: 6
        Symbol { symbol: "exclamationmark.triangle.fill"; colour: BrutalPalette.warning }
        Text {
            objectName: "downloadProblemText"
            width: parent.width - 22
            wrapMode: Text.Wrap
            text: root.d.problem ?? ""
            color: BrutalPalette.warning
            font: { Appearance.revision; return Appearance.font("callout", "medium") }
        }
    }
    Text {
        objectName: "upgradeNote"
        visible: text.length > 0
        width: parent.width
        wrapMode: Text.Wrap
        text: root.d.upgradeNote ?? ""
        color: BrutalPalette.mutedForeground
        font: { Appearance.revision; return Appearance.font("callout") }
    }

    actions: Repeater {
        model: root.flow.downloadActions
        delegate: BrutalButton {
            id: actionButton
            required property var modelData
            objectName: "downloadAction_" + actionButton.modelData.id
            text: actionButton.modelData.title
            kind: actionButton.modelData.primary ? "primary" : "secondary"
            controlSize: "large"
            ToolTip.visible: hovered && actionButton.modelData.help.length > 0
            ToolTip.text: actionButton.modelData.help
            onClicked: root.flow.downloadAction(actionButton.modelData.id)
        }
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        // Only the shown step answers, also while the one before goes away.
        enabled: root.visible && root.flow?.step === "downloading"
        onActivated: {
            const list = root.flow.downloadActions
            for (let i = 0; i < list.length; ++i) {
                if (list[i].isDefault) {
                    root.flow.downloadAction(list[i].id)
                    return
                }
            }
        }
    }
}
