// The message composer at the foot of the chat screen: from top to bottom the
// project row, the banners, the attachment chips, the suggestion lists, the
// agent controls and the input row, in a column at most 820 wide centred over
// a full-width background with an ink rule along its top. Every row shows
// while its view-model condition holds; keys, drops and pastes go to the view
// model (ComposerModel), which decides what they do.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Chat

Rectangle {
    id: root
    // The composer's view model (ComposerModel).
    required property ComposerModel composer
    // The agent views' folder bar and hooks notice of the active session,
    // placed in the first row while a session has an agent controller.
    property Component agentFolderBar: null
    property Component projectHooksNotice: null

    readonly property real columnWidth: Math.max(0, Math.min(820, width - 32))

    implicitHeight: column.implicitHeight + 24
    color: root.composer.dropTargeted
           ? Qt.rgba(BrutalPalette.accent.r, BrutalPalette.accent.g, BrutalPalette.accent.b, 0.25)
           : BrutalPalette.background

    Rectangle {
        objectName: "composerRule"
        anchors.top: parent.top
        width: parent.width
        height: 2
        color: BrutalPalette.ink
    }

    DropArea {
        objectName: "composerDropArea"
        anchors.fill: parent
        onEntered: (drag) => root.composer.dragEntered(drag.urls)
        onExited: root.composer.dragEnded()
        onDropped: (drop) => {
            if (root.composer.dropURLs(drop.urls))
                drop.acceptProposedAction()
            else
                drop.accepted = false
        }
    }

    component BannerText: Text {
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
        color: BrutalPalette.mutedForeground
        font: { Appearance.revision; return Appearance.font("caption", "medium") }
    }

    ColumnLayout {
        id: column
        objectName: "composerColumn"
        x: (root.width - width) / 2
        y: 12
        width: root.columnWidth
        spacing: 8

        // 1. The project row.
        Loader {
            objectName: "agentFolderBarSlot"
            Layout.fillWidth: true
            visible: root.composer.showsAgentBar
            active: visible && root.agentFolderBar !== null
            sourceComponent: root.agentFolderBar
        }
        Loader {
            objectName: "projectHooksNoticeSlot"
            Layout.fillWidth: true
            visible: root.composer.showsAgentBar
            active: visible && root.projectHooksNotice !== null
            sourceComponent: root.projectHooksNotice
        }
        RowLayout {
            objectName: "folderMissingBanner"
            visible: root.composer.folderMissingName.length > 0
            Layout.fillWidth: true
            spacing: 8
            Symbol { symbol: "exclamationmark.triangle.fill"; colour: BrutalPalette.warning; size: 14; Layout.preferredWidth: 14; Layout.preferredHeight: 14 }
            Text {
                text: "Folder missing: " + root.composer.folderMissingName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: BrutalPalette.warning
                font: { Appearance.revision; return Appearance.font("callout", "semibold") }
                ToolTip.text: root.composer.folderMissingPath
                ToolTip.visible: folderHover.hovered
                HoverHandler { id: folderHover }
            }
            BrutalButton {
                objectName: "locateButton"
                text: "Locate…"
                kind: "secondary"
                controlSize: "small"
                onClicked: root.composer.locateFolder()
            }
            Item { Layout.fillWidth: true }
        }

        // 2. Coding unavailable.
        RowLayout {
            objectName: "codingUnavailableBanner"
            visible: root.composer.codingUnavailableText.length > 0
            Layout.fillWidth: true
            spacing: 8
            Symbol { symbol: "info.circle"; colour: BrutalPalette.warning; size: 14; Layout.preferredWidth: 14; Layout.preferredHeight: 14 }
            BannerText {
                Layout.fillWidth: true
                text: root.composer.codingUnavailableText
                color: BrutalPalette.warning
                maximumLineCount: 3
                elide: Text.ElideRight
            }
            BrutalButton {
                objectName: "codingModelButton"
                visible: root.composer.codingButtonTitle.length > 0
                text: root.composer.codingButtonTitle
                kind: "secondary"
                controlSize: "small"
                onClicked: root.composer.useCodingModel()
            }
        }

        // 3. The agent's notice.
        RowLayout {
            objectName: "agentNoticeBanner"
            visible: root.composer.agentNotice.length > 0
            Layout.fillWidth: true
            spacing: 6
            BannerText {
                objectName: "agentNoticeText"
                Layout.fillWidth: true
                text: root.composer.agentNotice
                maximumLineCount: 3
                elide: Text.ElideRight
            }
            DismissButton {
                objectName: "dismissNoticeButton"
                help: "Dismiss"
                onClicked: root.composer.dismissNotice()
            }
        }

        // 4. A better model is ready.
        RowLayout {
            objectName: "upgradeBanner"
            visible: root.composer.upgradeText.length > 0
            Layout.fillWidth: true
            spacing: 8
            Symbol { symbol: "arrow.up.circle"; size: 14; Layout.preferredWidth: 14; Layout.preferredHeight: 14 }
            BannerText {
                objectName: "upgradeText"
                Layout.fillWidth: true
                text: root.composer.upgradeText
                color: BrutalPalette.foreground
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            BrutalButton {
                objectName: "switchButton"
                text: "Switch"
                kind: "primary"
                controlSize: "small"
                enabled: root.composer.canSwitchUpgrade
                onClicked: root.composer.switchToUpgrade()
            }
            DismissButton {
                objectName: "keepModelButton"
                help: "Keep the current model"
                onClicked: root.composer.keepCurrentModel()
            }
        }

        // 5. From a link.
        RowLayout {
            objectName: "fromLinkBanner"
            visible: root.composer.fromLink
            Layout.fillWidth: true
            spacing: 6
            Symbol { symbol: "link"; colour: BrutalPalette.mutedForeground; size: 13; Layout.preferredWidth: 13; Layout.preferredHeight: 13 }
            BannerText {
                Layout.fillWidth: true
                text: "From a link: check the message before sending."
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                font: { Appearance.revision; return Appearance.font("caption") }
            }
        }

        // 6. A document being prepared for search.
        RowLayout {
            objectName: "documentProgressBanner"
            visible: root.composer.documentText.length > 0
            Layout.fillWidth: true
            spacing: 8
            Accessible.role: Accessible.StaticText
            Accessible.name: root.composer.documentText
            BrutalProgressBar {
                objectName: "documentProgressBar"
                Layout.preferredWidth: 80
                implicitHeight: 10
                value: root.composer.documentPercent / 100
            }
            BannerText {
                objectName: "documentProgressText"
                Layout.fillWidth: true
                text: root.composer.documentText
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                font: { Appearance.revision; return Appearance.font("caption", "medium") }
            }
        }

        // 7. Files being read for attachment.
        RowLayout {
            objectName: "readingBanner"
            visible: root.composer.readingText.length > 0
            Layout.fillWidth: true
            spacing: 6
            BusyIndicator {
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
                running: parent.visible
            }
            BannerText {
                objectName: "readingText"
                Layout.fillWidth: true
                text: root.composer.readingText
                wrapMode: Text.NoWrap
                elide: Text.ElideMiddle
                font: { Appearance.revision; return Appearance.font("caption") }
            }
            BrutalGhostButton {
                objectName: "stopReadingButton"
                visible: root.composer.readingStoppable
                text: "Stop"
                Accessible.name: "Stop reading the file"
                ToolTip.text: "Stop reading this file. It will not be attached."
                ToolTip.visible: hovered
                onClicked: root.composer.cancelReading()
            }
        }

        // 8. The attachment chips.
        Flickable {
            objectName: "attachmentChips"
            visible: root.composer.attachments.length > 0
            Layout.fillWidth: true
            Layout.preferredHeight: chipRow.implicitHeight + 4
            contentWidth: chipRow.implicitWidth + 4
            contentHeight: chipRow.implicitHeight + 4
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            Row {
                id: chipRow
                y: 2
                spacing: 8
                Repeater {
                    model: root.composer.attachments
                    AttachmentChip {
                        id: attachmentChip
                        objectName: "attachmentChip"
                        required property var modelData
                        chip: modelData
                        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                        onRemoveClicked: root.composer.removeAttachment(attachmentChip.modelData.id)
                    }
                }
            }
        }

        // 9 and 10. The suggestion lists.
        SuggestionBox {
            objectName: "commandSuggestions"
            rows: root.composer.commandRows
            onChosen: (index) => root.composer.applySuggestion(index)
        }
        SuggestionBox {
            objectName: "listSuggestions"
            rows: root.composer.listRows
            onChosen: (index) => root.composer.applySuggestion(index)
        }

        // 11. The agent controls.
        RowLayout {
            objectName: "agentControls"
            visible: root.composer.showsAgentControls
            Layout.fillWidth: true
            spacing: 12
            ComposerMenu {
                objectName: "shellMenu"
                visible: root.composer.showsCodeControls
                symbol: "shield"
                title: root.composer.shellLabel
                help: root.composer.shellHelp
                choices: root.composer.shellChoices
                onChosen: (choice) => root.composer.chooseShellMode(choice.raw)
            }
            ToolButton {
                id: planToggle
                objectName: "planToggle"
                visible: root.composer.showsCodeControls
                enabled: root.composer.planEnabled
                checked: root.composer.planOn
                flat: !root.composer.planOn
                highlighted: root.composer.planOn
                onClicked: root.composer.setPlanMode(!root.composer.planOn)
                ToolTip.text: "Plan mode: the agent can read and search but not change files or run commands. It answers with a plan you approve."
                ToolTip.visible: hovered
                contentItem: Row {
                    spacing: 4
                    Symbol { symbol: "list.bullet.clipboard"; size: 13; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        text: "Plan"
                        color: BrutalPalette.foreground
                        font: { Appearance.revision; return Appearance.font("caption", "semibold") }
                    }
                }
                background: Rectangle {
                    radius: 6
                    color: root.composer.planOn ? Qt.rgba(BrutalPalette.accent.r, BrutalPalette.accent.g, BrutalPalette.accent.b, 0.6) : "transparent"
                    border.width: root.composer.planOn ? 1.5 : 0
                    border.color: BrutalPalette.ink
                }
            }
            ComposerMenu {
                objectName: "agentMenu"
                visible: root.composer.showsCodeControls && root.composer.showsAgentMenu
                enabled: root.composer.planEnabled
                symbol: "person.crop.square"
                title: root.composer.agentLabel
                help: "Work as one of your agents: its instructions are added and it may only use the tools its file lists."
                leadingChoices: [{ "label": "Plain agent", "name": "" }]
                choices: root.composer.agentChoices
                onChosen: (choice) => root.composer.chooseAgent(choice.name)
            }
            ComposerMenu {
                objectName: "reasoningMenu"
                visible: root.composer.showsReasoningMenu
                symbol: "brain"
                title: root.composer.reasoningLabel
                leadingChoices: [{ "label": "Default", "raw": "" }]
                choices: [{ "label": "Off", "raw": "off" }, { "label": "Low", "raw": "low" },
                          { "label": "Medium", "raw": "medium" }, { "label": "High", "raw": "high" }]
                onChosen: (choice) => root.composer.chooseReasoning(choice.raw)
            }
            Item { Layout.fillWidth: true }
        }

        // 12. The input row.
        RowLayout {
            objectName: "inputRow"
            Layout.fillWidth: true
            spacing: 8

            BrutalIconButton {
                objectName: root.composer.leadingButton === "attach" ? "attachButton" : "nameFilesButton"
                visible: root.composer.leadingButton.length > 0
                Layout.alignment: Qt.AlignBottom
                symbol: "paperclip"
                fill: BrutalPalette.blue
                enabled: root.composer.leadingButton === "nameFiles" || root.composer.attachEnabled
                text: root.composer.leadingButton === "attach" ? root.composer.attachHelp
                      : "Name files in the message, as @path. The agent reads them itself; a file from outside the project is given as a copy."
                Accessible.name: root.composer.leadingButton === "attach" ? "Attach files" : "Add files to the message"
                onClicked: root.composer.leadingButtonClicked()
            }

            BrutalSurface {
                id: fieldSurface
                objectName: "composerField"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignBottom
                fill: BrutalPalette.card
                cornerRadius: 18
                lineWidth: 2
                shadow: input.activeFocus ? 3 : 0
                Behavior on shadow {
                    enabled: !Appearance.reducesMotion
                    NumberAnimation { duration: 120; easing.type: Easing.OutCubic }
                }
                readonly property real lineHeight: fieldMetrics.lineSpacing
                implicitHeight: Math.max(36, Math.min(input.implicitHeight, lineHeight * 10 + 18))

                FontMetrics { id: fieldMetrics; font: input.font }

                ScrollView {
                    id: scroller
                    anchors.fill: parent
                    anchors.leftMargin: 4
                    anchors.rightMargin: 4
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                    TextArea {
                        id: input
                        objectName: "composerText"
                        leftPadding: 10
                        rightPadding: 10
                        topPadding: 9
                        bottomPadding: 9
                        background: null
                        wrapMode: TextEdit.Wrap
                        placeholderText: root.composer.placeholder
                        placeholderTextColor: BrutalPalette.mutedForeground
                        color: BrutalPalette.foreground
                        selectionColor: BrutalPalette.accent
                        selectedTextColor: BrutalPalette.fixedInk
                        enabled: root.composer.fieldEnabled
                        font: {
                            Appearance.revision
                            const f = Appearance.font("body", "medium")
                            f.pointSize = Appearance.textPoints(Math.max(11, Appearance.textSize - 2))
                            return f
                        }
                        text: root.composer.text
                        onTextChanged: if (text !== root.composer.text) root.composer.text = text
                        onActiveFocusChanged: root.composer.focused = activeFocus
                        Component.onCompleted: if (root.composer.focused) forceActiveFocus()

                        Keys.onPressed: (event) => {
                            const key = event.key
                            if (key === Qt.Key_Return || key === Qt.Key_Enter) {
                                const shift = (event.modifiers & Qt.ShiftModifier) !== 0
                                event.accepted = root.composer.returnPressed(shift, input.preeditText.length > 0)
                                if (event.accepted && shift) input.cursorPosition = input.length
                            } else if (key === Qt.Key_Up) {
                                event.accepted = root.composer.keyPressed("up")
                            } else if (key === Qt.Key_Down) {
                                event.accepted = root.composer.keyPressed("down")
                            } else if (key === Qt.Key_Tab) {
                                event.accepted = root.composer.keyPressed("tab")
                            } else if (key === Qt.Key_Escape) {
                                event.accepted = root.composer.keyPressed("escape")
                            } else if (event.matches(StandardKey.Paste)) {
                                event.accepted = root.composer.pasteFromClipboard()
                            }
                        }
                    }
                }
            }

            BrutalIconButton {
                objectName: "queueButton"
                visible: root.composer.showsQueue
                Layout.alignment: Qt.AlignBottom
                symbol: "text.badge.plus"
                fill: BrutalPalette.accent
                text: root.composer.queueHelp
                Accessible.name: root.composer.queueLabel
                onClicked: root.composer.submit()
            }
            BrutalIconButton {
                objectName: "sendButton"
                visible: !root.composer.busy
                Layout.alignment: Qt.AlignBottom
                symbol: "arrow.up"
                fill: BrutalPalette.accent
                enabled: root.composer.canSend
                text: "Send (Return) · New line (Shift+Return)"
                Accessible.name: "Send"
                onClicked: root.composer.submit()
            }
            BrutalIconButton {
                objectName: "stopButton"
                visible: root.composer.busy
                Layout.alignment: Qt.AlignBottom
                symbol: "stop.fill"
                fill: BrutalPalette.coral
                text: "Stop generating (Ctrl+. or Esc)"
                Accessible.name: "Stop generating"
                onClicked: root.composer.stop()
            }
        }
    }

    // Ctrl+. is the Chat menu's "Stop Generating" (the same operation): a
    // second shortcut with that key in the window would make Qt run neither.

    Connections {
        target: root.composer
        function onFocusRequested(caretToEnd) {
            input.forceActiveFocus()
            if (caretToEnd)
                input.cursorPosition = input.length
        }
    }
}
