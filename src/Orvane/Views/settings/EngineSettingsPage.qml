// The engines page of the settings window. In power mode: one section per
// engine (version, source, install progress, pin and rollback), Speed,
// Advanced (GGUF models), Memory and Updates; in any other mode one section
// with the engine status line and the check row. Drawn from its
// EngineSettingsModel's view.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Models
import Orvane.Views.Settings

Rectangle {
    id: page
    objectName: "engineSettingsPage"
    // The page's EngineSettingsModel.
    required property EngineSettingsModel model
    readonly property var v: model.view

    implicitWidth: 620
    implicitHeight: Math.max(320, content.implicitHeight + 40)
    color: BrutalPalette.background

    component Caption: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font: { Appearance.revision; return Appearance.font("caption") }
        color: BrutalPalette.mutedForeground
    }
    component Header: Text {
        Layout.topMargin: 6
        font: { Appearance.revision; return Appearance.font("headline") }
        color: BrutalPalette.foreground
    }
    component Group: BrutalCard {
        default property alias rows: groupRows.data
        Layout.fillWidth: true
        implicitHeight: groupRows.implicitHeight + 24
        fill: BrutalPalette.card
        shadow: 2
        ColumnLayout {
            id: groupRows
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 8
        }
    }
    component Labelled: RowLayout {
        property string label
        Layout.fillWidth: true
        Text {
            Layout.fillWidth: true
            text: parent.label
            font: { Appearance.revision; return Appearance.font("body") }
            color: BrutalPalette.foreground
        }
    }
    // The page's model comes in as `engine`: an inline component does not
    // see the page's ids.
    component CheckRow: RowLayout {
        id: checkRow
        required property EngineSettingsModel engine
        readonly property var v: engine.view
        Layout.fillWidth: true
        BrutalButton {
            objectName: "checkNowButton"
            kind: "secondary"
            controlSize: "small"
            text: "Check Now"
            enabled: !checkRow.v.checking
            onClicked: checkRow.engine.checkNow()
        }
        BusyIndicator { visible: checkRow.v.checking; running: visible; implicitWidth: 20; implicitHeight: 20 }
        Item { Layout.fillWidth: true }
        Caption {
            objectName: "lastChecked"
            Layout.fillWidth: false
            visible: checkRow.v.lastChecked !== ""
            text: checkRow.v.lastChecked
        }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            id: content
            x: 20
            y: 20
            width: page.width - 40
            spacing: 10

            // The beginner face.
            Group {
                objectName: "engineStatusGroup"
                visible: !page.v.powerMode
                Text {
                    objectName: "engineStatusLine"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: page.v.statusLine
                    font: { Appearance.revision; return Appearance.font("body") }
                    color: BrutalPalette.foreground
                }
                CheckRow { engine: page.model }
            }

            // The power face.
            Repeater {
                model: page.v.powerMode ? page.model.engines : []
                ColumnLayout {
                    id: engineSection
                    objectName: "engineSection-" + row.id
                    required property var row
                    // The pins as text: an update that leaves them as they
                    // were keeps the picker's items (and its open menu).
                    readonly property string pinText: JSON.stringify(row.pinItems)
                    Layout.fillWidth: true
                    spacing: 6
                    Header { text: engineSection.row.name }
                    Group {
                        Labelled {
                            label: "Version"
                            Text { text: engineSection.row.version; color: BrutalPalette.mutedForeground }
                        }
                        Labelled {
                            visible: engineSection.row.source !== ""
                            label: "Source"
                            Text { text: engineSection.row.source; color: BrutalPalette.mutedForeground }
                        }
                        Labelled {
                            visible: engineSection.row.installLabel !== undefined
                            label: engineSection.row.installLabel || ""
                            BrutalProgressBar {
                                implicitWidth: 160
                                implicitHeight: 12
                                barHeight: 12
                                value: engineSection.row.installFraction || 0
                                fill: BrutalPalette.green
                            }
                        }
                        Labelled {
                            label: "Pin version"
                            OptionPicker {
                                objectName: "pinPicker"
                                model: JSON.parse(engineSection.pinText)
                                currentIndex: engineSection.row.pinIndex
                                onActivated: page.model.pin(engineSection.row.id, currentValue)
                                Accessible.name: "Pin version"
                            }
                        }
                        Labelled {
                            visible: engineSection.row.rollbackLabel !== undefined
                            label: "Previous version"
                            BrutalButton {
                                objectName: "rollbackButton"
                                kind: "secondary"
                                controlSize: "small"
                                text: engineSection.row.rollbackLabel || ""
                                onClicked: page.model.rollBack(engineSection.row.id)
                            }
                        }
                    }
                }
            }

            ColumnLayout {
                visible: page.v.powerMode
                Layout.fillWidth: true
                spacing: 6
                Header { text: "Speed" }
                Group {
                    Labelled {
                        label: "Prompt cache reuse"
                        OptionPicker {
                            objectName: "cacheReusePicker"
                            implicitWidth: 210
                            model: [{ text: "Off", value: 0 }, { text: "64 tokens", value: 64 },
                                    { text: "256 tokens (default)", value: 256 }, { text: "1024 tokens", value: 1024 }]
                            currentIndex: page.v.cacheReuseIndex
                            onActivated: page.model.setCacheReuse(currentValue)
                            Accessible.name: "Prompt cache reuse"
                        }
                    }
                }
                Caption { text: "Cache reuse skips re-reading the shared start of long prompts. Changes apply the next time a model loads." }

                Header { text: "Advanced (GGUF models)" }
                Group {
                    Labelled {
                        label: "Keep the model in memory"
                        BrutalSwitch { objectName: "lockMemorySwitch"; checked: page.v.lockMemory; onToggled: page.model.setLockMemory(checked) }
                    }
                    Labelled {
                        label: "Run on the CPU only"
                        BrutalSwitch { objectName: "cpuOnlySwitch"; checked: page.v.cpuOnly; onToggled: page.model.setCPUOnly(checked) }
                    }
                }
                Caption { text: "Leave these alone unless you are chasing a specific problem. Keeping the model in memory stops the system from swapping or compressing it, which takes that memory from other apps. CPU only is much slower and is meant for checking a graphics problem. Changes apply the next time a model loads." }

                Header { text: "Memory" }
                Group {
                    Labelled {
                        label: "Free memory when the computer runs low"
                        BrutalSwitch { objectName: "freeMemorySwitch"; checked: page.v.freeMemoryUnderPressure; onToggled: page.model.setFreeMemoryUnderPressure(checked) }
                    }
                }
                Caption { text: "When the system reports that memory is short, Orvane unloads models nobody is using, longest unused first, and tells you. The model of the chat you have open is never unloaded this way, and neither is a model that is busy. Unloaded models load again when they are next needed." }

                Header { text: "Updates" }
                Group {
                    Labelled {
                        label: "Update channel"
                        OptionPicker {
                            objectName: "channelPicker"
                            model: [{ text: "Stable", value: false }, { text: "Beta", value: true }]
                            currentIndex: page.v.channelBeta ? 1 : 0
                            onActivated: page.model.setChannelBeta(currentIndex === 1)
                            Accessible.name: "Update channel"
                        }
                    }
                    Caption { text: "Beta engines get new model architectures sooner and may be less reliable. Updates take effect the next time a model loads." }
                    CheckRow { engine: page.model }
                }
            }
        }
    }
}
