// The project hooks line under the folder bar: the request while the
// project's hooks wait for an answer, the answer once given, nothing when the
// project has no hooks or outside power mode; it presents the hooks sheet.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Agent

Item {
    id: root
    objectName: "projectHooksNotice"
    required property AgentViewsModel views
    readonly property ProjectHooksModel hooks: views.projectHooks
    readonly property var face: hooks.face
    readonly property string trust: face.trust || "none"
    visible: trust !== "none"
    implicitHeight: visible ? Math.max(requestRow.implicitHeight, answerRow.implicitHeight) : 0

    RowLayout {
        id: requestRow
        objectName: "hooksRequestRow"
        visible: root.trust === "pending"
        width: root.width
        spacing: 8
        Symbol { symbol: "exclamationmark.shield.fill"; size: 13; colour: BrutalPalette.warning }
        Text {
            objectName: "hooksRequestText"
            Layout.fillWidth: true
            text: root.face.requestText || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            font: { Appearance.revision; return Appearance.font("caption", "semibold") }
            color: BrutalPalette.warning
        }
        Item { Layout.minimumWidth: 4 }
        BrutalButton {
            objectName: "hooksReviewButton"
            kind: "secondary"
            controlSize: "small"
            text: qsTr("Review\u2026")
            ToolTip.visible: hovered
            ToolTip.text: qsTr("See the commands before deciding")
            onClicked: root.hooks.review()
        }
    }
    RowLayout {
        id: answerRow
        objectName: "hooksAnswerRow"
        visible: root.trust === "allowed" || root.trust === "declined"
        width: root.width
        spacing: 6
        Text {
            objectName: "hooksAnswerText"
            text: root.face.answerText || ""
            font: { Appearance.revision; return Appearance.font("caption", "medium") }
            color: BrutalPalette.mutedForeground
        }
        BrutalGhostButton {
            objectName: "hooksChangeAnswerButton"
            text: qsTr("Review\u2026")
            ToolTip.visible: hovering
            ToolTip.text: qsTr("See the project's hooks and change your answer")
            onClicked: root.hooks.review()
        }
        Item { Layout.fillWidth: true }
    }

    ProjectHooksSheet {
        hooks: root.hooks
    }
}
