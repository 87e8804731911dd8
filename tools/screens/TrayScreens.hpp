// The tray's menu as the desktop shows it (the server on the network with a
// model loaded, two downloads, Quick Ask) and the tray icon in its three
// kinds, light and dark.
#pragma once

#include <filesystem>

namespace trayscreens {

// Into `output`; returns the failures.
int trayScreens(const std::filesystem::path& output);

}  // namespace trayscreens
