// The stack of thin bars along the bottom of a window's content: the status
// line, the memory notice, the background download note, the toast, then the
// agent, loaded-models and network activity strips. A bar shows only while
// it has something to show; with nothing to show the strip takes no room.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views

ColumnLayout {
    id: root
    // The strip's view model (StatusStripModel).
    required property StatusStripModel strip
    readonly property color orangeWash: Qt.rgba(1, 152 / 255, 69 / 255, 0.22)
    readonly property color tealWash: Qt.rgba(32 / 255, 168 / 255, 155 / 255, 0.18)
    readonly property font barFont: { Appearance.revision; return Appearance.font("callout", "medium") }
    readonly property font stripFont: { Appearance.revision; return Appearance.font("caption", "semibold") }

    spacing: 0
    visible: !strip.isEmpty

    component Badge: BrutalSurface {
        id: badge
        property string symbol
        implicitWidth: 24
        implicitHeight: 24
        fill: Qt.rgba(1, 152 / 255, 69 / 255, 1)
        cornerRadius: 8
        lineWidth: 1.5
        Symbol {
            id: badgeIcon
            anchors.centerIn: parent
            symbol: badge.symbol
            colour: Qt.rgba(18 / 255, 15 / 255, 11 / 255, 1)
            size: 14
        }
        Text {
            anchors.centerIn: parent
            visible: !badgeIcon.loaded
            text: badge.symbol === "arrow.uturn.backward" ? "↶" : "!"
            font.pointSize: Appearance.textPoints(15)
            font.weight: Font.Black
            color: Qt.rgba(18 / 255, 15 / 255, 11 / 255, 1)
        }
    }
    component BarText: TextEdit {
        readOnly: true
        selectByMouse: true
        font: root.barFont
        color: BrutalPalette.foreground
        wrapMode: TextEdit.Wrap
        Layout.fillWidth: true
    }

    // 1. The status line.
    StatusBar {
        objectName: "statusLine"
        visible: root.strip.statusKind !== ""
        color: root.strip.statusKind === "loading" ? BrutalPalette.muted : root.orangeWash

        BusyIndicator {
            visible: root.strip.statusKind === "loading"
            running: visible
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
        }
        Badge {
            visible: root.strip.statusKind === "error" || root.strip.statusKind === "rollback"
            symbol: root.strip.statusKind === "rollback" ? "arrow.uturn.backward" : "exclamationmark.triangle.fill"
        }
        BarText {
            objectName: "statusText"
            text: root.strip.statusText
        }
        BrutalButton {
            objectName: "recoveryButton"
            visible: root.strip.statusKind === "error"
            kind: "primary"
            controlSize: "small"
            text: root.strip.recoveryTitle
            onClicked: root.strip.performRecovery()
        }
        StatusCloseButton {
            objectName: "copyDetailsButton"
            visible: root.strip.statusKind === "error"
            symbol: "doc.on.doc"
            label: "Copy details"
            onClicked: root.strip.copyDetails()
        }
        RecentErrorsButton {
            objectName: "recentErrorsButton"
            strip: root.strip
            visible: root.strip.statusKind === "error" && count > 0
        }
        BrutalButton {
            objectName: "rollBackButton"
            visible: root.strip.statusKind === "rollback"
            kind: "primary"
            controlSize: "small"
            text: "Roll Back"
            onClicked: root.strip.rollBack()
        }
        StatusCloseButton {
            objectName: "dismissStatusButton"
            // A load under way cannot be dismissed.
            visible: root.strip.statusKind === "error" || root.strip.statusKind === "rollback"
            onClicked: root.strip.dismissStatus()
        }
    }

    // 2. The memory notice.
    StatusBar {
        objectName: "memoryNotice"
        visible: root.strip.memoryNotice !== ""
        color: root.orangeWash
        Symbol { symbol: "memorychip"; size: 16 }
        BarText { text: root.strip.memoryNotice }
        StatusCloseButton { onClicked: root.strip.dismissMemoryNotice() }
    }

    // 3. The background download note.
    StatusBar {
        objectName: "backgroundDownloadNote"
        visible: root.strip.downloadNote !== ""
        color: root.orangeWash
        Accessible.role: Accessible.Grouping
        Symbol { symbol: "arrow.down.circle"; size: 16 }
        Label {
            objectName: "downloadNoteText"
            text: root.strip.downloadNote
            font: root.barFont
            color: BrutalPalette.foreground
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        BrutalButton {
            kind: "secondary"; controlSize: "small"; text: "Retry"
            onClicked: root.strip.retryDownload()
        }
        BrutalButton {
            objectName: "openDownloadsButton"
            kind: "secondary"; controlSize: "small"; text: "Open Downloads"
            onClicked: root.strip.openDownloads()
        }
        StatusCloseButton { onClicked: root.strip.dismissDownloadNote() }
    }

    // 4. The toast.
    StatusBar {
        objectName: "toast"
        visible: root.strip.hasToast
        color: root.tealWash
        Accessible.role: Accessible.Grouping
        Symbol { symbol: "checkmark.circle.fill"; size: 16; colour: BrutalPalette.teal }
        BarText { text: root.strip.toastMessage }
        BrutalButton {
            objectName: "undoButton"
            visible: root.strip.toastHasUndo
            kind: "secondary"; controlSize: "small"; text: "Undo"
            onClicked: root.strip.undoToast()
        }
        StatusCloseButton { onClicked: root.strip.dismissToast() }
    }

    // 5. The agents at work.
    StatusBar {
        objectName: "agentActivityStrip"
        visible: root.strip.agentSessions.length > 0
        color: root.tealWash
        verticalPadding: 6
        spacing: 8
        Symbol { symbol: "folder.fill"; size: 16; colour: BrutalPalette.teal }
        Repeater {
            model: root.strip.agentSessions
            delegate: Label {
                id: sessionLabel
                required property var modelData
                text: sessionLabel.modelData.text
                font.family: root.barFont.family
                font.pointSize: root.barFont.pointSize
                font.weight: Font.Medium
                font.underline: true
                color: BrutalPalette.foreground
                ToolTip.visible: sessionArea.containsMouse
                ToolTip.text: "Open this session in Code mode"
                MouseArea {
                    id: sessionArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: root.strip.openSession(sessionLabel.modelData.threadID)
                }
            }
        }
        Item { Layout.fillWidth: true }
        BrutalButton {
            objectName: "stopCommandButton"
            visible: root.strip.showsStopCommand
            kind: "secondary"; controlSize: "small"; text: "Stop Command"
            ToolTip.visible: hovered
            ToolTip.text: "Stop the running command; the agent carries on"
            onClicked: root.strip.stopCommand()
        }
    }

    // 6. The models in memory.
    StatusBar {
        objectName: "loadedModelsStrip"
        visible: root.strip.loadedModels.length > 0
        color: BrutalPalette.muted
        rule: 1.5
        verticalPadding: 5
        spacing: 8
        Symbol { symbol: "memorychip"; size: 14; colour: BrutalPalette.mutedForeground }
        Label { text: "In memory:"; font: root.stripFont; color: BrutalPalette.mutedForeground }
        Repeater {
            model: root.strip.loadedModels
            delegate: Rectangle {
                id: modelChip
                required property var modelData
                objectName: "loadedModelChip"
                radius: 8
                color: modelChip.modelData.isChat ? BrutalPalette.background : BrutalPalette.muted
                border.color: BrutalPalette.ink
                border.width: 1
                implicitWidth: chipRow.implicitWidth + 8
                implicitHeight: chipRow.implicitHeight + 2
                RowLayout {
                    id: chipRow
                    anchors { left: parent.left; leftMargin: 8; verticalCenter: parent.verticalCenter }
                    spacing: 4
                    Label { text: modelChip.modelData.name; font: root.stripFont; color: BrutalPalette.mutedForeground }
                    StatusCloseButton {
                        label: "Unload " + modelChip.modelData.name
                        onClicked: root.strip.unloadModel(modelChip.modelData.id)
                    }
                }
            }
        }
        Item { Layout.fillWidth: true }
        Label {
            objectName: "serverText"
            visible: text !== ""
            text: root.strip.serverText
            font: root.stripFont
            color: BrutalPalette.mutedForeground
        }
    }

    // 7. What the program fetches.
    StatusBar {
        objectName: "networkActivityStrip"
        visible: root.strip.networkText !== ""
        color: BrutalPalette.muted
        rule: 1.5
        verticalPadding: 5
        spacing: 8
        Symbol { symbol: "network"; size: 14; colour: BrutalPalette.mutedForeground }
        Label {
            objectName: "networkText"
            text: root.strip.networkText
            font: root.stripFont
            color: BrutalPalette.mutedForeground
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Label {
            objectName: "showDownloadsButton"
            visible: root.strip.showsShowDownloads
            text: "Show Downloads"
            font.family: root.stripFont.family
            font.pointSize: root.stripFont.pointSize
            font.underline: true
            color: BrutalPalette.link
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.strip.openDownloads()
            }
        }
    }
}
