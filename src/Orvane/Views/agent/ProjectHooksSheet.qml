// The project's hooks: each hook with its trigger, time limit and command,
// the file's problems, the note about the answer, and "Don’t Allow" (also
// Escape) and "Allow These Hooks". Any other way of closing stores nothing.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Agent

AgentSheet {
    id: root
    objectName: "projectHooksSheet"
    required property ProjectHooksModel hooks
    readonly property var face: hooks.face
    shown: face.showSheet === true
    sheetWidth: 560
    blockSpacing: 14
    title: qsTr("Hooks from This Project")
    explanation: face.explanation || ""
    onDismissed: if (face.showSheet) hooks.setShowSheet(false)

    Shortcut {
        // Qt 6.4's linter does not find the StandardKey enumeration that Qt
        // Quick exports; it is there when the file runs.
        sequences: [StandardKey.Cancel] // qmllint disable unqualified
        enabled: root.opened
        onActivated: root.hooks.answer(false)
    }

    ScrollView {
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(280, hookColumn.implicitHeight)
        ScrollBar.vertical.policy: ScrollBar.AsNeeded
        ColumnLayout {
            id: hookColumn
            width: root.sheetWidth
            spacing: 8
            Repeater {
                model: root.face.hooks || []
                delegate: Rectangle {
                    id: entry
                    required property var modelData
                    objectName: "hookRow"
                    Layout.fillWidth: true
                    implicitHeight: hookLines.implicitHeight + 16
                    color: BrutalPalette.card
                    radius: 8
                    border.width: 1.5
                    border.color: BrutalPalette.ink
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData.header + " " + modelData.command
                    ColumnLayout {
                        id: hookLines
                        x: 8
                        y: 8
                        width: parent.width - 16
                        spacing: 4
                        Text {
                            objectName: "hookHeader"
                            Layout.fillWidth: true
                            text: entry.modelData.header
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font: { Appearance.revision; return Appearance.font("caption", "semibold") }
                            color: BrutalPalette.mutedForeground
                        }
                        TextEdit {
                            objectName: "hookCommand"
                            Layout.fillWidth: true
                            text: entry.modelData.command
                            textFormat: TextEdit.PlainText
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            font.family: "monospace"
                            font.pointSize: Appearance.textPoints(Appearance.scaled(12))
                            color: BrutalPalette.foreground
                        }
                    }
                }
            }
            Repeater {
                model: root.face.problems || []
                delegate: RowLayout {
                    required property string modelData
                    objectName: "hookProblemRow"
                    Layout.fillWidth: true
                    spacing: 6
                    Symbol { symbol: "exclamationmark.triangle"; size: 12; colour: BrutalPalette.warning }
                    Text {
                        objectName: "hookProblemText"
                        Layout.fillWidth: true
                        text: parent.modelData
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: { Appearance.revision; return Appearance.font("caption") }
                        color: BrutalPalette.warning
                    }
                }
            }
        }
    }
    Text {
        objectName: "hooksNote"
        Layout.fillWidth: true
        text: root.face.note || ""
        wrapMode: Text.Wrap
        font: { Appearance.revision; return Appearance.font("caption") }
        color: BrutalPalette.mutedForeground
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        Item { Layout.fillWidth: true }
        BrutalButton {
            objectName: "denyHooksButton"
            kind: "secondary"
            text: qsTr("Don\u2019t Allow")
            onClicked: root.hooks.answer(false)
        }
        BrutalButton {
            objectName: "allowHooksButton"
            kind: "primary"
            enabled: root.face.allowEnabled === true
            text: qsTr("Allow These Hooks")
            onClicked: root.hooks.answer(true)
        }
    }
}
