// The computer summary: chip, memory and free disk rows with the memory
// message on one card, and "Continue" (Return) on to the mode step.
pragma ComponentBehavior: Bound
import QtQuick
import Orvane.Design

StepLayout {
    id: root
    objectName: "summaryStep"
    symbol: "laptopcomputer"
    title: "Your computer"

    BrutalSurface {
        width: parent.width
        implicitHeight: rows.implicitHeight + 40
        fill: BrutalPalette.card
        cornerRadius: 16
        shadow: 4
        lineWidth: 2
        Column {
            id: rows
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 12
            Repeater {
                model: root.flow.summaryRows
                delegate: Row {
                    id: summaryRow
                    required property var modelData
                    objectName: "summaryRow_" + summaryRow.modelData.title
                    spacing: 6
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: summaryRow.modelData.symbol
                        colour: BrutalPalette.mutedForeground
                        size: { Appearance.revision; return Appearance.pointSize("body") }
                    }
                    Text {
                        text: summaryRow.modelData.title
                        color: BrutalPalette.mutedForeground
                        font: { Appearance.revision; return Appearance.font("body", "medium") }
                    }
                    TextEdit {
                        objectName: "summaryValue"
                        readOnly: true
                        selectByMouse: true
                        text: summaryRow.modelData.value
                        color: BrutalPalette.foreground
                        font: { Appearance.revision; return Appearance.font("body", "bold") }
                    }
                }
            }
            Rectangle { width: parent.width; height: 1.5; color: BrutalPalette.ink }
            Text {
                objectName: "memoryMessage"
                width: parent.width
                text: root.flow.memoryMessage
                wrapMode: Text.Wrap
                color: BrutalPalette.mutedForeground
                font: { Appearance.revision; return Appearance.font("body") }
            }
        }
    }

    actions: BrutalButton {
        objectName: "continueButton"
        text: "Continue"
        controlSize: "large"
        onClicked: root.flow.goTo("mode")
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        // Only the shown step answers, also while the one before goes away.
        enabled: root.visible && root.flow?.step === "mac"
        onActivated: root.flow.goTo("mode")
    }
}
