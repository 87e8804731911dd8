// The plan history: the session's plan versions newest first beside the
// shown version's text or its changes, Copy, Save All as Markdown, and "Use
// This Version…", which asks first and closes the sheet once the version
// waits again.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Agent

AgentSheet {
    id: root
    objectName: "planHistorySheet"
    required property PlanHistoryModel history
    readonly property var face: history.face
    sheetWidth: 720
    blockSpacing: 14
    title: qsTr("Plan")
    explanation: qsTr("Every plan the agent wrote in this session and every version you rewrote. It is kept with the session and deleted with it; rewinding does not change it.")
    onAboutToShow: history.reset()

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.opened && !confirm.opened
        onActivated: root.close()
    }

    BrutalEmptyState {
        objectName: "planHistoryEmpty"
        visible: root.face.empty === true
        Layout.fillWidth: true
        Layout.preferredHeight: 200
        symbol: "list.bullet.clipboard"
        fill: Qt.rgba(95 / 255, 167 / 255, 1, 1)
        title: qsTr("No plan yet")
        detail: qsTr("Turn on plan mode and ask for a change; the plan appears here.")
    }
    RowLayout {
        visible: root.face.empty !== true
        Layout.fillWidth: true
        spacing: 12
        ListView {
            id: versionList
            objectName: "planVersionList"
            Accessible.name: qsTr("Plan versions")
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 200
            Layout.minimumHeight: 300
            Layout.preferredHeight: 300
            clip: true
            model: root.face.versions || []
            ScrollBar.vertical: ScrollBar {}
            delegate: Rectangle {
                id: versionRow
                required property var modelData
                readonly property bool highlighted: modelData.number === root.face.shownNumber
                objectName: highlighted ? "planVersionRowShown" : "planVersionRow"
                width: versionList.width
                implicitHeight: rowText.implicitHeight + 10
                radius: 6
                color: highlighted ? BrutalPalette.accent : "transparent"
                Accessible.role: Accessible.ListItem
                Accessible.name: modelData.title + ", " + modelData.subtitle
                ColumnLayout {
                    id: rowText
                    x: 6
                    y: 5
                    width: parent.width - 12
                    spacing: 2
                    Text {
                        objectName: "planVersionTitle"
                        text: versionRow.modelData.title
                        font: { Appearance.revision; return Appearance.font("callout", "semibold") }
                        color: versionRow.highlighted ? BrutalPalette.fixedInk : BrutalPalette.foreground
                    }
                    Text {
                        objectName: "planVersionSubtitle"
                        Layout.fillWidth: true
                        text: versionRow.modelData.subtitle
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: { Appearance.revision; return Appearance.font("caption") }
                        color: versionRow.highlighted ? BrutalPalette.fixedInk : BrutalPalette.mutedForeground
                    }
                }
                TapHandler { onTapped: root.history.select(versionRow.modelData.number) }
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                Text {
                    objectName: "planHeading"
                    text: root.face.heading || ""
                    textFormat: Text.PlainText
                    font: { Appearance.revision; return Appearance.font("callout", "semibold") }
                    color: BrutalPalette.foreground
                }
                Item { Layout.fillWidth: true }
                BrutalSwitch {
                    objectName: "showChangesSwitch"
                    visible: root.face.hasChanges === true
                    text: qsTr("Show Changes")
                    font: { Appearance.revision; return Appearance.font("caption", "semibold") }
                    checked: root.face.showsChanges === true
                    onToggled: root.history.setShowsChanges(checked)
                    ToolTip.visible: hovered
                    ToolTip.text: qsTr("Show what changed from the version before")
                }
            }
            BrutalSurface {
                Layout.fillWidth: true
                Layout.preferredHeight: 270
                fill: BrutalPalette.card
                cornerRadius: 16
                shadow: 0
                lineWidth: 2
                ScrollView {
                    anchors.fill: parent
                    anchors.margins: 2
                    clip: true
                    ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                    contentWidth: availableWidth
                    Column {
                        width: parent.width
                        DiffView {
                            objectName: "planChanges"
                            visible: root.face.showingChanges === true
                            width: parent.width
                            rows: root.face.diffRows || []
                            more: root.face.diffMore || ""
                        }
                        TextEdit {
                            objectName: "planText"
                            visible: root.face.showingChanges !== true
                            width: parent.width
                            padding: 10
                            text: root.face.text || ""
                            textFormat: TextEdit.PlainText
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            font: { Appearance.revision; return Appearance.font("body", "", "monospaced") }
                            color: BrutalPalette.foreground
                        }
                    }
                }
            }
        }
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        BrutalGhostButton {
            objectName: "copyPlanButton"
            enabled: root.face.empty === false
            text: qsTr("Copy")
            ToolTip.visible: hovering
            ToolTip.text: qsTr("Copy the text of this version")
            onClicked: root.history.copy()
        }
        BrutalGhostButton {
            objectName: "savePlanButton"
            enabled: root.face.saveEnabled === true
            text: qsTr("Save All as Markdown\u2026")
            ToolTip.visible: hovering
            ToolTip.text: qsTr("Save every version in one Markdown file")
            onClicked: root.history.save()
        }
        Item { Layout.fillWidth: true }
        BrutalButton {
            objectName: "useVersionButton"
            visible: root.face.empty === false
            enabled: root.face.useEnabled === true
            kind: "secondary"
            text: qsTr("Use This Version\u2026")
            ToolTip.visible: hovered
            ToolTip.text: root.face.useHelp || ""
            onClicked: root.history.beginUse()
        }
        BrutalButton {
            objectName: "planHistoryDone"
            kind: "primary"
            text: qsTr("Done")
            onClicked: root.close()
        }
    }

    // The confirmation of "Use This Version…"; any way of closing it other
    // than its action leaves everything as it was.
    Popup {
        id: confirm
        readonly property bool wanted: root.face.confirming === true
        onWantedChanged: wanted ? open() : close()
        onClosed: if (root.face.confirming) root.history.cancelUse()
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        focus: true
        width: 460
        padding: 20
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        background: Rectangle { color: BrutalPalette.background; border.width: 2; border.color: BrutalPalette.ink; radius: 10 }
        contentItem: ColumnLayout {
            objectName: "useVersionConfirmation"
            implicitWidth: 420
            spacing: 12
            Text {
                objectName: "useVersionTitle"
                Layout.fillWidth: true
                text: root.face.confirmTitle || ""
                wrapMode: Text.Wrap
                font: { Appearance.revision; return Appearance.font("body", "semibold") }
                color: BrutalPalette.foreground
            }
            Text {
                Layout.fillWidth: true
                text: qsTr("Plan mode is turned on and this version waits for your approval. Nothing in the project changes until you approve it. The other versions are kept.")
                wrapMode: Text.Wrap
                font: { Appearance.revision; return Appearance.font("callout") }
                color: BrutalPalette.mutedForeground
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Item { Layout.fillWidth: true }
                BrutalButton {
                    objectName: "useVersionCancel"
                    kind: "secondary"
                    controlSize: "small"
                    text: qsTr("Cancel")
                    onClicked: confirm.close()
                }
                BrutalButton {
                    objectName: "useVersionConfirm"
                    kind: "primary"
                    controlSize: "small"
                    text: root.face.confirmButton || ""
                    onClicked: {
                        root.history.use()
                        confirm.close()
                        root.close()
                    }
                }
            }
        }
    }
}
