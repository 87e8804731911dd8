// The drawing of a Mermaid diagram: a transparent view with a profile of its
// own that keeps nothing, whose only request is the diagram library from
// "orvane-res". The page is loaded as a text without a base address and
// reports its drawn height or its error through window.webkit's message
// handler, which the bridge script puts over the WebChannel; the reports go
// to the diagram's model. Only the view's own load navigates.
import QtQuick
import QtWebEngine
import QtWebChannel
import Orvane.Markdown
import Orvane.Preview.Web

WebEngineView {
    id: view
    objectName: "mermaidWebView"
    property MermaidDiagramModel diagram: null
    property bool dark: false

    backgroundColor: "transparent"
    profile: WebEngineProfile {
        offTheRecord: true
        httpCacheType: WebEngineProfile.NoCache
        persistentCookiesPolicy: WebEngineProfile.NoPersistentCookies
    }
    settings.javascriptCanOpenWindows: false
    settings.javascriptCanAccessClipboard: false
    settings.localStorageEnabled: false
    settings.localContentCanAccessRemoteUrls: false
    settings.pluginsEnabled: false
    settings.autoLoadIconsForPage: false

    QtObject {
        id: bridge
        // QtWebChannel's installed type description names the attached id's
        // type "string" where the linter expects "QString", so it rejects
        // any text; the id is a plain string property.
        WebChannel.id: "orvaneMermaid" // qmllint disable type
        function report(message) {
            if (view.diagram)
                view.diagram.report(message)
        }
    }
    webChannel: WebChannel {
        registeredObjects: [bridge]
    }

    function loadIfNeeded() {
        if (!diagram || !ready || !diagram.needsLoad(dark))
            return
        view.loadHtml(RichBlockWeb.mermaidPage(diagram.source, dark))
    }
    property bool ready: false
    onDiagramChanged: {
        if (diagram)
            diagram.forgetLoaded()
        loadIfNeeded()
    }
    onDarkChanged: loadIfNeeded()
    Component.onCompleted: {
        if (!RichBlockWeb.sealMermaid(view.profile))
            return
        const script = WebEngine.script()
        script.name = "orvaneMermaidBridge"
        script.sourceCode = RichBlockWeb.mermaidBridge
        script.injectionPoint = WebEngineScript.DocumentCreation
        script.worldId = WebEngineScript.MainWorld
        view.userScripts.collection = [script]
        ready = true
        if (diagram)
            diagram.forgetLoaded()
        loadIfNeeded()
    }

    onNavigationRequested: request => {
        if (request.isMainFrame && RichBlockWeb.allowsMermaidNavigation(request.url, request.navigationType))
            request.accept()
        else
            request.reject()
    }
    onNewWindowRequested: request => {}
    onContextMenuRequested: request => request.accepted = true

    // The page never scrolls itself: a wheel turn over it scrolls the
    // transcript around it.
    WheelPassthrough {
        objectName: "wheelPassthrough"
        anchors.fill: parent
        z: 1
    }
}
