// The palette the windows read: the theme's colours, light or dark, standard
// or high contrast. `applyPalette` sets the application's (the application's
// look calls it on every change); `paintWindow` hands it to a window made
// from QML, whose controls otherwise keep their style's own palette.
#pragma once

class QObject;

namespace OrvaneViews {

void applyPalette(bool dark, bool highContrast = false);
void paintWindow(QObject* window);

}  // namespace OrvaneViews
