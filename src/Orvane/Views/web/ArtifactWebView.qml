// The sealed preview of an HTML or SVG artifact: a profile of its own that
// keeps nothing, the shared request guard and the view's own page server
// installed before anything loads, scripts only in HTML pages, no windows,
// and navigation only to the preview address by the view itself. After each
// load the drawn height is measured in the application's script world (so
// it works where page scripts are off) and handed to the preview's model.
import QtQuick
import QtWebEngine
import Orvane.Markdown
import Orvane.Preview.Web

WebEngineView {
    id: view
    objectName: "artifactWebView"
    property ArtifactPreviewModel preview: null

    profile: WebEngineProfile {
        offTheRecord: true
        httpCacheType: WebEngineProfile.NoCache
        persistentCookiesPolicy: WebEngineProfile.NoPersistentCookies
    }
    settings.javascriptEnabled: !!preview && preview.isHTML
    settings.javascriptCanOpenWindows: false
    settings.javascriptCanAccessClipboard: false
    settings.localStorageEnabled: false
    settings.localContentCanAccessRemoteUrls: false
    settings.pluginsEnabled: false
    settings.autoLoadIconsForPage: false
    settings.linksIncludedInFocusChain: false

    ArtifactPageServer {
        id: server
    }

    function loadIfNeeded() {
        server.preview = preview
        if (!preview || !server.seal(view.profile))
            return
        if (server.loadIfNeeded())
            view.url = RichBlockWeb.previewAddress
    }
    onPreviewChanged: loadIfNeeded()
    Component.onCompleted: loadIfNeeded()

    onNavigationRequested: request => {
        if (RichBlockWeb.allowsArtifactNavigation(request.url, request.navigationType, request.isMainFrame))
            request.accept()
        else
            request.reject()
    }
    onLoadingChanged: info => {
        if (info.url !== RichBlockWeb.previewAddress)
            return
        if (info.status === WebEngineView.LoadFailedStatus) {
            server.loadFailed(info.errorString)
        } else if (info.status === WebEngineView.LoadSucceededStatus) {
            const measure = view.preview && view.preview.isHTML
                ? "Math.ceil(Math.max(document.documentElement.scrollHeight, document.body ? document.body.getBoundingClientRect().bottom : 0))"
                : "Math.ceil(document.body.getBoundingClientRect().bottom)"
            view.runJavaScript(measure, WebEngineScript.ApplicationWorld, height => server.measured(height))
        }
    }
    onRenderProcessTerminated: (status, code) => server.stopped()
    // No new windows or tabs, no menu offering to save or open elsewhere.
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
