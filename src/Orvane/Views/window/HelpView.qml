// The help window's content: the topic list with its search field as the
// sidebar, the chosen topic's page beside it, and the shortcut grid on the
// shortcuts page. Drawn from a HelpModel's view.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views

Rectangle {
    id: help
    objectName: "helpView"
    // The window's HelpModel.
    required property HelpModel model
    readonly property var v: model.view
    readonly property var sizes: v.sizes
    readonly property var page: v.page

    implicitWidth: 760
    implicitHeight: 560
    color: BrutalPalette.background

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "helpSidebar"
            Layout.fillHeight: true
            Layout.preferredWidth: help.sizes.sidebarIdeal
            Layout.minimumWidth: help.sizes.sidebarMin
            Layout.maximumWidth: help.sizes.sidebarMax
            color: BrutalPalette.muted

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 10
                spacing: 8

                BrutalField {
                    objectName: "helpSearch"
                    Layout.fillWidth: true
                    placeholderText: "Search help"
                    text: help.model.query
                    onTextEdited: help.model.query = text
                }

                ListView {
                    id: topicList
                    objectName: "helpTopics"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    spacing: 2
                    model: help.v.topics
                    delegate: Rectangle {
                        id: topicRow
                        required property var modelData
                        readonly property bool chosen: topicRow.modelData.id === help.v.selectedID
                        width: topicList.width
                        implicitHeight: row.implicitHeight + 12
                        radius: 6
                        color: topicRow.chosen ? BrutalPalette.accent : "transparent"
                        Accessible.role: Accessible.ListItem
                        Accessible.name: topicRow.modelData.title
                        Accessible.selected: topicRow.chosen

                        RowLayout {
                            id: row
                            anchors.fill: parent
                            anchors.leftMargin: 8
                            anchors.rightMargin: 8
                            spacing: 8
                            Symbol {
                                symbol: topicRow.modelData.symbol
                                size: help.sizes.body
                                colour: topicRow.chosen ? BrutalPalette.fixedInk : BrutalPalette.foreground
                            }
                            Text {
                                Layout.fillWidth: true
                                text: topicRow.modelData.title
                                font: { Appearance.revision; return Appearance.font("body") }
                                color: topicRow.chosen ? BrutalPalette.fixedInk : BrutalPalette.foreground
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                            }
                        }
                        TapHandler { onTapped: help.model.select(topicRow.modelData.id) }
                    }

                    Text {
                        objectName: "helpNoResults"
                        anchors.centerIn: parent
                        width: parent.width - 24
                        visible: help.v.noResults !== ""
                        text: help.v.noResults
                        font: { Appearance.revision; return Appearance.font("callout") }
                        color: BrutalPalette.mutedForeground
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                    }
                }
            }
        }

        Rectangle {
            Layout.fillHeight: true
            implicitWidth: 1
            color: BrutalPalette.ink
            opacity: 0.2
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Text {
                objectName: "helpEmptyDetail"
                anchors.centerIn: parent
                visible: help.v.emptyDetail !== ""
                text: help.v.emptyDetail
                font: { Appearance.revision; return Appearance.font("body") }
                color: BrutalPalette.mutedForeground
            }

            ScrollView {
                id: pageScroll
                objectName: "helpPage"
                anchors.fill: parent
                visible: help.v.emptyDetail === ""
                contentWidth: availableWidth
                ScrollBar.vertical.policy: ScrollBar.AsNeeded

                ColumnLayout {
                    x: 24
                    width: Math.min(640, pageScroll.availableWidth - 48)
                    spacing: 12

                    Item { implicitHeight: 12 }

                    Text {
                        objectName: "helpPageTitle"
                        Layout.fillWidth: true
                        text: help.page.title || ""
                        font: { Appearance.revision; const f = Appearance.displayFont(24); f.letterSpacing = -0.48; return f }
                        color: BrutalPalette.foreground
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }

                    Repeater {
                        model: help.page.paragraphs || []
                        delegate: RowLayout {
                            id: lineRow
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 8
                            Text {
                                Layout.alignment: Qt.AlignTop
                                visible: lineRow.modelData.bullet
                                text: "\u2022"
                                font: { Appearance.revision; return Appearance.font("body") }
                                color: BrutalPalette.foreground
                                Accessible.ignored: true
                            }
                            TextEdit {
                                Layout.fillWidth: true
                                readOnly: true
                                selectByMouse: true
                                textFormat: TextEdit.RichText
                                text: lineRow.modelData.html
                                wrapMode: TextEdit.Wrap
                                font: { Appearance.revision; return Appearance.font("body") }
                                color: BrutalPalette.foreground
                                selectionColor: BrutalPalette.accent
                            }
                        }
                    }

                    Repeater {
                        model: help.page.sections || []
                        delegate: ColumnLayout {
                            id: section
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 6
                            readonly property real keysWidth: {
                                let widest = 0
                                for (const r of section.modelData.rows) {
                                    metrics.text = r.keys
                                    widest = Math.max(widest, metrics.advanceWidth)
                                }
                                return Math.ceil(widest)
                            }
                            TextMetrics { id: metrics; font: { Appearance.revision; return Appearance.font("body", "", "monospaced") } }

                            Text {
                                Layout.topMargin: 8
                                text: section.modelData.title
                                font: { Appearance.revision; return Appearance.font("headline", "bold") }
                                color: BrutalPalette.foreground
                                Accessible.role: Accessible.Heading
                                Accessible.name: text
                            }
                            Repeater {
                                model: section.modelData.rows
                                delegate: RowLayout {
                                    id: shortcutRow
                                    required property var modelData
                                    spacing: 16
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: shortcutRow.modelData.spoken + ", " + shortcutRow.modelData.action
                                    Text {
                                        Layout.preferredWidth: section.keysWidth
                                        Layout.alignment: Qt.AlignBaseline
                                        horizontalAlignment: Text.AlignRight
                                        text: shortcutRow.modelData.keys
                                        font: metrics.font
                                        color: BrutalPalette.foreground
                                        Accessible.name: shortcutRow.modelData.spoken
                                        Accessible.ignored: true
                                    }
                                    Text {
                                        Layout.fillWidth: true
                                        Layout.alignment: Qt.AlignBaseline
                                        text: shortcutRow.modelData.action
                                        font: { Appearance.revision; return Appearance.font("body") }
                                        color: BrutalPalette.foreground
                                        wrapMode: Text.Wrap
                                        Accessible.ignored: true
                                    }
                                }
                            }
                        }
                    }

                    Item { implicitHeight: 12 }
                }
            }
        }
    }
}
