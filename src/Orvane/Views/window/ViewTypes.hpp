// Registers the QML types of every module of the views once (Orvane.Design,
// Orvane.Markdown, each area's Orvane.Views.<Area> and the window's
// Orvane.Views); later calls do nothing. Call it before loading any of their
// QML (an engine that shows replies also needs registerMarkdownViews for its
// picture providers).
#pragma once

namespace OrvaneViews {

void registerViewTypes();

// Where the views' QML modules are found (add to an engine's import path).
inline constexpr const char* qmlImportPath = "qrc:/qt/qml";

}  // namespace OrvaneViews
