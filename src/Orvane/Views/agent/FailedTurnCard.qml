// A turn that stopped early: what happened, how much it did, and the one
// action that carries on (Continue; after an engine failure Retry and the
// failure's recovery).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Agent

BrutalSurface {
    id: root
    objectName: "failedTurnCard"
    required property AgentLiveModel live

    fill: live.failedEngine ? Qt.rgba(1, 152 / 255, 69 / 255, 0.12) : BrutalPalette.card
    cornerRadius: 16
    shadow: 3
    lineWidth: 2
    implicitHeight: column.implicitHeight + 24

    ColumnLayout {
        id: column
        x: 12
        y: 12
        width: root.width - 24
        spacing: 8
        Row {
            spacing: 6
            readonly property color tone: root.live.failedEngine ? BrutalPalette.danger : BrutalPalette.ink
            Symbol { symbol: root.live.failedIcon; size: 15; colour: parent.tone; anchors.verticalCenter: parent.verticalCenter }
            Text {
                objectName: "failedTitle"
                text: root.live.failedTitle
                font: { Appearance.revision; return Appearance.font("callout", "semibold") }
                color: parent.tone
            }
        }
        TextEdit {
            objectName: "failedExplanation"
            Layout.fillWidth: true
            text: root.live.failedExplanation
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font: { Appearance.revision; return Appearance.font("callout") }
            color: BrutalPalette.mutedForeground
        }
        Text {
            objectName: "failedSummary"
            visible: root.live.summaryText.length > 0
            text: root.live.summaryText
            font: { Appearance.revision; return Appearance.font("caption", "medium") }
            color: BrutalPalette.mutedForeground
        }
        Row {
            spacing: 8
            BrutalButton {
                objectName: "retryButton"
                visible: root.live.failedEngine
                controlSize: "small"
                kind: "primary"
                text: qsTr("Retry")
                enabled: root.live.retryEnabled
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Send the conversation to the model again")
                onClicked: root.live.retry()
            }
            BrutalButton {
                objectName: "recoveryButton"
                visible: root.live.failedEngine
                controlSize: "small"
                kind: "secondary"
                text: root.live.recoveryTitle
                onClicked: root.live.recover()
            }
            BrutalButton {
                objectName: "continueButton"
                visible: !root.live.failedEngine
                controlSize: "small"
                kind: "primary"
                text: qsTr("Continue")
                enabled: root.live.hasChatModel
                onClicked: root.live.continueTurn()
            }
        }
    }
}
