// The Models screen: the deep-link banner, in power mode the source switch,
// then the catalogue list (filter bar, rows, empty states, error footer) or
// the Hugging Face browser, and over them the detail page of the model on
// top of the stack. `model` is a ModelsScreenModel.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Models

Rectangle {
    id: root
    required property ModelsScreenModel model
    readonly property var list: model.list
    readonly property var detail: model.detail

    objectName: "modelsView"
    color: BrutalPalette.background
    implicitWidth: 980
    implicitHeight: 640

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The deep-link banner.
        Rectangle {
            objectName: "deepLinkBanner"
            visible: root.model.notice.length > 0
            color: BrutalPalette.card
            Layout.fillWidth: true
            implicitHeight: visible ? bannerRow.implicitHeight + 20 : 0
            RowLayout {
                id: bannerRow
                anchors.fill: parent
                anchors.margins: 10
                spacing: 8
                Text {
                    text: root.model.notice
                    color: BrutalPalette.foreground
                    Layout.fillWidth: true
                    font: { Appearance.revision; return Appearance.font("callout", "medium") }
                }
                BrutalButton { text: "Dismiss"; kind: "secondary"; controlSize: "small"; onClicked: root.model.dismissNotice() }
            }
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 2; color: BrutalPalette.ink }
        }

        // Title, back button, source switch and refresh; on a narrow screen
        // the switch and refresh wrap beside the whole title, and where even
        // their narrowest form does not fit beside it they take a line below.
        GridLayout {
            objectName: "modelsHeader"
            Layout.fillWidth: true
            Layout.margins: 12
            columnSpacing: 8
            rowSpacing: 8
            readonly property int shown: modelsBackButton.visible ? 3 : 2
            readonly property real oneLine: (modelsBackButton.visible ? modelsBackButton.implicitWidth + 8 : 0)
                                            + modelsTitle.Layout.minimumWidth + 8 + modelsHeaderControls.Layout.minimumWidth
            // From the screen's width: the grid's own width is never less
            // than what its columns need.
            columns: root.width - 24 >= oneLine ? shown : shown - 1
            BrutalButton {
                id: modelsBackButton
                objectName: "modelsBackButton"
                visible: root.model.path.length > 0
                text: "Back"
                kind: "secondary"
                controlSize: "small"
                onClicked: root.model.back()
            }
            Text {
                id: modelsTitle
                text: root.model.path.length > 0 ? (root.detail.name || root.detail.id || "")
                      : root.model.showsBrowser ? "Hugging Face" : "Models"
                color: BrutalPalette.foreground
                font: { Appearance.revision; return Appearance.displayFont(22) }
                // A model's name may be cut; the screen's own title is not.
                elide: Text.ElideRight
                Layout.minimumWidth: root.model.path.length > 0 ? Math.min(implicitWidth, 120) : implicitWidth
                Layout.fillWidth: true
            }
            WrappingRow {
                id: modelsHeaderControls
                objectName: "modelsHeaderControls"
                spacing: 8
                // It gives up width (and wraps) where the line is too short;
                // the title takes what is left over.
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                Layout.minimumWidth: Math.max(sourcePicker.visible ? sourcePicker.implicitWidth : 0,
                                              refreshButton.visible ? refreshButton.implicitWidth : 0)
                Row {
                    id: sourcePicker
                    objectName: "sourcePicker"
                    visible: root.model.power && root.model.path.length === 0
                    spacing: 4
                    BrutalButton {
                        text: "Catalogue"
                        controlSize: "small"
                        kind: root.model.tab === "catalogue" ? "primary" : "secondary"
                        onClicked: root.model.setTab("catalogue")
                    }
                    BrutalButton {
                        text: "Hugging Face"
                        controlSize: "small"
                        kind: root.model.tab === "huggingFace" ? "primary" : "secondary"
                        onClicked: root.model.setTab("huggingFace")
                    }
                }
                BrutalButton {
                    id: refreshButton
                    objectName: "refreshCatalogueButton"
                    visible: !root.model.showsBrowser && root.model.path.length === 0
                    text: "Check for New Models"
                    kind: "secondary"
                    controlSize: "small"
                    enabled: root.list.refreshEnabled
                    ToolTip.visible: hovered
                    ToolTip.text: "Check for new models"
                    onClicked: root.model.refreshCatalogue()
                }
            }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: root.model.path.length > 0 ? 2 : root.model.showsBrowser ? 1 : 0

            // The catalogue list.
            ColumnLayout {
                spacing: 0
                Rectangle {
                    color: BrutalPalette.muted
                    Layout.fillWidth: true
                    implicitHeight: filters.implicitHeight + 16
                    // The filters wrap onto more lines where the screen is
                    // too narrow for them in one.
                    WrappingRow {
                        id: filters
                        objectName: "catalogueFilters"
                        x: 12
                        y: 8
                        width: Math.max(0, parent.width - 24)
                        spacing: 12
                        BrutalField {
                            objectName: "catalogueSearch"
                            placeholderText: "Search models"
                            text: root.model.search
                            implicitWidth: 240
                            onTextEdited: root.model.setSearch(text)
                        }
                        CheckBox {
                            objectName: "fitsToggle"
                            visible: root.model.power
                            text: "Fits my computer"
                            checked: root.model.fitsMyMac
                            onToggled: root.model.setFitsMyMac(checked)
                        }
                        CheckBox {
                            objectName: "recommendedToggle"
                            visible: root.model.power
                            text: "Recommended"
                            checked: root.model.recommendedOnly
                            onToggled: root.model.setRecommendedOnly(checked)
                        }
                        Button {
                            objectName: "capabilityMenu"
                            text: root.list.capabilitySummary
                            Accessible.name: "Capability filter: " + root.list.capabilitySummary
                            ToolTip.visible: hovered
                            ToolTip.text: "Only show models with these capabilities"
                            onClicked: capabilityMenu.open()
                            Menu {
                                id: capabilityMenu
                                Repeater {
                                    model: root.model.capabilityChoices
                                    MenuItem {
                                        required property var modelData
                                        text: modelData.title
                                        checkable: true
                                        checked: root.model.capabilities.indexOf(modelData.kind) >= 0
                                        onTriggered: root.model.setCapability(modelData.kind, checked)
                                    }
                                }
                            }
                        }
                        ComboBox {
                            objectName: "enginePicker"
                            // As wide as its longest choice, so that no choice is cut.
                            implicitContentWidthPolicy: ComboBox.WidestText
                            visible: root.model.power
                            model: ["Any engine", "llama.cpp", "MLX"]
                            currentIndex: root.model.engine === "llama.cpp" ? 1 : root.model.engine === "mlx" ? 2 : 0
                            onActivated: index => root.model.setEngine(["", "llama.cpp", "mlx"][index])
                            ToolTip.visible: hovered
                            ToolTip.text: "Only show models for this engine"
                        }
                        ComboBox {
                            objectName: "sortPicker"
                            // As wide as its longest choice, so that no choice is cut.
                            implicitContentWidthPolicy: ComboBox.WidestText
                            model: root.model.sortTitles
                            currentIndex: root.model.sort
                            onActivated: index => root.model.setSort(index)
                            ToolTip.visible: hovered
                            ToolTip.text: "Order of the list"
                        }
                    }
                }
                Rectangle { color: BrutalPalette.ink; implicitHeight: 2; Layout.fillWidth: true }
                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    BrutalEmptyState {
                        objectName: "catalogueOffline"
                        anchors.fill: parent
                        visible: root.list.body === "offline"
                        symbol: "wifi.slash"
                        fill: "#FF9845"
                        title: "No models to show"
                        detail: "Connect to the internet to see the models you can download."
                        BrutalButton {
                            text: "Try Again"
                            enabled: root.list.refreshEnabled
                            onClicked: root.model.refreshCatalogue()
                        }
                        BrutalButton {
                            objectName: "offlineImportModel"
                            kind: "secondary"
                            text: "Import a model folder or file\u2026"
                            onClicked: root.model.importModelFile()
                        }
                    }
                    BrutalEmptyState {
                        objectName: "catalogueNoMatch"
                        anchors.fill: parent
                        visible: root.list.body === "noMatch"
                        symbol: "line.3.horizontal.decrease.circle"
                        fill: "#5FA7FF"
                        title: "No models match"
                        detail: root.list.noMatchDetail
                        BrutalButton { text: "Clear Filters"; onClicked: root.model.clearFilters() }
                        BrutalButton {
                            objectName: "noMatchImportModel"
                            kind: "secondary"
                            text: "Import a model folder or file\u2026"
                            onClicked: root.model.importModelFile()
                        }
                    }
                    ListView {
                        objectName: "catalogueList"
                        anchors.fill: parent
                        anchors.margins: 12
                        visible: root.list.body === "list"
                        spacing: 8
                        clip: true
                        model: root.list.rows
                        delegate: CatalogueRow {
                            required property var modelData
                            width: ListView.view.width - 3
                            face: modelData
                            onOpened: id => root.model.openModel(id)
                            onTriggered: id => root.model.pressRowAction(id)
                            onControl: (jobID, button) => root.model.downloadControl(jobID, button)
                        }
                    }
                }
                Text {
                    objectName: "catalogueFooter"
                    visible: root.list.footer.length > 0
                    text: root.list.footer
                    padding: 6
                    color: BrutalPalette.mutedForeground
                    font: { Appearance.revision; return Appearance.font("caption", "regular") }
                }
            }

            HFBrowseView {
                browser: root.model.browser
                screen: root.model
            }

            Item {
                ModelDetailView {
                    anchors.fill: parent
                    visible: root.detail.unknown !== true
                    face: root.detail
                    screen: root.model
                }
                UnknownModelView {
                    anchors.fill: parent
                    visible: root.detail.unknown === true
                    modelID: root.detail.id || ""
                }
            }
        }
    }
}
