// The Hugging Face browser: search bar (field, format and sort pickers), the
// result list with its empty and error states on the left, the chosen
// repository's view (header, notes, file groups with their actions) on the
// right. `browser` is an HFBrowseModel; `screen` opens links and passes
// download controls.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Models

SplitView {
    id: root
    required property HFBrowseModel browser
    property ModelsScreenModel screen: null

    objectName: "hfBrowse"
    orientation: Qt.Horizontal

    // Too narrow for the results and a repository side by side: one at a
    // time, the results first; picking one shows its repository in their
    // place, with a way back to them.
    readonly property real resultsMinimum: 260
    readonly property real repositoryMinimum: 360
    readonly property bool narrow: width < resultsMinimum + repositoryMinimum + 12
    property bool showsRepository: false

    Rectangle {
        objectName: "hfResultsPane"
        visible: !root.narrow || !root.showsRepository
        SplitView.minimumWidth: root.narrow ? 0 : root.resultsMinimum
        SplitView.preferredWidth: 320
        SplitView.fillWidth: root.narrow
        color: BrutalPalette.background
        ColumnLayout {
            anchors.fill: parent
            spacing: 0
            Rectangle {
                color: BrutalPalette.muted
                Layout.fillWidth: true
                implicitHeight: searchBar.implicitHeight + 16
                // The field takes the pane's whole width; the pickers share
                // the line below it, and wrap where they do not fit.
                ColumnLayout {
                    id: searchBar
                    objectName: "hfSearchBar"
                    x: 12
                    y: 8
                    width: Math.max(0, parent.width - 24)
                    spacing: 8
                    BrutalField {
                        objectName: "hfSearchField"
                        Layout.fillWidth: true
                        implicitWidth: 120
                        placeholderText: root.browser.placeholder
                        text: root.browser.query
                        onTextEdited: root.browser.setQuery(text)
                        onAccepted: root.browser.submit()
                    }
                    WrappingRow {
                        objectName: "hfPickers"
                        Layout.fillWidth: true
                        spacing: 8
                        ComboBox {
                            objectName: "hfFormatPicker"
                            // As wide as its longest choice, so that no choice is cut.
                            implicitContentWidthPolicy: ComboBox.WidestText
                            visible: root.browser.showsFormatPicker
                            model: ["GGUF", "MLX"]
                            currentIndex: root.browser.format === "mlx" ? 1 : 0
                            onActivated: index => root.browser.setFormat(index === 1 ? "mlx" : "gguf")
                        }
                        ComboBox {
                            objectName: "hfSortPicker"
                            // As wide as its longest choice, so that no choice is cut.
                            implicitContentWidthPolicy: ComboBox.WidestText
                            model: root.browser.sortTitles
                            currentIndex: root.browser.sort
                            onActivated: index => root.browser.setSort(index)
                            ToolTip.visible: hovered
                            ToolTip.text: "Order of the results"
                        }
                    }
                }
            }
            Rectangle { color: BrutalPalette.ink; implicitHeight: 2; Layout.fillWidth: true }
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                ListView {
                    id: results
                    objectName: "hfResults"
                    anchors.fill: parent
                    visible: root.browser.error.length === 0
                    clip: true
                    model: root.browser.results
                    delegate: Rectangle {
                        id: entry
                        required property var modelData
                        objectName: "hfResultRow"
                        width: ListView.view.width
                        implicitHeight: rowLayout.implicitHeight + 16
                        color: modelData.id === root.browser.selection ? BrutalPalette.muted : "transparent"
                        TapHandler {
                            onTapped: {
                                root.browser.select(entry.modelData.id)
                                root.showsRepository = true
                            }
                        }
                        RowLayout {
                            id: rowLayout
                            anchors.fill: parent
                            anchors.margins: 8
                            spacing: 8
                            ColumnLayout {
                                spacing: 2
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                RowLayout {
                                    Layout.fillWidth: true
                                    Text {
                                        text: entry.modelData.id
                                        elide: Text.ElideMiddle
                                        color: BrutalPalette.foreground
                                        Layout.fillWidth: true
                                        font: { Appearance.revision; return Appearance.font("body", "semibold") }
                                    }
                                    Symbol {
                                        visible: entry.modelData.gated
                                        symbol: "lock"
                                        colour: BrutalPalette.warning
                                        Accessible.name: "Gated"
                                        HoverHandler { id: lockHover }
                                        ToolTip.visible: lockHover.hovered
                                        ToolTip.text: "Gated: accept the licence on Hugging Face first"
                                    }
                                }
                                SmallForCodingChip { visible: entry.modelData.smallNote.length > 0; note: entry.modelData.smallNote }
                                Text {
                                    text: entry.modelData.counts
                                    color: BrutalPalette.mutedForeground
                                    font: { Appearance.revision; return Appearance.font("caption", "regular") }
                                }
                                Text {
                                    visible: entry.modelData.dates.length > 0
                                    text: entry.modelData.dates
                                    color: BrutalPalette.mutedForeground
                                    font: { Appearance.revision; return Appearance.font("caption", "regular") }
                                }
                            }
                            FitBadge {
                                visible: entry.modelData.fit.length > 0
                                label: entry.modelData.fit || "runsGreat"
                                scale: 0.85
                                HoverHandler { id: fitHover }
                                ToolTip.visible: fitHover.hovered
                                ToolTip.text: entry.modelData.fitTooltip
                            }
                        }
                    }
                }
                BrutalEmptyState {
                    objectName: "hfEmpty"
                    anchors.fill: parent
                    visible: root.browser.error.length === 0 && root.browser.emptyTitle.length > 0
                    symbol: "magnifyingglass"
                    fill: "#5FA7FF"
                    title: root.browser.emptyTitle
                    detail: "Check the spelling or try a different search."
                }
                BrutalEmptyState {
                    objectName: "hfSearchFailed"
                    anchors.fill: parent
                    visible: root.browser.error.length > 0
                    symbol: "exclamationmark.triangle"
                    fill: "#FF9845"
                    title: "Search failed"
                    detail: root.browser.error
                    BrutalButton { text: "Try Again"; onClicked: root.browser.submit() }
                }
            }
        }
    }

    Rectangle {
        objectName: "hfRepositoryPane"
        visible: !root.narrow || root.showsRepository
        SplitView.minimumWidth: root.narrow ? 0 : root.repositoryMinimum
        SplitView.fillWidth: !root.narrow
        color: BrutalPalette.background
        Rectangle {
            id: backBar
            objectName: "hfBackBar"
            visible: root.narrow
            width: parent.width
            height: visible ? backButton.implicitHeight + 16 : 0
            color: BrutalPalette.muted
            BrutalButton {
                id: backButton
                objectName: "hfBackToResults"
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                kind: "secondary"
                controlSize: "small"
                text: "\u2039 Results"
                Accessible.name: "Back to the search results"
                onClicked: root.showsRepository = false
            }
        }
        Item {
            anchors.fill: parent
            anchors.topMargin: backBar.height
            BrutalEmptyState {
                objectName: "hfPickRepository"
                anchors.fill: parent
                visible: root.browser.selection.length === 0
                symbol: "shippingbox"
                fill: BrutalPalette.accent
                title: "Pick a repository"
                detail: "Files are grouped by quantisation with a fit estimate for this computer."
            }
            BusyIndicator {
                anchors.centerIn: parent
                visible: root.browser.repoState === "loading"
                running: visible
            }
            BrutalEmptyState {
                objectName: "hfRepoFailed"
                anchors.fill: parent
                visible: root.browser.repoState === "failed"
                symbol: "exclamationmark.triangle"
                fill: "#FF9845"
                title: "Couldn't open " + root.browser.selection
                detail: root.browser.repoError
                BrutalButton { text: "Try Again"; onClicked: root.browser.retryRepository() }
                BrutalButton {
                    text: "Open on Hugging Face"
                    kind: "secondary"
                    onClicked: if (root.screen) root.screen.openLink(root.browser.repoPageURL)
                }
            }
            HFRepoView {
                anchors.fill: parent
                visible: root.browser.repoState === "shown"
                face: root.browser.repo
                onOpenLink: url => { if (root.screen) root.screen.openLink(url) }
                onTriggered: variantID => root.browser.pressGroupAction(variantID)
                onControl: (jobID, button) => { if (root.screen) root.screen.downloadControl(jobID, button) }
            }
        }
    }
}
