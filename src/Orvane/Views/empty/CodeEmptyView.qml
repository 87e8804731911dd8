// Code mode without a selected session: the way to a first project, or to a
// new session in the current one, and the reason (with its way out) when
// the loaded model cannot run the coding agent.
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.Empty

Rectangle {
    id: root
    // CodeEmptyModel.
    required property CodeEmptyModel model

    color: BrutalPalette.background

    Flickable {
        id: flick
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 64)
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        Column {
            id: column
            objectName: "codeEmptyColumn"
            x: 32
            y: Math.max(32, (flick.height - implicitHeight) / 2)
            width: Math.max(flick.width - 64, 0)
            spacing: 18

            EmptyHero {
                objectName: "codeHero"
                anchors.horizontalCenter: parent.horizontalCenter
                available: column.width
                // A short window: no art; what still does not fit scrolls.
                compact: flick.height < 400
                eyebrow: root.model.eyebrow
                fill: BrutalPalette.teal
                title: root.model.title
                detail: root.model.detail
            }

            // No project yet.
            BrutalButton {
                objectName: "addProjectButton"
                visible: !root.model.hasProjects
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Add Project\u2026"
                kind: "primary"
                controlSize: "large"
                onClicked: root.model.addProject()
            }
            BrutalButton {
                objectName: "newDocumentProjectButton"
                visible: !root.model.hasProjects
                anchors.horizontalCenter: parent.horizontalCenter
                text: "New Document Project"
                kind: "secondary"
                controlSize: "large"
                onClicked: root.model.newDocumentProject()
            }
            Text {
                objectName: "codeEmptyNote"
                visible: !root.model.hasProjects
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, column.width)
                text: root.model.note
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: BrutalPalette.mutedForeground
                font: { Appearance.revision; return Appearance.font("caption") }
            }

            // At least one project.
            Row {
                objectName: "sessionButtons"
                visible: root.model.hasProjects
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 12
                BrutalButton {
                    objectName: "newSessionButton"
                    text: "New Session"
                    kind: "primary"
                    controlSize: "large"
                    onClicked: root.model.newSession()
                }
                BrutalButton {
                    objectName: "addAnotherProjectButton"
                    text: "Add Project\u2026"
                    kind: "secondary"
                    controlSize: "large"
                    onClicked: root.model.addProject()
                }
            }

            // Why the loaded model cannot code, and the way to one that can.
            Column {
                objectName: "codingNotice"
                visible: root.model.reason.length > 0
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(440, column.width)
                topPadding: 8
                spacing: 8
                Text {
                    objectName: "codingReason"
                    width: parent.width
                    text: root.model.reason
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: BrutalPalette.mutedForeground
                    font: { Appearance.revision; return Appearance.font("callout", "semibold") }
                }
                BrutalButton {
                    objectName: "codingReasonButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: root.model.reasonButton
                    kind: "secondary"
                    onClicked: root.model.pressReasonButton()
                }
            }
        }
    }
}
