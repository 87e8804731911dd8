// The Models page (power mode): Memory (context length, KV cache), the model
// for each job, document search and sampling. Drawn from its
// ModelSettingsModel's view.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Settings

SettingsPageFrame {
    id: page
    objectName: "modelSettingsPage"
    required property ModelSettingsModel model
    readonly property var v: model.view

    // A slider row with its value text at the trailing edge.
    component SliderRow: SettingsRow {
        id: sliderRow
        property real value
        property real from
        property real to
        property string valueText
        signal moved(real value)
        BrutalSlider {
            objectName: sliderRow.objectName + "Slider"
            Layout.preferredWidth: 200
            from: sliderRow.from
            to: sliderRow.to
            stepSize: 0.05
            value: sliderRow.value
            onMoved: sliderRow.moved(value)
            Accessible.name: sliderRow.label
        }
        Text {
            objectName: sliderRow.objectName + "Value"
            Layout.preferredWidth: 40
            horizontalAlignment: Text.AlignRight
            text: sliderRow.valueText
            font: { Appearance.revision; return Appearance.font("body", "", "monospaced") }
            color: BrutalPalette.foreground
        }
    }

    SettingsGroup {
        header: "Memory"
        SettingsRow {
            label: "Context length"
            SettingsPicker {
                objectName: "contextPicker"
                model: page.v.contextItems
                currentIndex: page.v.contextIndex
                onChosen: index => page.model.setContext(index)
            }
        }
        SettingsRow {
            label: "KV cache"
            SettingsPicker {
                objectName: "kvPicker"
                model: page.v.kvItems
                currentIndex: page.v.kvIndex
                onChosen: index => page.model.setKVCache(index)
            }
        }
        SettingsCaption { text: "Automatic picks the largest context that keeps the model running well on this computer. Smaller KV cache types save memory at a small quality cost. Takes effect next time you load a model." }
    }

    SettingsGroup {
        header: "Model for each job"
        Repeater {
            model: page.v.jobs
            SettingsRow {
                required property var modelData
                label: modelData.label
                SettingsPicker {
                    objectName: "jobPicker-" + parent.modelData.job
                    model: parent.modelData.items
                    currentIndex: parent.modelData.index
                    onChosen: index => page.model.setJobChoice(parent.modelData.job, index)
                }
            }
        }
        SettingsCaption { text: "A small model here keeps titles and summaries from slowing the chat. It is loaded next to the chat's model only when both fit in memory; otherwise the chat's model does the job." }
        SettingsCaption { objectName: "fallbackNote"; tone: "warning"; text: page.v.fallbackNote }
    }

    SettingsGroup {
        header: "Document search"
        SettingsRow {
            label: "Search long documents with"
            SettingsPicker {
                objectName: "documentPicker"
                model: page.v.documentItems
                currentIndex: page.v.documentIndex
                onChosen: index => page.model.setDocumentSearch(index)
            }
        }
        SettingsCaption { objectName: "documentCaption"; text: page.v.documentCaption }
    }

    SettingsGroup {
        header: "Sampling"
        SliderRow {
            objectName: "temperature"
            label: "Temperature"
            from: 0; to: 2
            value: page.v.temperature
            valueText: page.v.temperatureText
            onMoved: value => page.model.setTemperature(value)
        }
        SettingsCaption { text: "Lower is more focused, higher is more creative." }
        SliderRow {
            objectName: "topP"
            label: "Top P"
            from: 0.05; to: 1
            value: page.v.topP
            valueText: page.v.topPText
            onMoved: value => page.model.setTopP(value)
        }
        SettingsCaption { text: "Limits each word choice to the most likely options. Off lets the model use its own setting." }
        SettingsRow {
            label: "Longest reply"
            SettingsPicker {
                objectName: "replyPicker"
                model: page.v.replyItems
                currentIndex: page.v.replyIndex
                onChosen: index => page.model.setReplyLimit(index)
            }
        }
        SettingsCaption { text: "Stops a chat reply after this many tokens (a token is about three-quarters of a word)." }
    }
}
