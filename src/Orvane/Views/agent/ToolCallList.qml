// The tool call rows of one stored reply, in the reply's order. The rows are
// made once per call (a row starts closed) and re-read their data whenever
// the transcript's tool calls change. A sub-agent's report opens beside the
// session in the workspace of the row's window.
pragma ComponentBehavior: Bound
import QtQuick
import Orvane.Views.Agent

Column {
    id: root
    objectName: "toolCallList"
    required property string messageID
    // The transcript's tool calls and its live session (for a row's answers).
    required property ToolCallsModel toolCalls
    required property AgentLiveModel live
    // Whether new rows start open (a screen shot of opened rows).
    property bool startsOpen: false
    readonly property var face: toolCalls.face
    readonly property var rows: face.rows[messageID] || []
    spacing: 6

    Repeater {
        model: root.rows.length
        delegate: ToolCallRow {
            required property int index
            width: root.width
            row: root.rows[index] || ({})
            live: root.live
            expanded: root.startsOpen
            onOpenReport: (path) => {
                const host = Window.window
                if (host && host.model && host.model.workspace)
                    host.model.workspace.openBeside(path)
            }
        }
    }
}
