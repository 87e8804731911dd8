// The thread sidebar: the header (logo and name, the new-item buttons, the
// search field), one list of the navigation block and the chat, folder,
// project and archived sections or the search results, the rule along its
// trailing edge, and the dialog and menus that act on its items. Hosted by
// the main window; its SidebarModel comes in as `sidebar`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Settings
import Orvane.Views.Sidebar

Rectangle {
    id: root
    objectName: "threadSidebar"
    required property SidebarModel sidebar
    // The agent explainer sheet's content, shown while the model asks for it.
    property Component agentExplainer: null
    // The setup checklist card at the foot of the sidebar.
    property alias setupCardSlot: setupSlot
    // The card's SetupChecklistCardModel; no card without one.
    property SetupChecklistCardModel setupChecklist: null

    color: BrutalPalette.muted
    implicitWidth: Appearance.scaled(240)

    Shortcut {
        sequence: "Ctrl+F"
        onActivated: searchField.forceActiveFocus()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.rightMargin: 2
        spacing: 0

        ColumnLayout {
            objectName: "sidebarHeader"
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 6
            Layout.bottomMargin: 10
            spacing: 12

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                LogoMark { size: 28 }
                Text {
                    objectName: "productName"
                    Layout.fillWidth: true
                    text: "Orvane"
                    color: BrutalPalette.foreground
                    font: {
                        Appearance.revision
                        const f = Appearance.displayFont(Appearance.scaled(17))
                        f.letterSpacing = -0.34
                        return f
                    }
                    // Shrinks to 80 % of its size before it is cut.
                    fontSizeMode: Text.HorizontalFit
                    minimumPointSize: font.pointSize * 0.8
                    maximumLineCount: 1
                    elide: Text.ElideRight
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    BrutalButton {
                        objectName: "newChatButton"
                        Layout.fillWidth: true
                        text: "+ New Chat"
                        onClicked: root.sidebar.newChat(false)
                    }
                    BrutalButton {
                        objectName: "newPrivateChatButton"
                        kind: "secondary"
                        text: "\u2298"
                        Accessible.name: "New private chat"
                        ToolTip.visible: hovered
                        ToolTip.text: "New private chat. Private chats are never saved to disk."
                        onClicked: root.sidebar.newChat(true)
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    BrutalButton {
                        objectName: "newSessionButton"
                        Layout.fillWidth: true
                        wraps: true
                        text: "</> New Session"
                        Accessible.name: "New coding session"
                        ToolTip.visible: hovered
                        ToolTip.text: root.sidebar.newSessionHelp
                        onClicked: root.sidebar.newSession()
                    }
                    BrutalButton {
                        objectName: "projectsMenuButton"
                        kind: "secondary"
                        text: "+"
                        contentItem: Row {
                            spacing: 2
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: "+"
                                font: { Appearance.revision; return Appearance.font("callout", "bold") }
                                color: BrutalPalette.foreground
                            }
                            Symbol {
                                anchors.verticalCenter: parent.verticalCenter
                                symbol: "folder"
                                size: 14
                            }
                        }
                        Accessible.name: "Projects"
                        ToolTip.visible: hovered
                        ToolTip.text: "Add a project, or start a session in another project"
                        onClicked: menu.show(root.sidebar.projectsMenu())
                    }
                }
            }
            BrutalSurface {
                objectName: "searchField"
                Layout.fillWidth: true
                implicitHeight: searchRow.implicitHeight + 12
                fill: BrutalPalette.card
                cornerRadius: 8
                lineWidth: 1.5
                HoverHandler { id: searchHover }
                ToolTip.visible: searchHover.hovered
                ToolTip.delay: 800
                ToolTip.text: root.sidebar.searchHelp
                RowLayout {
                    id: searchRow
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    spacing: 6
                    Symbol {
                        symbol: "magnifyingglass"
                        size: 14
                        colour: BrutalPalette.mutedForeground
                    }
                    TextField {
                        id: searchField
                        objectName: "searchInput"
                        Layout.fillWidth: true
                        background: null
                        leftPadding: 0
                        rightPadding: 0
                        placeholderText: root.sidebar.searchPlaceholder
                        placeholderTextColor: BrutalPalette.mutedForeground
                        color: BrutalPalette.foreground
                        font: { Appearance.revision; return Appearance.font("callout", "medium") }
                        text: root.sidebar.query
                        onTextEdited: root.sidebar.query = text
                        Keys.onEscapePressed: root.sidebar.query = ""
                    }
                    ToolButton {
                        objectName: "clearSearch"
                        visible: root.sidebar.query.length > 0
                        flat: true
                        padding: 0
                        contentItem: Symbol {
                            symbol: "xmark.circle"
                            size: 14
                            colour: BrutalPalette.mutedForeground
                        }
                        Accessible.name: "Clear search"
                        ToolTip.visible: hovered
                        ToolTip.text: "Clear search"
                        onClicked: root.sidebar.query = ""
                    }
                }
            }
        }

        ListView {
            id: list
            objectName: "sidebarList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            focus: true
            activeFocusOnTab: true
            boundsBehavior: Flickable.StopAtBounds
            model: root.sidebar.rows
            ScrollBar.vertical: ScrollBar {}
            // A new work mode or the start or end of a search starts the
            // list over.
            property string identity: root.sidebar.listIdentity
            onIdentityChanged: positionViewAtBeginning()
            // This file stays unbound to its components (the checklist's
            // Loader below could not make a bound one in Qt 6.4), so the
            // linter cannot check the ids the rows reach.
            // qmllint disable unqualified
            delegate: SidebarRow {
                sidebar: root.sidebar
                onMenuRequested: entries => menu.show(entries)
                onFeedbackRequested: anchor => feedbackMenu.popup(anchor, 0, anchor.height)
            }
            // qmllint enable unqualified
            Keys.onUpPressed: root.sidebar.moveSelection(-1)
            Keys.onDownPressed: root.sidebar.moveSelection(1)
            Keys.onDeletePressed: root.sidebar.deleteSelected()
            Keys.onPressed: event => {
                if (event.key === Qt.Key_Backspace) {
                    root.sidebar.deleteSelected()
                    event.accepted = true
                }
            }
        }

        Item {
            id: setupSlot
            objectName: "setupChecklistSlot"
            Layout.fillWidth: true
            implicitHeight: childrenRect.height
            Loader {
                width: parent.width
                active: root.setupChecklist !== null
                // qmllint disable unqualified
                sourceComponent: SetupChecklistCard { model: root.setupChecklist }
                // qmllint enable unqualified
            }
        }
    }

    // The rule between sidebar and detail.
    Rectangle {
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: 2
        color: BrutalPalette.ink
    }

    SidebarMenu {
        id: menu
        objectName: "sidebarMenu"
        perform: (action, args) => root.sidebar.perform(action, args)
    }
    Menu {
        id: feedbackMenu
        objectName: "feedbackMenu"
        MenuItem { text: "Request a Feature\u2026"; onTriggered: root.sidebar.openFeedback("feature") }
        MenuItem { text: "Report a Problem\u2026"; onTriggered: root.sidebar.openFeedback("problem") }
        MenuItem { text: "Something Else\u2026"; onTriggered: root.sidebar.openFeedback("other") }
    }
    SidebarDialog {
        sidebar: root.sidebar
    }
    Popup {
        objectName: "agentExplainerSheet"
        visible: root.sidebar.showAgentExplainer && root.agentExplainer !== null
        modal: true
        anchors.centerIn: Overlay.overlay
        closePolicy: Popup.CloseOnEscape
        onClosed: root.sidebar.showAgentExplainer = false
        contentItem: Loader { sourceComponent: root.agentExplainer }
    }
}
