// A local web page shown without network or scripts: a private profile that
// keeps nothing, the process's one request guard installed before the page
// loads (only local files from the page's folder), no JavaScript and no
// windows opened by pages, and navigation only to local files in the
// folder of the page the preview was opened on. Showing the same page again
// does not reload it, so the scroll position stays.
import QtQuick
import QtWebEngine
import Orvane.Preview.Web

WebEngineView {
    id: view
    objectName: "offlineHTMLPreview"
    property url pageURL
    // The page last handed to the engine.
    property string loaded: ""

    profile: WebEngineProfile {
        offTheRecord: true
    }
    settings.javascriptEnabled: false
    settings.javascriptCanOpenWindows: false
    settings.localContentCanAccessRemoteUrls: false
    settings.pluginsEnabled: false
    settings.autoLoadIconsForPage: false

    function show(page) {
        const text = page.toString()
        if (text === "" || text === loaded)
            return
        loaded = text
        if (OfflineHTMLPolicy.protect(profile))
            url = page
    }
    onPageURLChanged: show(pageURL)
    Component.onCompleted: show(pageURL)

    onNavigationRequested: request => {
        if (OfflineHTMLPolicy.allowsNavigation(request.url, view.pageURL))
            request.accept()
        else
            request.reject()
    }
    // No new windows or tabs, and no menu offering to save or open elsewhere.
    onNewWindowRequested: request => {}
    onContextMenuRequested: request => request.accepted = true
}
