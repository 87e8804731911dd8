// The QML module Orvane.Preview.Web: the web previews' types, registered
// from their headers.
#pragma once

namespace OrvaneViews {

// Registers the module's types once; later calls do nothing.
void registerWebPreviewTypes();

}  // namespace OrvaneViews
