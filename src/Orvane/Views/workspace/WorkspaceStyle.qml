// The workspace's colours and sizes in one place, plain until the design
// system's pieces replace them: the theme's tones for the light and the dark
// appearance.
pragma Singleton
import QtQuick

QtObject {
    property bool dark: false

    readonly property color background: dark ? "#100D09" : "#FCF7E7"
    readonly property color foreground: dark ? "#F2EEE3" : "#120F0B"
    readonly property color card: dark ? "#1E1A14" : "#FFFFFC"
    readonly property color muted: dark ? "#28231C" : "#F3EDD8"
    readonly property color mutedForeground: dark ? "#AAA497" : "#534C41"
    readonly property color ink: dark ? "#E3DECF" : "#120F0B"
    readonly property color accent: "#FF9845"

    readonly property real calloutSize: 12
    readonly property real captionSize: 10
}
