// One row of the thread sidebar list, drawn by its kind: a navigation entry,
// a section header, a folder or project header, a chat or session, a search
// result, an empty-state text or the project notice.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Sidebar

Item {
    id: row
    required property SidebarModel sidebar
    required property int index
    required property string kind
    required property string key
    required property string title
    required property var subtitle
    required property var count
    required property var selectable
    required property var selected
    required property var isPrivate
    required property var pinned
    required property var badge
    required property var expanded
    required property var missing
    required property var path
    required property var archived
    required property var snippet
    required property var threadID
    required property var projectID
    required property var messageID
    required property var indent
    required property var folder
    required property var accessibleName
    // Asks the sidebar to open a context menu of these entries.
    signal menuRequested(var entries)
    signal feedbackRequested(Item anchor)

    objectName: "sidebarRow:" + key
    width: ListView.view ? ListView.view.width : 200
    implicitHeight: content.implicitHeight + (kind === "header" ? 14 : 8)
    height: implicitHeight

    readonly property bool clickable: kind === "nav" || kind === "feedback" || kind === "thread" || kind === "hit"
                                      || kind === "folder" || kind === "project"
    readonly property color secondary: BrutalPalette.mutedForeground

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        radius: 6
        visible: row.selected === true || (hover.hovered && row.clickable)
        color: row.selected === true ? BrutalPalette.card : Qt.rgba(BrutalPalette.card.r, BrutalPalette.card.g, BrutalPalette.card.b, 0.5)
        border.width: row.selected === true ? 1.5 : 0
        border.color: BrutalPalette.ink
    }
    HoverHandler { id: hover }
    TapHandler {
        acceptedButtons: Qt.LeftButton
        enabled: row.clickable
        onTapped: {
            if (row.kind === "thread" || row.selectable === true)
                row.sidebar.select(row.key)
            else if (row.kind === "nav" && row.key === "settings")
                row.sidebar.openSettings()
            else if (row.kind === "feedback")
                row.feedbackRequested(row)
            else if (row.kind === "hit")
                row.sidebar.openHit(row.messageID)
            else if (row.kind === "folder")
                row.sidebar.toggleFolder(row.folder)
            else if (row.kind === "project")
                row.sidebar.toggleProject(row.projectID)
            if (row.ListView.view)
                row.ListView.view.forceActiveFocus()
        }
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        enabled: row.kind === "thread" || row.kind === "folder" || row.kind === "project"
        onTapped: row.menuRequested(row.kind === "thread" ? row.sidebar.threadMenu(row.threadID)
                                    : row.kind === "folder" ? row.sidebar.folderMenu(row.folder)
                                    : row.sidebar.projectMenu(row.projectID))
    }
    ToolTip.visible: hover.hovered && ToolTip.text.length > 0
    ToolTip.delay: 600
    ToolTip.text: kind === "project" ? (missing === true ? "Folder missing: " + path : path)
                : kind === "feedback" ? sidebar.feedbackHelp : ""

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 14 + (row.indent === 1 ? 16 : 0)
        anchors.rightMargin: 14
        spacing: 6

        // The disclosure mark of folder sections and project groups.
        Symbol {
            objectName: "disclosure"
            visible: row.kind === "folder" || row.kind === "project"
            symbol: row.expanded === true ? "chevron.down" : "chevron.right"
            size: 10
            colour: row.secondary
        }
        // Navigation entries, folder and project headers: symbol and title.
        Symbol {
            visible: row.kind === "nav" || row.kind === "feedback" || row.kind === "folder" || row.kind === "project"
                     || row.kind === "notice"
            symbol: row.key === "models" ? "bubble.left.and.bubble.right" : row.key === "downloads" ? "arrow.down.circle"
                : row.key === "settings" ? "gearshape" : row.kind === "feedback" ? "info.circle"
                : row.kind === "notice" ? "exclamationmark.triangle" : "folder"
            size: row.kind === "folder" || row.kind === "notice" ? 12 : 16
            colour: row.kind === "folder" ? row.secondary : row.kind === "notice" ? BrutalPalette.warning
                                                                                 : BrutalPalette.foreground
        }
        // The private mark of a thread.
        Rectangle {
            objectName: "privateMark"
            visible: row.kind === "thread" && row.isPrivate === true
            implicitWidth: 20
            implicitHeight: 20
            radius: 10
            color: BrutalPalette.pink
            border.width: 1.5
            border.color: BrutalPalette.fixedInk
            Text {
                anchors.centerIn: parent
                text: "\u2298"
                color: BrutalPalette.fixedInk
                font.bold: true
            }
            HoverHandler { id: privateHover }
            ToolTip.visible: privateHover.hovered
            ToolTip.text: "Private: not saved"
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                spacing: 4
                Text {
                    objectName: "pinMark"
                    visible: row.kind === "thread" && row.pinned === true
                    text: "\u2691"
                    color: row.secondary
                    font: { Appearance.revision; return Appearance.font("caption2", "medium") }
                    Accessible.name: "Pinned"
                }
                Text {
                    objectName: "rowTitle"
                    Layout.fillWidth: true
                    text: row.kind === "header" ? row.title.toUpperCase() : row.title
                    textFormat: Text.PlainText
                    maximumLineCount: 1
                    elide: Text.ElideRight
                    wrapMode: row.kind === "empty" || row.kind === "notice" ? Text.Wrap : Text.NoWrap
                    color: row.kind === "header" || row.kind === "empty" || row.kind === "folder" ? row.secondary
                                                                                                   : BrutalPalette.foreground
                    font: {
                        Appearance.revision
                        if (row.kind === "header" || row.kind === "folder") {
                            const f = Appearance.font("caption", "heavy")
                            f.letterSpacing = 0.8
                            return f
                        }
                        if (row.kind === "thread" || row.kind === "hit") return Appearance.font("body", "semibold")
                        if (row.kind === "project") return Appearance.font("body", "bold")
                        if (row.kind === "empty") return Appearance.font("callout")
                        if (row.kind === "notice") return Appearance.font("caption")
                        return Appearance.font("body")
                    }
                    Component.onCompleted: if (row.kind === "empty" || row.kind === "notice") maximumLineCount = 6
                }
                Text {
                    visible: row.kind === "hit" && row.archived === true
                    text: "Archived"
                    color: row.secondary
                    font: { Appearance.revision; return Appearance.font("caption2", "semibold") }
                }
            }
            Text {
                objectName: "rowSubtitle"
                Layout.fillWidth: true
                visible: text.length > 0
                text: row.kind === "thread" ? row.subtitle : row.kind === "hit" ? row.snippet : ""
                textFormat: row.kind === "hit" ? Text.StyledText : Text.PlainText
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                color: row.secondary
                font: { Appearance.revision; return Appearance.font("caption") }
            }
        }
        Text {
            objectName: "missingFolder"
            visible: row.kind === "project" && row.missing === true
            text: "\u26A0"
            color: BrutalPalette.warning
            Accessible.name: "Folder missing"
        }
        // Counts: downloads in progress, chats of a folder, sessions of a
        // collapsed project.
        Text {
            objectName: "rowCount"
            visible: row.count !== undefined && row.count !== null && row.count > 0
            text: visible ? String(row.count) : ""
            color: row.secondary
            font: { Appearance.revision; return Appearance.font("caption") }
        }
        // The agent badge.
        BusyIndicator {
            objectName: "runningBadge"
            visible: row.badge === "running"
            running: visible
            implicitWidth: 16
            implicitHeight: 16
            Accessible.name: "Running"
        }
        Text {
            objectName: "waitingBadge"
            visible: row.badge === "waiting"
            text: "\u2016"
            font.bold: true
            color: BrutalPalette.orange
            Accessible.name: "Waiting for you"
        }
        Rectangle {
            objectName: "unseenBadge"
            visible: row.badge === "unseen"
            implicitWidth: 9
            implicitHeight: 9
            radius: 4.5
            color: "#33E78C"
            border.width: 1.2
            border.color: BrutalPalette.ink
            Accessible.name: "Finished in background"
        }
        // The project notice's dismiss button.
        BrutalGhostButton {
            objectName: "dismissNotice"
            visible: row.kind === "notice"
            text: "\u2715"
            Accessible.name: "Dismiss"
            ToolTip.visible: hovered
            ToolTip.text: "Dismiss"
            onClicked: row.sidebar.dismissNotice()
        }
    }
    Accessible.name: accessibleName !== undefined && accessibleName !== null ? accessibleName : title
}
