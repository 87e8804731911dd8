// The load sheet: how much memory the model will need against what this
// computer can give, the context length with its markers, the projector,
// the sampling values and the engine options, and the footer that resets,
// cancels or loads. Everything is drawn from its LoadSheetModel's view; the
// host shows it while a load is pending. Return loads, Escape cancels.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Models

Rectangle {
    id: sheet
    objectName: "loadSheet"
    // The sheet's LoadSheetModel.
    required property LoadSheetModel model
    readonly property var v: model.view

    implicitWidth: Math.min(Appearance.scaled(640), 860)
    implicitHeight: 700
    color: BrutalPalette.background

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: sheet.visible && sheet.v.canLoad
        onActivated: sheet.model.load()
    }
    Shortcut {
        sequences: ["Escape"]
        enabled: sheet.visible
        onActivated: sheet.model.cancel()
    }

    FileDialog {
        id: projectorChooser
        title: "Choose Vision Projector"
        nameFilters: ["Choose the mmproj .gguf file made for this model (*.gguf)"]
        fileMode: FileDialog.OpenFile
        currentFolder: sheet.v.projectorFolder
        onAccepted: sheet.model.chooseProjectorFile(String(selectedFile))
    }

    component Caption: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font: { Appearance.revision; return Appearance.font("caption") }
        color: BrutalPalette.mutedForeground
    }
    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Qt.alpha(BrutalPalette.ink, 0.2)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header: title, name and chips, and the fit badge.
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 20
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                Text {
                    text: "Load Model"
                    font: { Appearance.revision; const f = Appearance.displayFont(24); f.letterSpacing = -0.48; return f }
                    color: BrutalPalette.foreground
                }
                TextEdit {
                    objectName: "loadSheetName"
                    Layout.fillWidth: true
                    text: sheet.v.name
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font: { Appearance.revision; return Appearance.font("callout", "semibold") }
                    color: BrutalPalette.foreground
                }
                Row {
                    spacing: 6
                    Repeater {
                        model: sheet.v.chips
                        Chip { required property string modelData; text: modelData; tint: BrutalPalette.card }
                    }
                }
            }
            FitBadge {
                objectName: "loadSheetFitBadge"
                Layout.alignment: Qt.AlignTop
                Layout.leftMargin: 8
                visible: sheet.v.fitLabel !== ""
                label: sheet.v.fitLabel !== "" ? sheet.v.fitLabel : "runsGreat"
            }
        }
        Divider {}

        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true
            ScrollBar.vertical.policy: ScrollBar.AsNeeded

            ColumnLayout {
                width: scroll.availableWidth - 40
                x: 20
                spacing: 18
                Item { implicitHeight: 2 }

                LoadSection {
                    objectName: "memorySection"
                    title: "Memory on this computer"
                    fill: sheet.v.fitColour
                    Caption {
                        objectName: "memoryNote"
                        visible: !sheet.v.hasFit
                        text: sheet.v.memoryNote || ""
                    }
                    RowLayout {
                        visible: sheet.v.hasFit
                        Layout.fillWidth: true
                        Text {
                            text: sheet.v.neededText || ""
                            font: { Appearance.revision; return Appearance.font("callout", "semibold") }
                            color: BrutalPalette.foreground
                        }
                        Item { Layout.fillWidth: true }
                        Text {
                            text: sheet.v.budgetText || ""
                            font: { Appearance.revision; return Appearance.font("callout") }
                            color: BrutalPalette.mutedForeground
                        }
                    }
                    BrutalProgressBar {
                        objectName: "memoryBar"
                        visible: sheet.v.hasFit
                        Layout.fillWidth: true
                        implicitHeight: 14
                        barHeight: 14
                        value: sheet.v.hasFit ? sheet.v.barValue : 0
                        fill: sheet.v.fitColour
                        Accessible.name: "Memory needed"
                        Accessible.description: sheet.v.barAccessibleValue || ""
                    }
                    ColumnLayout {
                        visible: sheet.v.hasFit
                        Layout.fillWidth: true
                        spacing: 3
                        Repeater {
                            model: sheet.v.memoryRows || []
                            LoadInfoRow { required property var modelData; label: modelData.label; value: modelData.value }
                        }
                    }
                    Caption {
                        visible: (sheet.v.fitNote || "") !== ""
                        text: sheet.v.fitNote || ""
                    }
                    RowLayout {
                        objectName: "memoryWarning"
                        visible: (sheet.v.fitWarning || "") !== ""
                        Layout.fillWidth: true
                        spacing: 6
                        Symbol { Layout.alignment: Qt.AlignTop; symbol: "exclamationmark.triangle.fill"; colour: BrutalPalette.warning; size: 12 }
                        Caption { text: sheet.v.fitWarning || ""; color: BrutalPalette.warning }
                    }
                }

                LoadSection {
                    objectName: "contextSection"
                    title: "Context length"
                    fill: BrutalPalette.blue
                    RowLayout {
                        Layout.fillWidth: true
                        Text {
                            objectName: "contextText"
                            text: sheet.v.contextText
                            font: { Appearance.revision; return Appearance.font("title3", "bold") }
                            color: BrutalPalette.foreground
                        }
                        Chip { visible: sheet.v.automatic; text: "Automatic"; tint: BrutalPalette.green }
                        Item { Layout.fillWidth: true }
                        BrutalSwitch {
                            objectName: "automaticSwitch"
                            text: "Automatic"
                            checked: sheet.v.automatic
                            onToggled: sheet.model.setAutomatic(checked)
                        }
                    }
                    RowLayout {
                        visible: sheet.v.showsSlider
                        Layout.fillWidth: true
                        spacing: 10
                        BrutalSlider {
                            objectName: "contextSlider"
                            Layout.fillWidth: true
                            from: sheet.v.sliderFrom
                            to: sheet.v.sliderTo
                            value: sheet.v.sliderValue
                            onMoved: sheet.model.moveSlider(value)
                            Accessible.name: "Context length"
                            Accessible.description: sheet.v.sliderAccessibleValue
                        }
                        BrutalField {
                            objectName: "contextField"
                            implicitWidth: 96
                            placeholderText: "Tokens"
                            horizontalAlignment: TextInput.AlignRight
                            text: sheet.v.fieldText
                            validator: IntValidator { bottom: 0 }
                            onEditingFinished: if (text !== "") sheet.model.typeTokens(Number(text))
                            Accessible.name: "Context length in tokens"
                        }
                    }
                    WrappingRow {
                        objectName: "contextMarkers"
                        Layout.fillWidth: true
                        implicitHeight: childrenRect.height
                        spacing: 8
                        Repeater {
                            model: sheet.v.markers
                            BrutalButton {
                                required property var modelData
                                kind: "secondary"
                                controlSize: "small"
                                text: modelData.text
                                ToolTip.text: modelData.help
                                ToolTip.visible: hovered
                                onClicked: sheet.model.setContextTokens(modelData.tokens)
                            }
                        }
                    }
                    Caption {
                        objectName: "contextSentence"
                        visible: sheet.v.contextSentence !== ""
                        text: sheet.v.contextSentence
                    }
                    Caption {
                        text: "How much of the conversation, files and tool results the model can keep in view at once. More context needs more memory and makes the first reply slower. Automatic picks the largest standard size that still runs great."
                    }
                }

                LoadSection {
                    objectName: "supportingSection"
                    title: "Supporting models"
                    fill: BrutalPalette.pink
                    LoadInfoRow {
                        objectName: "imagesRow"
                        visible: sheet.v.isMLX
                        label: "Images"
                        value: sheet.v.imagesText
                        font: { Appearance.revision; return Appearance.font("callout") }
                    }
                    LoadOptionRow {
                        objectName: "projectorRow"
                        visible: !sheet.v.isMLX
                        title: "Vision projector"
                        note: sheet.v.projectorNote
                        Row {
                            spacing: 8
                            OptionPicker {
                                objectName: "projectorPicker"
                                implicitWidth: 230
                                model: sheet.v.projectorItems
                                currentIndex: sheet.v.projectorIndex
                                onActivated: sheet.model.setProjector(currentValue)
                                Accessible.name: "Vision projector"
                            }
                            BrutalButton {
                                anchors.verticalCenter: parent.verticalCenter
                                kind: "secondary"
                                controlSize: "small"
                                text: "Choose File\u2026"
                                onClicked: projectorChooser.open()
                            }
                        }
                    }
                    Caption {
                        objectName: "projectorNotice"
                        visible: !sheet.v.isMLX && sheet.v.projectorNotice !== ""
                        text: sheet.v.projectorNotice
                        color: BrutalPalette.warning
                    }
                }

                LoadSection {
                    objectName: "repliesSection"
                    title: "Replies"
                    fill: BrutalPalette.orange
                    LoadOptionRow {
                        title: "Temperature"
                        note: "Lower is more focused, higher is more creative."
                        Row {
                            spacing: 6
                            BrutalSlider {
                                width: 200
                                from: 0; to: 2; stepSize: 0.05
                                value: sheet.v.temperature
                                onMoved: sheet.model.setTemperature(value)
                                Accessible.name: "Temperature"
                            }
                            Text {
                                objectName: "temperatureText"
                                anchors.verticalCenter: parent.verticalCenter
                                width: 40
                                horizontalAlignment: Text.AlignRight
                                text: sheet.v.temperatureText
                                color: BrutalPalette.foreground
                            }
                        }
                    }
                    LoadOptionRow {
                        title: "Top P"
                        note: "Limits each word choice to the most likely options. Off leaves it to the model."
                        Row {
                            spacing: 6
                            BrutalSlider {
                                width: 200
                                from: 0.05; to: 1; stepSize: 0.05
                                value: sheet.v.topP
                                onMoved: sheet.model.setTopP(value)
                                Accessible.name: "Top P"
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 40
                                horizontalAlignment: Text.AlignRight
                                text: sheet.v.topPText
                                color: BrutalPalette.foreground
                            }
                        }
                    }
                    LoadOptionRow {
                        title: "Longest reply"
                        OptionPicker {
                            objectName: "replyPicker"
                            model: sheet.v.replyItems
                            currentIndex: sheet.v.replyIndex
                            onActivated: sheet.model.setMaxReplyTokens(currentValue)
                            Accessible.name: "Longest reply"
                        }
                    }
                    Caption {
                        text: "These are sent with each message, so they also become the app's settings. A chat with its own values in the inspector keeps them."
                    }
                }

                LoadSection {
                    objectName: "engineSection"
                    visible: sheet.v.showsEngine
                    title: "Engine"
                    fill: BrutalPalette.teal
                    LoadOptionRow {
                        visible: !sheet.v.isMLX
                        title: "KV cache"
                        note: "Smaller types save context memory at a small quality cost."
                        OptionPicker {
                            objectName: "kvPicker"
                            model: sheet.v.kvItems
                            currentIndex: sheet.v.kvIndex
                            onActivated: sheet.model.setKVQuant(currentValue)
                            Accessible.name: "KV cache"
                        }
                    }
                    LoadOptionRow {
                        visible: !sheet.v.isMLX && sheet.v.hasLayerSlider
                        title: "Layers on the GPU"
                        note: sheet.v.gpuNote || ""
                        Row {
                            spacing: 6
                            BrutalSlider {
                                objectName: "gpuSlider"
                                width: 200
                                from: 0; to: sheet.v.layers || 1; stepSize: 1
                                value: sheet.v.gpuLayers || 0
                                onMoved: sheet.model.moveGPULayers(value)
                                Accessible.name: "Layers on the GPU"
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 52
                                horizontalAlignment: Text.AlignRight
                                text: sheet.v.gpuLabel || ""
                                color: BrutalPalette.foreground
                            }
                        }
                    }
                    LoadOptionRow {
                        visible: !sheet.v.isMLX && !sheet.v.hasLayerSlider
                        title: "Run on the CPU only"
                        note: "Much slower; meant for checking a graphics problem."
                        BrutalSwitch {
                            checked: sheet.v.cpuOnly
                            onToggled: sheet.model.setCPUOnly(checked)
                            Accessible.name: "Run on the CPU only"
                        }
                    }
                    LoadOptionRow {
                        title: "Prompt cache reuse"
                        note: "Skips re-reading the shared start of long prompts."
                        Item {
                            implicitWidth: sheet.v.isMLX ? promptSwitch.implicitWidth : cachePicker.implicitWidth
                            implicitHeight: sheet.v.isMLX ? promptSwitch.implicitHeight : cachePicker.implicitHeight
                            OptionPicker {
                                id: cachePicker
                                objectName: "cachePicker"
                                visible: !sheet.v.isMLX
                                model: sheet.v.cacheItems
                                currentIndex: sheet.v.cacheIndex
                                onActivated: sheet.model.setCacheReuse(currentValue)
                                Accessible.name: "Prompt cache reuse"
                            }
                            BrutalSwitch {
                                id: promptSwitch
                                objectName: "promptCacheSwitch"
                                visible: sheet.v.isMLX
                                checked: sheet.v.promptCacheOn
                                onToggled: sheet.model.setPromptCacheOn(checked)
                                Accessible.name: "Prompt cache reuse"
                            }
                        }
                    }
                    ColumnLayout {
                        visible: !sheet.v.isMLX
                        Layout.fillWidth: true
                        spacing: 8
                        BrutalGhostButton {
                            objectName: "moreEngineOptions"
                            text: (sheet.model.showAdvanced ? "\u25BE " : "\u25B8 ") + "More engine options"
                            font: { Appearance.revision; return Appearance.font("callout", "semibold") }
                            onClicked: sheet.model.showAdvanced = !sheet.model.showAdvanced
                        }
                        ColumnLayout {
                            visible: sheet.model.showAdvanced
                            Layout.fillWidth: true
                            spacing: 10
                            LoadOptionRow {
                                title: "Flash attention"
                                note: "Faster and lighter on memory. Turn off only to check a problem."
                                BrutalSwitch {
                                    checked: sheet.v.flashAttention
                                    onToggled: sheet.model.setFlashAttention(checked)
                                    Accessible.name: "Flash attention"
                                }
                            }
                            LoadOptionRow {
                                title: "Keep the model in memory"
                                note: "Stops the system from swapping or compressing it, which takes that memory from other apps."
                                BrutalSwitch {
                                    checked: sheet.v.lockMemory
                                    onToggled: sheet.model.setLockMemory(checked)
                                    Accessible.name: "Keep the model in memory"
                                }
                            }
                        }
                    }
                }
                Item { implicitHeight: 2 }
            }
        }
        Divider {}

        // Load greyed says why.
        Text {
            objectName: "cannotLoadText"
            visible: text.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 12
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignRight
            text: sheet.v.cannotLoadText || ""
            font: { Appearance.revision; return Appearance.font("callout", "medium") }
            color: BrutalPalette.warning
        }

        // Footer.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 14
            Layout.bottomMargin: 14
            spacing: 12
            CheckBox {
                objectName: "rememberBox"
                text: "Remember for this model"
                checked: sheet.model.remember
                onToggled: sheet.model.remember = checked
                ToolTip.text: "Every later load of this model uses these options, without asking. Clear the box on a later load to go back to the app's settings."
                ToolTip.visible: hovered
            }
            BrutalGhostButton {
                objectName: "resetButton"
                text: "Reset"
                ToolTip.text: "Back to the settings in Settings \u2192 Models and Engines"
                ToolTip.visible: hovered
                onClicked: sheet.model.reset()
            }
            Item { Layout.fillWidth: true }
            BrutalButton {
                objectName: "cancelButton"
                kind: "secondary"
                text: "Cancel"
                onClicked: sheet.model.cancel()
            }
            BrutalButton {
                objectName: "loadButton"
                kind: "primary"
                text: sheet.v.loadTitle
                enabled: sheet.v.canLoad
                onClicked: sheet.model.load()
            }
        }
    }
}
