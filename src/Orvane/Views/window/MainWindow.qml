// A main window: until setup is finished only the onboarding slot; then the
// split view of the sidebar and the detail column (the Models or Downloads
// screen, or the workspace whose main tab is the chat or the code empty
// state, with the inspector beside it), the toolbar, the menu bar, the
// status strip, the sheets and the drop of model files. Pieces built
// elsewhere fill the named slots; the rules are the view model's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Models
import Orvane.Views.Workspace
import Orvane.Views.Agent
import Orvane.Views.Inspector
import Orvane.Views.Empty
import Orvane.Views.AgentSettings
import Orvane.Views.Starters
import Orvane.Views.Onboarding
import Orvane.Views.Sidebar
import Orvane.Views.Chat
import Orvane.Views

ApplicationWindow {
    id: window
    // The window's view model (MainWindowModel).
    required property MainWindowModel model
    readonly property var sizes: model.sizes

    title: model.windowTitle
    width: 1100
    height: 720
    // After setup: the narrowest the sidebar, the workspace and the inspector
    // (when shown) may be side by side, so every row has room to wrap in.
    minimumWidth: model.onboardingDone
                  ? sizes.sidebarMinimum + 1 + 360 + (model.inspectorShown ? sizes.inspectorMinimum : 0) : 720
    minimumHeight: model.onboardingDone ? 440 : 560
    // The sidebar and the inspector keep their ideal widths while the window
    // has room for them beside the narrowest workspace, and give it up down
    // to their minimums where it has not, the sidebar first. (A column the
    // row does not fill keeps the width it is given: the row cannot narrow
    // them itself, and would run past the window instead.)
    readonly property bool inspectorBeside: model.screen === "" && model.inspectorShown
    readonly property real sideRoom: Math.max(0, width - sizes.sidebarMinimum - 1 - 360
                                                 - (inspectorBeside ? sizes.inspectorMinimum : 0))
    readonly property real sidebarWidth: sizes.sidebarMinimum
                                         + Math.min(sizes.sidebarIdeal - sizes.sidebarMinimum, sideRoom)
    readonly property real inspectorWidth: sizes.inspectorMinimum
                                           + Math.min(sizes.inspectorIdeal - sizes.inspectorMinimum,
                                                      Math.max(0, sideRoom - (sizes.sidebarIdeal - sizes.sidebarMinimum)))
    color: palette.window

    menuBar: AppMenuBar { objectName: "menuBar"; window: window.model }

    header: ToolBar {
        objectName: "toolbar"
        visible: window.model.onboardingDone
        height: visible ? implicitHeight : 0
        background: Rectangle { color: BrutalPalette.background }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 6
            anchors.rightMargin: 6
            spacing: 6
            ModelPicker {
                objectName: "modelPicker"
                picker: window.model.modelPicker
            }
            Item { Layout.fillWidth: true }
            ModePicker {
                objectName: "modePicker"
                window: window.model
            }
            Item { Layout.fillWidth: true }
            WorkspaceMenu {
                objectName: "workspaceMenu"
                visible: window.model.showsWorkspaceMenu
                workspace: window.model.workspace
            }
            ToolButton {
                objectName: "quickOpenButton"
                text: "Quick Open"
                Accessible.name: text
                contentItem: Symbol { symbol: "magnifyingglass"; size: 16 }
                ToolTip.visible: hovered
                ToolTip.text: window.model.quickOpenHelp
                onClicked: window.model.showQuickOpen = true
            }
            ToolButton {
                id: inspectorButton
                objectName: "inspectorButton"
                visible: window.model.showsInspectorButton
                text: "Inspector"
                font: { Appearance.revision; return Appearance.font("callout", "semibold") }
                checkable: true
                checked: window.model.showInspector
                onClicked: window.model.toggleInspector()
                Accessible.description: window.model.inspectorAccessibilityValue
                ToolTip.visible: hovered
                ToolTip.text: window.model.inspectorHelp
                Rectangle {
                    objectName: "inspectorBadge"
                    visible: window.model.inspectorBadge !== ""
                    Accessible.ignored: true
                    x: parent.width - width / 2 + 7 - 7
                    y: -5 + 2
                    height: Math.max(14, badgeText.implicitHeight)
                    width: Math.max(14, badgeText.implicitWidth + 6)
                    radius: height / 2
                    color: "#FF9845"
                    Text {
                        id: badgeText
                        anchors.centerIn: parent
                        text: window.model.inspectorBadge
                        color: "white"
                        font.pointSize: Appearance.textPoints(9)
                        font.bold: true
                    }
                }
            }
        }
    }

    Shortcut {
        sequence: "Ctrl+P"
        enabled: window.model.onboardingDone
        onActivated: window.model.showQuickOpen = true
    }
    Shortcut {
        sequence: "Ctrl+Alt+I"
        enabled: window.model.showsInspectorButton
        onActivated: window.model.toggleInspector()
    }

    // Loaders make this file's components in its context, where the ids they
    // name are this file's; the linter checks such lookups only in components
    // bound to their file, which a Loader cannot make in Qt 6.4.
    // qmllint disable unqualified
    // 1. Before setup is finished: the onboarding flow alone.
    Loader {
        objectName: "onboardingSlot"
        anchors.fill: parent
        active: !window.model.onboardingDone
        property MainWindowModel windowModel: window.model
        sourceComponent: Component { OnboardingView { model: window.model.onboarding } }
    }

    // 2. The split view.
    Item {
        id: splitView
        objectName: "splitView"
        anchors.fill: parent
        visible: window.model.onboardingDone

        RowLayout {
            anchors.fill: parent
            spacing: 0

            Loader {
                id: sidebarSlot
                objectName: "sidebarSlot"
                property MainWindowModel windowModel: window.model
                sourceComponent: ThreadSidebar { sidebar: window.model.sidebar; setupChecklist: window.model.setupChecklist; agentExplainer: Component { AgentExplainerSheet { explainer: window.model.chatScreen.agentViews.explainer } } }
                Layout.fillHeight: true
                Layout.minimumWidth: window.sizes.sidebarMinimum
                Layout.preferredWidth: window.sidebarWidth
                Layout.maximumWidth: window.sizes.sidebarMaximum
            }
            Rectangle { Layout.fillHeight: true; width: 1; color: BrutalPalette.ink; opacity: 0.3 }

            // The detail column.
            ColumnLayout {
                objectName: "detailColumn"
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 0

                Loader {
                    objectName: "modelsScreenSlot"
                    active: window.model.screen === "models"
                    visible: active
                    property MainWindowModel windowModel: window.model
                    sourceComponent: ModelsView { model: window.model.freshModelsScreen() }
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    // As narrow as the workspace may be, not narrower.
                    Layout.minimumWidth: 360
                }
                Loader {
                    objectName: "downloadsScreenSlot"
                    active: window.model.screen === "downloads"
                    visible: active
                    property MainWindowModel windowModel: window.model
                    sourceComponent: DownloadsView { model: window.model.freshDownloadsScreen() }
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    // As narrow as the workspace may be, not narrower.
                    Layout.minimumWidth: 360
                }
                StatusStrip {
                    objectName: "screenStatusStrip"
                    strip: window.model.statusStrip
                    visible: window.model.screen !== "" && !strip.isEmpty
                    Layout.fillWidth: true
                }

                RowLayout {
                    objectName: "workspaceArea"
                    visible: window.model.screen === ""
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    spacing: 0
                    WorkspaceView {
                        id: workspaceView
                        objectName: "workspaceView"
                        workspace: window.model.workspace
                        mainContent: mainTab
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumWidth: 360
                        Layout.minimumHeight: 280
                    }
                    Loader {
                        objectName: "inspectorSlot"
                        property MainWindowModel windowModel: window.model
                        visible: window.model.inspectorShown
                        active: visible
                        sourceComponent: InspectorView {
                            inspector: window.model.inspector
                            checkpoints: window.model.chatScreen.agentViews.checkpoints
                            sheetArea: workspaceView
                        }
                        Layout.fillHeight: true
                        Layout.minimumWidth: visible ? window.sizes.inspectorMinimum : 0
                        Layout.preferredWidth: visible ? window.inspectorWidth : 0
                        Layout.maximumWidth: visible ? window.sizes.inspectorMaximum : 0
                    }
                }
            }
        }

        // Model files dropped from the file manager; no hover highlight.
        DropArea {
            objectName: "modelDropArea"
            anchors.fill: parent
            enabled: window.model.onboardingDone
            keys: ["text/uri-list"]
            onDropped: (drop) => {
                if (window.model.dropFiles(drop.urls))
                    drop.accept(Qt.CopyAction)
                else
                    drop.accepted = false
            }
        }
    }

    // The main tab: the code empty state in code mode without a session,
    // else the chat screen with the status strip in its slot.
    Component {
        id: mainTab
        Item {
            ChatScreen {
                anchors.fill: parent
                visible: !window.model.mainTabShowsCodeEmpty
                screen: window.model.chatScreen
                statusStrip: Component { StatusStrip { strip: window.model.statusStrip } }
                statusStripShown: !window.model.statusStrip.isEmpty
            }
            ColumnLayout {
                anchors.fill: parent
                visible: window.model.mainTabShowsCodeEmpty
                spacing: 0
                Loader {
                    objectName: "codeEmptySlot"
                    property MainWindowModel windowModel: window.model
                    sourceComponent: CodeEmptyView { model: window.model.codeEmpty }
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                }
                StatusStrip {
                    strip: window.model.statusStrip
                    Layout.fillWidth: true
                }
            }
        }
    }

    // The sheets of the split view.
    QuickOpenSheet {
        id: quickOpen
        search: window.model.quickOpen
        readonly property bool wanted: window.model.onboardingDone && window.model.showQuickOpen
        onWantedChanged: wanted ? open() : close()
        onClosed: window.model.showQuickOpen = false
    }
    component Sheet: Popup {
        id: sheet
        property bool wanted
        property alias slot: slotLoader
        property string slotName
        // What the sheet shows; until its issue lands, nothing.
        property Component content: null
        modal: true
        anchors.centerIn: Overlay.overlay
        padding: 28
        closePolicy: Popup.CloseOnEscape
        onWantedChanged: wanted ? open() : close()
        Component.onCompleted: if (wanted) open()
        // Made at once (named by id), as it always was.
        contentItem: Loader { // qmllint disable deferred-property-id
            id: slotLoader
            objectName: sheet.slotName
            property MainWindowModel windowModel: window.model
            sourceComponent: sheet.content
        }
    }
    Sheet {
        objectName: "createSkillSheet"
        slotName: "createSkillSheetSlot"
        padding: 0
        wanted: window.model.showsCreateSkillSheet
        onAboutToShow: window.model.skillSheets.openCreateSheet()
        onClosed: { window.model.skillSheets.createSheetClosed(); window.model.createSkillClosed() }
        content: Component {
            Loader {
                active: window.model.skillSheets.createSheet !== null
                sourceComponent: Component { CreateSkillSheet { sheet: window.model.skillSheets.createSheet } }
            }
        }
    }
    Sheet {
        objectName: "installSkillSheet"
        slotName: "installSkillSheetSlot"
        padding: 0
        wanted: window.model.showsInstallSkillSheet
        onAboutToShow: window.model.skillSheets.openInstallSheet()
        onClosed: { window.model.skillSheets.installSheetClosed(); window.model.installSkillClosed() }
        content: Component {
            Loader {
                active: window.model.skillSheets.installSheet !== null
                sourceComponent: Component { InstallSkillSheet { sheet: window.model.skillSheets.installSheet } }
            }
        }
    }
    Sheet {
        objectName: "startersSheet"
        slotName: "startersSheetSlot"
        width: window.sizes.startersWidth + 56
        wanted: window.model.showsStartersSheet
        content: Component { StartersStep {} }
        // Closed by any means, the sheet counts as offered.
        onClosed: window.model.startersClosed()
    }
    // While chats are imported: their progress, with Cancel.
    Sheet {
        objectName: "chatImportSheet"
        slotName: "chatImportSheetSlot"
        padding: 0
        closePolicy: Popup.NoAutoClose
        background: Item {}  // the card draws its own surface and shadow
        wanted: window.model.chatImport.shown
        content: Component {
            Loader {
                active: window.model.chatImport.shown
                sourceComponent: Component { ChatImportSheet { sheet: window.model.chatImport } }
            }
        }
    }
    // 3. In both states: the load options of a pending load.
    Sheet {
        objectName: "loadSheet"
        slotName: "loadSheetSlot"
        wanted: window.model.hasPendingLoad
        content: window.model.loadSheet.sheet ? loadSheetContent : null
        Component {
            id: loadSheetContent
            LoadSheet { model: window.model.loadSheet.sheet }
        }
        onClosed: window.model.loadSheetClosed()
    }
    // qmllint enable unqualified

    Component.onCompleted: window.model.appeared()
    onClosing: window.model.closed()
}
