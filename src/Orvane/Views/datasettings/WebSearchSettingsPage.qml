// The web-search page: the chain of sources with "Add source" and whether
// web tools are on, then the test search and its output, which is exactly
// what the agent's web_search tool returns.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Settings
import Orvane.Views.DataSettings

SettingsPageFrame {
    id: page
    objectName: "webSearchSettingsPage"
    required property WebSearchSettingsModel model
    readonly property var v: model.view

    SettingsGroup {
        header: "Search sources"
        Text {
            objectName: "noSources"
            visible: page.v.empty
            text: "No search sources. Web tools are off."
            font: { Appearance.revision; return Appearance.font("body") }
            color: BrutalPalette.mutedForeground
        }
        // Keyed rows: an update changes the rows in place, so a field being
        // typed into keeps its text, cursor and focus.
        Repeater {
            objectName: "sourceRows"
            model: page.model.sources
            delegate: WebSearchSourceRow {
                required property var row
                pageModel: page.model
                source: row
            }
        }
        RowLayout {
            Layout.fillWidth: true
            BrutalButton {
                id: addButton
                objectName: "addSourceButton"
                kind: "secondary"
                controlSize: "small"
                text: "Add source"
                onClicked: addMenu.popup(addButton, 0, addButton.height)
            }
            Item { Layout.fillWidth: true }
            Text {
                objectName: "webToolsStatus"
                text: page.v.status
                font: { Appearance.revision; return Appearance.font("callout") }
                color: page.v.on ? BrutalPalette.success : BrutalPalette.mutedForeground
            }
        }
        Menu {
            id: addMenu
            objectName: "addSourceMenu"
            Repeater {
                model: page.model.addItems
                delegate: MenuItem {
                    required property var row
                    objectName: "addSource_" + row.provider
                    text: row.title
                    enabled: row.enabled
                    onTriggered: page.model.addSource(row.provider)
                }
            }
        }
    }
    SettingsCaption {
        text: "Off by default. Sources are tried from the top; when one fails or finds nothing, the next is tried. "
              + "DuckDuckGo reads its public results page without a key and always goes last. When on, models that "
              + "can call tools (most downloaded models) can search from Chat and show the results as sources under "
              + "the reply; in Code, the agent can also fetch public web pages. Models without tool support answer "
              + "from what they already know, and Chat says so. Page content is treated as untrusted data. Keys stay "
              + "in the secret store and are sent only to their service."
    }

    SettingsGroup {
        header: "Test search"
        RowLayout {
            Layout.fillWidth: true
            BrutalField {
                objectName: "testQueryField"
                Layout.fillWidth: true
                placeholderText: "rust borrowing"
                text: page.v.testQuery
                Accessible.name: "Query"
                onTextEdited: page.model.setTestQuery(text)
                onAccepted: page.model.runTest()
            }
            BrutalButton {
                objectName: "testSearchButton"
                kind: "primary"
                controlSize: "small"
                text: page.v.searchTitle
                enabled: page.v.searchEnabled
                onClicked: page.model.runTest()
            }
        }
        ScrollView {
            visible: page.v.hasOutput
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(220, output.implicitHeight + 8)
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            TextEdit {
                id: output
                objectName: "testOutput"
                width: parent.width
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                text: page.v.testOutput
                font.family: "monospace"
                font.pointSize: { Appearance.revision; return Appearance.font("caption").pointSize }
                color: BrutalPalette.foreground
            }
        }
        SettingsCaption {
            visible: page.v.hasOutput
            text: "This is exactly what the agent receives from web_search."
        }
    }
}
